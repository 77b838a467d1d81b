// The JSON writer: member order and the HTML-safe escaping table.
#include <gtest/gtest.h>

#include "router/json.hpp"

namespace {

using router::json::object;
using router::json::value;

// Encodes into an empty string. On failure the encoder's error text is shown with the failed
// check, and whatever was in the output is returned.
std::string enc(const value& v) {
  std::string out, err;
  EXPECT_TRUE(router::json::encode(v, out, err)) << err;
  return out;
}

TEST(Json, PingAnswer) { EXPECT_EQ(enc(object{{"message", "pong"}}), R"({"message":"pong"})"); }

// Keys compare by byte value, not alphabetically: "B" (0x42) comes before "a" (0x61), and "a"
// before "ab" because a prefix sorts first. Insertion order has no effect.
TEST(Json, MembersSortedByKeyBytes) {
  EXPECT_EQ(enc(object{{"b", "x"}, {"a", "x"}, {"B", "x"}, {"ab", "x"}}), R"({"B":"x","a":"x","ab":"x","b":"x"})");
  // A byte that starts no UTF-8 sequence sorts as U+FFFD (EF BF BD), after U+00E9 (C3 A9).
  EXPECT_EQ(enc(object{{"\xff", 1}, {"\xc3\xa9", 2}, {"z", 3}}), "{\"z\":3,\"\xc3\xa9\":2,\"\\ufffd\":1}");
  EXPECT_EQ(enc(object{}), "{}");
  EXPECT_EQ(enc(value()), "null");
  EXPECT_EQ(enc(object{{"o", object{{"y", nullptr}, {"x", "1"}}}}), R"({"o":{"x":"1","y":null}})");
}

TEST(Json, EscapingTable) {
  struct tc {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"\t\n\x01\x7f", "\"\\t\\n\\u0001\x7f\""},
      {"\r\x08\x0c\x1f", R"("\r\u0008\u000c\u001f")"},
      {"\"\\", R"("\"\\")"},
      {"/'", R"("/'")"},
      {"\xff", R"("\ufffd")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.in);
    EXPECT_EQ(enc(value(t.in)), t.out);
    // Keys go through the same table.
    EXPECT_EQ(enc(object{{t.in, 1}}), "{" + t.out + ":1}");
  }
}

// Dividing by 0.0 gives infinity, which JSON cannot express. The failure must leave the caller's
// string untouched, with no partial object after "keep", and must fill the error text.
TEST(Json, UnsupportedNumberFailsWithoutOutput) {
  std::string out = "keep", err;
  EXPECT_FALSE(router::json::encode(object{{"n", 1.0 / 0.0}}, out, err));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(err.empty());
}

}  // namespace

namespace {

TEST(Json, LargerObjectsAndReplacedKeys) {
  object o;
  // Keys go in from k19 down to k00. The leading zero makes byte order match numeric order, so the
  // expected text can be built by counting upwards.
  for (int i = 19; i >= 0; --i) o.set("k" + std::string(i < 10 ? "0" : "") + std::to_string(i), i);
  o.set("k05", "five");  // replaces the earlier value, keeps one member
  std::string want = "{";
  for (int i = 0; i < 20; ++i) {
    if (i) want += ',';
    want += "\"k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":" + (i == 5 ? "\"five\"" : std::to_string(i));
  }
  want += "}";
  EXPECT_EQ(enc(o), want);
  EXPECT_EQ(o.size(), 20u);
}

}  // namespace
