#include "wexa/text.h"

#include <gtest/gtest.h>

namespace wexa::text {
namespace {

TEST(TextTest, NfcComposes) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"plain/ascii", "plain/ascii"},
      {"cafe\u0301", "caf\u00e9"},
      {"caf\u00e9", "caf\u00e9"},
      {"\u1100\u1161", "\uac00"},               // Hangul jamo compose
      {"\u212b", "\u00c5"},                     // a singleton decomposes for good
      {std::string("a\0e\u0301", 5), std::string("a\0\u00e9", 4)},  // NUL is a character like any other
      {"x\xff" "e\u0301", "x\ufffd\u00e9"},     // invalid bytes become U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(nfc(c.in), c.out) << c.in;
}

TEST(TextTest, ValidUtf8) {
  for (std::string_view ok : {"", "abc", "\u00e9\u20ac\U0001F600", "\uffff"}) EXPECT_TRUE(valid_utf8(ok)) << ok;
  for (std::string_view bad : {"\xff", "\xc3", "a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

TEST(TextTest, DecodeAndEncodeRoundTrip) {
  EXPECT_EQ(decode("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(decode("a\xffz\xe2\x82"), U"a\ufffdz\ufffd\ufffd");
  EXPECT_EQ(encode(U"a\u00e9\u20ac\U0001F600"), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(utf8_length(U"a\u00e9\u20ac\U0001F600"), 10u);
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpace) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\u00a0\u3000a\u2009\u0085", "a"},
      {"\u2028a\u202f\u205f\u1680", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // a zero-width space is no white space
      {" \xff ", "\xff"},                  // invalid bytes stay
      {"a\xa0", "a\xa0"},                  // a lone continuation byte is not U+00A0
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \u3000"));
  EXPECT_FALSE(is_blank(" x"));
}

}  // namespace
}  // namespace wexa::text
