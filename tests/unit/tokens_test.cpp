// The token tests used for Connection and Expect values, and the token character class.
#include <gtest/gtest.h>

#include "server/tokens.hpp"

namespace {

// Table-driven checks of three functions from server/tokens.hpp. The has_token cases accept a
// match anywhere in the value if blanks, tabs, commas or the ends bound it, while the
// has_list_token cases require a whole comma-separated element to match; both ignore case. The
// last test pins down the exact set of bytes is_tchar accepts.
TEST(Tokens, TokenTestFindsBoundedOccurrences) {
  struct tc {
    const char* value;
    const char* token;
    bool want;
  } cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"CLOSE", "close", true},
      {"keep-alive, close", "close", true},
      {"close,keep-alive", "close", true},
      {"foo\tclose", "close", true},
      {"foo close bar", "close", true},
      {",close,", "close", true},
      {"closed", "close", false},
      {"unclose", "close", false},
      {"close-ish", "close", false},
      {"x;close", "close", false},
      {"clos", "close", false},
      {"", "close", false},
      {"anything", "", false},
      {"", "", true},  // equal values match before anything else is looked at
      {"keep-alive", "keep-alive", true},
      {"Keep-Alive", "keep-alive", true},
      {"keep-alive2", "keep-alive", false},
      {"closed, close", "close", true},
      {"\xc3\xa9" "close", "close", false},
  };
  // "closed, close" must match, so a search can't stop at the first, unbounded hit. The literals
  // with \x escapes are split because "\xa9close" would read the c as another hex digit.
  for (const auto& t : cases)
    EXPECT_EQ(server::has_token(t.value, t.token), t.want) << '"' << t.value << "\" / " << t.token;
}

TEST(Tokens, ListTokenTestComparesTrimmedElements) {
  struct tc {
    const char* value;
    const char* token;
    bool want;
  } cases[] = {
      {"close", "close", true},
      {" Close ", "close", true},
      {"keep-alive,\t close \t", "close", true},
      {"foo, bar", "close", false},
      {"foo close", "close", false},  // a blank inside an element is part of it
      {"closed", "close", false},
      {",,close", "close", true},
      {"", "close", false},
      {"upgrade", "Upgrade", true},
      {"keep-alive, Upgrade", "Upgrade", true},
      {"\xe2\x80\x8a" "close", "close", false},
  };
  // "foo close" separates the two functions: true for has_token, false here.
  for (const auto& t : cases)
    EXPECT_EQ(server::has_list_token(t.value, t.token), t.want) << '"' << t.value << "\" / " << t.token;
}

TEST(Tokens, TokenCharacters) {
  std::string all;
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
  for (int c = 0; c < 256; ++c)
    if (server::is_tchar(static_cast<unsigned char>(c))) all += static_cast<char>(c);
  // Bytes are collected in ascending order, so the expected string must stay in ASCII order.
  EXPECT_EQ(all, "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

}  // namespace
