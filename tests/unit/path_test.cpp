// Path texts of the trailing-slash redirect: cleaning, the prefix filter, the redirect path, the
// target text, the Location value and the HTML escaping of the link.
#include <gtest/gtest.h>

#include <string>

#include "router/path.hpp"

namespace {

// Both members are std::string, so a row can hold a zero byte when it is built with an explicit
// length, as one row of the EscapedPath test does.
struct pair_case {
  std::string in;
  std::string want;
};

// The cleaning works on the text alone. A ".." cancels the element before it, vanishes at the root
// and stays in a relative path that has nothing left to cancel: in "a/../../b" the first ".."
// removes "a" and the second remains, giving "../b".
TEST(Path, Clean) {
  const pair_case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/api/", "/api"},
      {"/a//b/./c/..", "/a/b"},
      {"..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/..", "."},
      {"a/../../b", "../b"},
      {"./a", "a"},
      {"a/./b/", "a/b"},
      {"abc", "abc"},
      {"//x", "/x"},
      {"/a/..b/c../...", "/a/..b/c../..."},
      {"/a b/c.d", "/a b/c.d"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // nothing is decoded
  };
  for (const auto& c : cases) EXPECT_EQ(router::clean_path(c.in), c.want) << "in: \"" << c.in << "\"";
}

TEST(Path, FilterPrefix) {
  // The literal with the two-byte character is split before its final "a" because a hex escape
  // swallows the hex digits that follow it.
  const pair_case cases[] = {
      {"", ""},
      {"/", "/"},
      {"/api", "/api"},
      {"/a b/c.d", "/ab/cd"},
      {"/A-z_9~", "/A-z9"},
      {"/a%2Fb", "/a2Fb"},
      {"//x", "/x"},
      {"a//b///c", "a/b/c"},
      {"/a/%/b", "/a/b"},  // removing "%" joins two slashes into one run
      {"/a/./.b", "/a/b"},
      {"%", ""},
      {"..", ""},
      {"/\xc3\xa7" "a", "/a"},     // a two-byte character goes whole
      {"/x\xff\x80y", "/xy"},      // so do bytes that start no character
      {"/\t\r\n?#", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(router::filter_prefix(c.in), c.want) << "in: \"" << c.in << "\"";
}

// The prefix is cleaned first and filtered second: "/a/../b" becomes "/b", while filtering first
// would lose the dots and leave "/a/b". A prefix that cleans to "." adds nothing; otherwise
// prefix, "/" and path are joined, and the final slash is then removed, or added where there was
// none. Doubled slashes stay at this stage.
TEST(Path, RedirectPath) {
  struct tc {
    std::string forwarded, lookup, want;
  } cases[] = {
      {"", "/ping/", "/ping"},
      {".", "/ping/", "/ping"},
      {"/", "/ping/", "///ping"},
      {"/api", "/ping/", "/api//ping"},
      {"/api/", "/ping/", "/api//ping"},
      {"/a b/c.d", "/ping/", "/ab/cd//ping"},
      {"/a/../b", "/ping/", "/b//ping"},
      {"//x", "/ping/", "/x//ping"},
      {"..", "/ping/", "//ping"},
      {"%", "/ping/", "//ping"},
      {"api", "/ping/", "api//ping"},
      {"", "/x", "/x/"},  // a route registered with its final slash
      {"/api", "/x", "/api//x/"},
      {"", "", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(router::redirect_path(c.forwarded, c.lookup), c.want)
        << "prefix \"" << c.forwarded << "\" path \"" << c.lookup << "\"";
}

TEST(Path, EscapedPath) {
  // "%" is itself encoded, so a path that already holds escapes would be encoded twice. The last
  // row passes its length, 4, because a plain literal would end at its leading zero byte.
  const pair_case cases[] = {
      {"/ping", "/ping"},
      {"/AZaz09-._~$&+,/:;=@", "/AZaz09-._~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b#c%", "/a%3Fb%23c%25"},
      {"!*'()[]\"<>\\^`{|}", "%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/\xc3\xa9", "/%C3%A9"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
  };
  for (const auto& c : cases) {
    // The starting text shows that the function appends and leaves what the caller already
    // collected.
    std::string out = "keep:";
    router::append_escaped_path(out, c.in);
    EXPECT_EQ(out, "keep:" + c.want) << "in: \"" << c.in << "\"";
  }
}

TEST(Path, RedirectTarget) {
  struct tc {
    std::string scheme, host, path;
    // The flag is separate from the text because an empty query still keeps its "?": "/ping" with
    // the flag set gives "/ping?".
    bool has_query;
    std::string query, want;
  } cases[] = {
      {"", "", "/ping", false, "", "/ping"},
      {"", "", "/ping", true, "a=1&b=2", "/ping?a=1&b=2"},
      {"", "", "/ping", true, "", "/ping?"},
      {"", "", "/ping", true, "?", "/ping??"},
      // The query goes on exactly as received, nothing decoded or encoded.
      {"", "", "/ping", true, "q=\xc3\xa9&x=%20+/../", "/ping?q=\xc3\xa9&x=%20+/../"},
      {"", "", "/api//p ng", false, "", "/api//p%20ng"},
      {"", "", "api//ping", false, "", "api//ping"},
      {"http", "127.0.0.1:8080", "/ping", true, "a=1", "http://127.0.0.1:8080/ping?a=1"},
      {"HTTPS", "h", "/api//ping", false, "", "https://h/api//ping"},
      {"http", "h", "api//ping", false, "", "http://h/api//ping"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(router::redirect_target(c.scheme, c.host, c.path, c.has_query, c.query), c.want)
        << c.scheme << " " << c.host << " " << c.path;
}

// A relative target is cleaned and rooted, and its final slash is put back after cleaning, so
// "/api//x/" becomes "/api/x/". An absolute one passes unchanged.
TEST(Path, Location) {
  struct tc {
    std::string target;
    bool absolute;
    std::string want;
  } cases[] = {
      {"/ping", false, "/ping"},
      {"///ping", false, "/ping"},
      {"//ping", false, "/ping"},
      {"/api//ping?a=1&b=2", false, "/api/ping?a=1&b=2"},
      {"/ping?", false, "/ping?"},
      {"/ping??", false, "/ping??"},
      {"/x/", false, "/x/"},
      {"/api//x/", false, "/api/x/"},
      {"/", false, "/"},
      {"/a/./b?x=/../", false, "/a/b?x=/../"},  // only the part before the first "?" is cleaned
      {"/ping?q=\xc3\xa9", false, "/ping?q=\xc3\xa9"},
      {"api//ping", false, "/api/ping"},  // a prefix that was not rooted still counts from the root
      {"http://h//ping/./?a=1", true, "http://h//ping/./?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(router::location_of(c.target, c.absolute), c.want) << c.target;
}

// Bytes from 0x80 up become lower-case hex, unlike the upper-case hex of append_escaped_path. An
// existing "%C3", a space and 0x7f stay as they are.
TEST(Path, EscapeNonAscii) {
  const pair_case cases[] = {
      {"/ping?q=\xc3\xa9", "/ping?q=%c3%a9"},
      {"\x80\xff", "%80%ff"},
      {"/a%C3 b\x7f", "/a%C3 b\x7f"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(router::escape_non_ascii(c.in), c.want) << c.in;
}

// Escaping does not look for entities already present, so "&amp;" gains a second "amp;" and text
// must pass through once.
TEST(Path, HtmlEscape) {
  const pair_case cases[] = {
      {"/ping", "/ping"},
      {"/ping?a=1&b=2", "/ping?a=1&amp;b=2"},
      {"<>\"'&", "&lt;&gt;&#34;&#39;&amp;"},
      {"&amp;", "&amp;amp;"},
      {"/ping?q=\xc3\xa9", "/ping?q=\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string out = "<a href=\"";
    router::append_html_escaped(out, c.in);
    EXPECT_EQ(out, "<a href=\"" + c.want) << c.in;
  }
}

}  // namespace
