// The chunked body decoder: accepted and malformed bodies, each fed whole, byte by byte and
// split at every point, which must all agree; where the body ends; the line length bound.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/chunked.hpp"

namespace {

using namespace std::string_literals;
using server::chunked_decoder;

// The value more means the input ran out before the decoder reached either end state.
enum class outcome { done, malformed, more };

const char* name(outcome o) {
  return o == outcome::done ? "done" : o == outcome::malformed ? "malformed" : "more";
}

struct decoded {
  std::string data;
  outcome end = outcome::more;
  std::size_t consumed = 0;
};

// Feeds `in` in pieces of the given sizes (the last repeated), each piece a heap copy of exactly
// its size, until the decoder stops or the input is used up.
decoded decode(std::string_view in, std::vector<std::size_t> pieces, std::size_t max_line = 4096) {
  chunked_decoder d(max_line);
  decoded r;
  std::size_t off = 0, k = 0;
  while (off < in.size() && !d.done() && !d.failed()) {
    // The index stops at the last entry and the size at what is left. With pieces {3, 10} and 10
    // bytes of input, the cuts are 3 and then 7; with {1} every piece is one byte.
    std::size_t n = std::min(pieces[std::min(k++, pieces.size() - 1)], in.size() - off);
    // The exact size lets a memory checker catch a read past the piece, and freeing it after each
    // round means the decoder cannot rely on earlier input staying in place.
    std::unique_ptr<char[]> buf(new char[n]);
    std::memcpy(buf.get(), in.data() + off, n);
    std::string_view piece(buf.get(), n);
    // One call may take only part of a piece, such as a size line without the data after it, so
    // the rest is fed again until it is used up or the decoder stops.
    while (!piece.empty() && !d.done() && !d.failed()) {
      auto step = d.feed(piece);
      EXPECT_LE(step.consumed, piece.size());
      if (!d.done() && !d.failed()) {
        EXPECT_GT(step.consumed, 0u) << "no progress";
        // EXPECT does not end the test, so without this return a decoder that takes nothing would
        // loop forever.
        if (step.consumed == 0) return r;
      }
      // An empty view may point anywhere, so only a view with bytes is held to the consumed part
      // of the piece.
      if (!step.data.empty()) {
        EXPECT_GE(step.data.data(), piece.data());
        EXPECT_LE(step.data.data() + step.data.size(), piece.data() + step.consumed);
      }
      // The bytes are copied here because the view points into buf, which is freed at the end of
      // this round.
      r.data += step.data;
      r.consumed += step.consumed;
      piece.remove_prefix(step.consumed);
    }
    // This moves by the whole piece even if the decoder stopped inside it; r.consumed, not off,
    // tells where the body ended.
    off += n;
  }
  r.end = d.done() ? outcome::done : d.failed() ? outcome::malformed : outcome::more;
  // The decoder's own count covers decoded data only, not size lines, line ends or trailers.
  EXPECT_EQ(d.body_bytes(), r.data.size());
  return r;
}

struct chunk_case {
  std::string in;
  outcome end;
  std::string data = "";
  std::size_t consumed = std::string::npos;  // npos: all of `in` (checked for done only)
};

// Only the whole feed is compared with the expected values; every other cut is then compared with
// the whole feed.
void check_all_ways(const chunk_case& c, std::size_t max_line = 4096) {
  SCOPED_TRACE(testing::PrintToString(c.in));
  decoded whole = decode(c.in, {c.in.size() + 1}, max_line);
  EXPECT_EQ(whole.end, c.end) << name(whole.end);
  // A malformed case lists no expected data, though some bytes may come out before the fault, as
  // in "5\r\nhelloX". The cuts below must still agree on them.
  if (c.end != outcome::malformed) {
    EXPECT_EQ(whole.data, c.data);
  }
  if (c.end == outcome::done) {
    EXPECT_EQ(whole.consumed, c.consumed == std::string::npos ? c.in.size() : c.consumed);
  }
  decoded bytes = decode(c.in, {1}, max_line);
  EXPECT_EQ(bytes.end, whole.end);
  EXPECT_EQ(bytes.data, whole.data);
  EXPECT_EQ(bytes.consumed, whole.consumed);
  // Both parts hold at least one byte, so inputs shorter than two bytes have no split. The work
  // grows with the square of the length, which counts for the 5000-byte cases.
  for (std::size_t split = 1; split < c.in.size(); ++split) {
    decoded two = decode(c.in, {split, c.in.size()}, max_line);
    EXPECT_EQ(two.end, whole.end) << "split at " << split;
    EXPECT_EQ(two.data, whole.data) << "split at " << split;
    EXPECT_EQ(two.consumed, whole.consumed) << "split at " << split;
  }
}

// The explicit counts show that bytes after the body are left alone: "0\r\n\r\n" is 5 bytes, and
// "2\r\nab\r\n0\r\n\r\n" is 3 + 4 + 5 = 12. The s suffix keeps the NUL byte, which would otherwise
// cut the string short.
TEST(Chunked, AcceptedBodies) {
  const std::vector<chunk_case> cases = {
      {"0\r\n\r\n", outcome::done, ""},
      {"5\r\nhello\r\n0\r\n\r\n", outcome::done, "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", outcome::done, "hello world"},
      {"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", outcome::done, "0123456789abcdefghij"},
      {"005\r\nhello\r\n000\r\n\r\n", outcome::done, "hello"},
      {"5;ext=1\r\nhello\r\n0;last\r\n\r\n", outcome::done, "hello"},
      {"5 ;ext\r\nhello\r\n0\t; a = \"q s\"\r\n\r\n", outcome::done, "hello"},
      {"5 \t\r\nhello\r\n0\r\n\r\n", outcome::done, "hello"},
      {"5;\xC3\xA9\r\nhello\r\n0\r\n\r\n", outcome::done, "hello"},
      {"5\nhello\r\n0\n\n", outcome::done, "hello"},
      {"3\r\n\r\n\0\r\n0\r\n\r\n"s, outcome::done, "\r\n\0"s},
      {"0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", outcome::done, ""},
      {"0\r\nX-A: 1\r\n 2\r\n\t3\r\n\r\n", outcome::done, ""},
      {"0\r\nX-A: caf\xC3\xA9\tx\r\n\r\n", outcome::done, ""},
      {"0\r\n: x\r\n\r\n", outcome::done, ""},
      {"0\r\nX A: 1\r\n\r\n", outcome::done, ""},
      {"0\r\nFoo\t\r\n\t : x\r\n\r\n", outcome::done, ""},
      {"0\r\nFoo\r\n \t\tBar: x\r\n\r\n", outcome::done, ""},
      {"0\nX: 1\n\n", outcome::done, ""},
      {"0\r\n\r\nGET / HTTP/1.1\r\n", outcome::done, "", 5},
      {"2\r\nab\r\n0\r\n\r\n\r\n", outcome::done, "ab", 12},
  };
  for (const auto& c : cases) check_all_ways(c);
}

// Data is handed out before its chunk is complete, so "hel" is expected from a chunk of 5. The
// size 7fffffffffffffff is the largest signed 64-bit value and is accepted.
TEST(Chunked, IncompleteBodies) {
  const std::vector<chunk_case> cases = {
      {"", outcome::more},
      {"5", outcome::more},
      {"5\r\nhel", outcome::more, "hel"},
      {"5\r\nhello", outcome::more, "hello"},
      {"5\r\nhello\r\n", outcome::more, "hello"},
      {"0\r\n", outcome::more},
      {"0\r\nX: 1\r\n", outcome::more},
      {"0\r\nX\r\n", outcome::more},  // a continuation line may still bring the colon
      {"0\r\n\r", outcome::more},
      {"7fffffffffffffff\r\nabc", outcome::more, "abc"},
  };
  for (const auto& c : cases) check_all_ways(c);
}

// Several cases sit just beyond an accepted one: 8000000000000000 is one above the largest size, a
// bare newline may end a size line but not chunk data, and a line starting with white space may
// continue a trailer but not come first.
TEST(Chunked, MalformedBodies) {
  const std::vector<std::string> cases = {
      "x\r\n",
      "\r\n",
      ";x\r\n",
      " 5\r\n",
      "-5\r\n",
      "5 x\r\nhello\r\n",
      "5\r\r\nhello\r\n",
      "5;a\x01\r\nhello\r\n",
      "5;a\rb\r\nhello\r\n",
      "5\r\nhelloX",
      "5\r\nhello\n0\r\n\r\n",
      "5\r\nhello\r\r",
      "5\r\nhello\r\n\r\n",
      "8000000000000000\r\n",
      "10000000000000000\r\n",
      "0\r\nX-A\r\n\r\n",
      "0\r\nX-A\r\nY: 1\r\n\r\n",
      "0\r\n X: 1\r\n\r\n",
      "0\r\n\tX: 1\r\n\r\n",
      "0\r\nX\tA: 1\r\n\r\n",
      "0\r\nX\t: 1\r\n\r\n",
      "0\r\nX@: 1\r\n\r\n",
      "0\r\nX: a\x01\r\n\r\n",
      "0\r\nX: a\x7f\r\n\r\n",
      "0\r\nX: 1\r\r\n",
      "0\r\n\rX",
      "0\r\r\n",
  };
  for (const auto& in : cases) check_all_ways({in, outcome::malformed});
}

TEST(Chunked, LineLengthIsBounded) {
  // Longer than the default bound of 4096 used by these helpers but below the 10000 passed later,
  // so the same body fails or passes by the bound alone.
  std::string ext(5000, 'a');
  std::string body = "5;" + ext + "\r\nhello\r\n0\r\n\r\n";
  check_all_ways({body, outcome::malformed});
  check_all_ways({body, outcome::done, "hello"}, 10000);
  // Leading zeros count towards the line too.
  check_all_ways({std::string(5000, '0') + "\r\n\r\n", outcome::malformed});
  // Trailer lines are held to the same bound as size lines.
  std::string trailer = "0\r\nX: " + std::string(5000, 'v') + "\r\n\r\n";
  check_all_ways({trailer, outcome::malformed});
  // The bound is on the whole line: exactly max_line bytes pass, one more does not.
  check_all_ways({"5;aa\r\nhello\r\n0\r\n\r\n", outcome::done, "hello"}, 6);
  // The line end counts: "5;aa\r\n" is 6 bytes and "5;aaa\r\n" is 7. Chunk data is not a line, so
  // "hello\r\n" passes under a bound of 6.
  check_all_ways({"5;aaa\r\nhello\r\n0\r\n\r\n", outcome::malformed}, 6);
}

TEST(Chunked, ResetStartsAFreshBody) {
  chunked_decoder d;
  // An x is no hex digit, so the decoder fails on the first byte without consuming it.
  auto s = d.feed("x");
  EXPECT_TRUE(d.failed());
  EXPECT_EQ(s.consumed, 0u);
  d.reset();
  EXPECT_FALSE(d.failed());
  std::string in = "3\r\nabc\r\n0\r\n\r\n";
  std::string got;
  std::string_view rest = in;
  // Stops at done because a finished decoder takes nothing more, so rest would no longer shrink.
  while (!rest.empty() && !d.done()) {
    auto st = d.feed(rest);
    got += st.data;
    rest.remove_prefix(st.consumed);
  }
  EXPECT_TRUE(d.done());
  EXPECT_EQ(got, "abc");
  // Nothing more is taken once the body has ended.
  EXPECT_EQ(d.feed("more").consumed, 0u);
}

}  // namespace
