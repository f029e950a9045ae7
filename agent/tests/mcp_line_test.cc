// Answer lines: the compact writer must give exactly the text that the JSON
// library's dump gives, which clients and the other tests already read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/message.h"
#include "wexa/mcp/json_text.h"

namespace {

using nlohmann::json;

std::string library(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string compact(const json& value) {
  std::string out = "prefix:";  // appended to, never replaced
  wexa::mcp::append_compact(out, value);
  return out.substr(7);
}

TEST(AnswerLineTest, CompactTextIsTheLibrarysDump) {
  const std::string controls = std::string("nul\0 soh\x01 us\x1f del\x7f", 18);
  const json cases[] = {
      nullptr, true, false, 0, -1, 42u,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
      0.1, -0.0, 1e300, std::nan(""), std::numeric_limits<double>::infinity(),
      "", "plain", "quote \" backslash \\ slash /", "tab\tline\nreturn\rback\bfeed\f", controls,
      "é 日本語 🙂", "dangling \xc3", "bad lead \xff end", "surrogate \xed\xa0\x80", "overlong \xc0\xaf",
      "too high \xf4\x90\x80\x80", "cut four \xf0\x9f\x99", "caf\xc3\xa9\tthen \"quoted\" \xe6\x97\xa5\n",
      "valid \xc3\xa9 then bad \xff", "\xff bad then valid \xc3\xa9", "end in escape\n", "\x01",
      json::array(), json::object(), json::array({1, "two", nullptr, json::array({json::object()})}),
      json{{"b", 1}, {"a", json{{"z\"key", "v"}, {"\xc3", false}}}, {"é", json::array({"\t"})}},
      json::binary({1, 2, 3}), json::binary({1, 2, 3}, 7),
  };
  for (const json& value : cases) {
    EXPECT_EQ(compact(value), library(value)) << library(value);
  }
}

// Runs of plain bytes are copied eight at a time: a byte that needs a look
// of its own must be seen at every place within a word.
TEST(AnswerLineTest, EveryByteThatNeedsALookIsSeenWhereverItStands) {
  const std::string odd[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xe6\x97\xa5",
                             "\xf0\x9f\x99\x82", "\xff", "\xc3"};
  for (const std::string& byte : odd) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text = std::string(at, 'a') + byte + std::string(17 - at, 'b');
      EXPECT_EQ(compact(text), library(text)) << library(text) << " at " << at;
    }
  }
}

// Verbatim text stands in the tree for the value it holds: written as it
// stands, and parsed back for readers in process.
TEST(AnswerLineTest, VerbatimTextStandsForItsValue) {
  const json tree = {{"cut", false},
                     {"entries", json::array({{{"path", "/m/a \"b\"\t"}, {"size", 1}}, {{"path", "/m/\xc3\xa9/"}}})},
                     {"nested", json::array({json::object(), json{{"deep", json::array({1, "two"})}}})}};
  json carried = tree;
  carried["entries"] = wexa::mcp::verbatim(library(tree["entries"]));
  carried["nested"][1]["deep"] = wexa::mcp::verbatim(library(tree["nested"][1]["deep"]));
  EXPECT_EQ(compact(carried), library(tree));
  wexa::mcp::expand_verbatim(carried);
  EXPECT_EQ(carried, tree);

  json scalar = wexa::mcp::verbatim("42");
  EXPECT_EQ(compact(scalar), "42");
  wexa::mcp::expand_verbatim(scalar);
  EXPECT_EQ(scalar, 42);
}

TEST(AnswerLineTest, AResultLineIsTheSortedMessage) {
  json result = {{"content", json::array({{{"text", "source=index\n/m/a\tfile\t1"}, {"type", "text"}}})},
                 {"isError", false}};
  for (const json& id : {json(7), json("req-\"1\""), json(std::numeric_limits<std::uint64_t>::max())}) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    EXPECT_EQ(wexa::mcp::detail::result_line(id, result), library(message) + "\n") << id;
  }
}

}  // namespace
