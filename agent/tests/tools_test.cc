// The catalogue, dispatch and the shared argument functions, and the
// summaries of Output::json.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "tools_support.h"
#include "wexa/agent/tools/content.h"
#include "wexa/agent/tools/read.h"

namespace wexa::agent::test {
namespace {

// Reads the expected tool list from the source tree, located through the WEXA_SOURCE_DIR define,
// so the test can run from any build directory.
json load_golden() {
  std::ifstream in(std::string(WEXA_SOURCE_DIR) + "/agent/tests/golden/tools_list.json");
  EXPECT_TRUE(in) << "golden file missing";
  // Reads the whole stream into one string through istreambuf_iterator, so the golden file's
  // formatting plays no part in the comparison.
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(CatalogueTest, DefinitionsEqualTheHandWrittenList) {
  json golden = load_golden();
  json built = tools::definitions();
  // Sizes are checked first so the per-tool loop below never indexes past the end of the built
  // list.
  ASSERT_EQ(built.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) {
    // Compares tool by tool rather than as one whole, so a failure names the tool whose definition
    // drifted and shows both dumps.
    EXPECT_EQ(built[i], golden[i]) << "tool " << golden[i]["name"] << ": built " << built[i].dump()
                                   << "\n\nexpected " << golden[i].dump();
  }
  // A second call must give an equal list, so the catalogue is the same no matter how often it is
  // asked for.
  EXPECT_EQ(tools::definitions(), built) << "each call builds the same list";
}

TEST(PageLimitTest, DefaultsAndBounds) {
  // With no limit given, a page holds 200 entries; 1 and 1000 are the inclusive ends of the
  // accepted range.
  EXPECT_EQ(tools::page_limit(std::nullopt), 200u);
  EXPECT_EQ(tools::page_limit(1), 1u);
  EXPECT_EQ(tools::page_limit(1000), 1000u);
  // Checks just below the range, just above it and the uint64 maximum; each must throw
  // InvalidArgument with the same message rather than clamp.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{1001}, std::numeric_limits<std::uint64_t>::max()}) {
    try {
      tools::page_limit(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const ToolError& e) {
      EXPECT_EQ(e.json()["message"], "limit must be 1..=1000") << bad;
      EXPECT_EQ(e.json()["code"], "InvalidArgument") << bad;
    }
  }
}

TEST(ArgumentTest, RequiredAndPath) {
  // An empty string still counts as present; only an absent value raises "missing content".
  EXPECT_EQ(tools::required(std::string(""), "content"), "");
  try {
    tools::required(std::nullopt, "content");
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.json()["message"], "missing content");
  }
  // A well-formed path comes back unchanged through str().
  EXPECT_EQ(tools::path(std::string("/m/a")).str(), "/m/a");
  try {
    tools::path(std::nullopt);
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.json()["message"], "missing path");
  }
  try {
    // A ".." component is refused with the InvalidPath code, which is not the "missing path"
    // refusal given for an absent value.
    tools::path(std::string("/m/../a"));
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.json()["code"], "InvalidPath");
  }
}

TEST(CursorTest, EncodesUrlSafeWithoutPadding) {
  struct Case { std::string text, cursor; };
  for (const Case& c : {Case{"", ""}, Case{"abc", "YWJj"}, Case{"a", "YQ"}, Case{"ab", "YWI"},
                        Case{"?>>", "Pz4-"}, Case{"???", "Pz8_"}, Case{"[4096,77]", "WzQwOTYsNzdd"}}) {
    EXPECT_EQ(tools::encode_cursor(c.text), c.cursor) << c.text;
    EXPECT_EQ(tools::decode_cursor(c.cursor), c.text) << c.cursor;
  }
  // Lengths 1 to 4 cover every remainder modulo 3, and the multibyte UTF-8 text, including a
  // four-byte character, checks that non-ASCII text survives the round trip.
  for (std::string text : {"x", "xy", "xyz", "wxyz", "/m/é/ü\U0001F600", "[\"/m/a b\",12]"}) {
    EXPECT_EQ(tools::decode_cursor(tools::encode_cursor(text)), text) << text;
  }
  // An absent cursor passes through as nullopt instead of raising an error, so a first call needs
  // no cursor.
  EXPECT_EQ(tools::decode_cursor(std::nullopt), std::nullopt);
}

TEST(CursorTest, RefusesPaddingStrayBitsAndNonUtf8) {
  // Covers padded input, a lone "=", the standard alphabet's '+' and '/', a space, lengths that
  // cannot hold whole bytes ("Y", "YWJjZ"), and final characters whose unused low bits are set
  // ("YR", "YWJ"); each must be refused.
  for (std::string bad : {"YQ==", "YWI=", "=", "YR", "YWJ", "YWJjZ", "Y", "Pz4+", "Pz8/", "YW Jj", "_w", "_-8"}) {
    try {
      std::optional<std::string> out = tools::decode_cursor(bad);
      ADD_FAILURE() << bad << " decoded to " << out.value_or("(none)");
    } catch (const ToolError& e) {
      // Every kind of bad cursor gets the same message and code, so the answer never says which
      // check failed.
      EXPECT_EQ(e.json()["message"], "invalid cursor") << bad;
      EXPECT_EQ(e.json()["code"], "InvalidArgument") << bad;
    }
  }
}

TEST(OutputTest, SummaryByKeys) {
  struct Case { const char* data; const char* text; };
  // The summary is chosen by keys. A string "id" gives a job line even when dry_run is present,
  // while a numeric id with dry_run gives a delete preview. Anything matching no rule, including
  // non-objects, reads "created directory" with its path, or "/".
  const Case cases[] = {
      {R"({"id":"3","status":"completed","done":4,"total":4,"partial_work":"some"})", "job 3 completed done=4 total=4 some"},
      {R"({"id":"3","done":1,"total":2,"partial_work":null})", "job 3 running done=1 total=2 "},
      {R"({"id":"3"})", "job 3 running done=null total=null "},
      {R"({"id":"7","dry_run":true,"count":2,"cut":false})", "job 7 running done=null total=null "},
      {R"({"id":7,"dry_run":true,"count":2,"cut":false})", "delete preview: 2 objects cut=false"},
      {R"({"dry_run":true,"count":5})", "delete preview: 5 objects cut=null"},
      {R"({"dry_run":false,"path":"/m/x/"})", "created directory /m/x/"},
      {R"({"dry_run":"true","path":"/m/x/"})", "created directory /m/x/"},
      {R"({"path":"/m/a","ttl":60,"url":"http://h/a?x=1"})", "shared /m/a ttl=60 s\nhttp://h/a?x=1"},
      {R"({"path":"/m/a","bytes":3,"etag":"\"e\"","strength":"weak","size":9})", "wrote /m/a 3 B etag=\"\\\"e\\\"\" strength=weak"},
      {R"({"path":"/m/a","bytes":3,"etag":null,"strength":"strong","replacements":null})", "edited /m/a 3 B etag=null strength=strong"},
      {R"({"path":"/m/d/","size":0,"etag":null,"is_dir":true})", "/m/d/ 0 B etag=null"},
      {R"({"path":"/m/a","size":12,"etag":"abc","kind":"binary","bytes":12})", "/m/a 12 B etag=\"abc\""},
      {R"({"path":"/m/new/"})", "created directory /m/new/"},
      {R"({})", "created directory /"},
      {R"([1,2])", "created directory /"},
      {R"(5)", "created directory /"},
  };
  for (const Case& c : cases) {
    Output out = Output::json(json::parse(c.data));
    EXPECT_EQ(out.text, c.text) << c.data;
    // The data must come back exactly as parsed; only the text is derived from it.
    EXPECT_EQ(out.data, json::parse(c.data)) << c.data;
    EXPECT_FALSE(out.image) << c.data;
  }
}

TEST(ContentTest, TextBytes) {
  struct Case { std::string bytes; bool truncated; std::optional<std::string> text; };
  // A NUL byte marks the content as binary (nullopt). When the read was truncated, only an
  // incomplete UTF-8 character at the very end is dropped. Invalid bytes elsewhere, or an
  // incomplete tail in an untruncated object, reject the whole text.
  const Case cases[] = {
      {"", false, ""},
      {"plain\n", false, "plain\n"},
      {std::string("a\0b", 3), false, std::nullopt},
      {std::string("a\0b", 3), true, std::nullopt},
      {"ok \xC3\xA9", false, "ok \xC3\xA9"},
      {"ok \xC3", true, "ok "},                     // a two-byte character cut after its lead
      {"ok \xF0\x9F\x98", true, "ok "},             // a four-byte character cut after three
      {"ok \xC3", false, std::nullopt},             // the object really ends there
      {"\xFFok \xC3", true, std::nullopt},          // a fault before the cut
      {"ok \xE0\x80", true, std::nullopt},          // no valid character starts so
      {"ok \xC3\xA9\xA9", true, std::nullopt},      // a stray continuation byte
  };
  for (const Case& c : cases) {
    // The result is a view into the input, so it is copied to a string before the comparison.
    std::optional<std::string_view> got = tools::content::text_bytes(c.bytes, c.truncated);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.text)
        << ::testing::PrintToString(c.bytes) << " truncated=" << c.truncated;
  }
}

TEST(ContentTest, ImageTypeByMagic) {
  struct Case { std::string bytes; std::optional<std::string> type; };
  // The PNG signature needs all 8 bytes, GIF needs the full six-byte header, and WebP needs
  // "RIFF", any four length bytes, then "WEBP".
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a\xFF\x00", "image/gif"},
      {"GIF89", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEBX", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = tools::read::image_type(c.bytes);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.type)
        << ::testing::PrintToString(c.bytes);
  }
}

// Dispatch against a live workspace: refusals must come before any request.
class DispatchTest : public ToolsTest {};

TEST_F(DispatchTest, RefusesBeforeAnyRequest) {
  struct Case { const char* tool; const char* arguments; const char* message; };
  // Tool names and job actions match case-sensitively ("Stat", "CANCEL"). A limit must be a
  // non-negative integer that fits in 64 bits, so a string, -1, 10.0, 1e3 and 2^64 are all
  // refused.
  const Case cases[] = {
      {"Stat", R"({"path":"/m/a"})", "unknown tool"},
      {"nope", R"({})", "unknown tool"},
      {"mounts", R"({"path":"/"})", "unknown argument for this tool"},
      {"mounts", R"({"x":null})", "unknown argument for this tool"},
      {"ls", R"({"path":"/m/","ttl":5})", "unknown argument for this tool"},
      {"grep", R"({"pattern":"x","ttl":5})", "unknown argument for this tool"},
      {"stat", R"({"path":null})", "missing required argument"},
      {"stat", R"({})", "missing required argument"},
      {"grep", R"({"path":"/m/"})", "missing required argument"},
      {"ls", R"({"path":"/m/","limit":"5"})", "invalid tool arguments"},
      {"ls", R"({"path":"/m/","limit":-1})", "invalid tool arguments"},
      {"ls", R"({"path":"/m/","limit":10.0})", "invalid tool arguments"},
      {"ls", R"({"path":"/m/","limit":1e3})", "invalid tool arguments"},
      {"ls", R"({"path":"/m/","limit":18446744073709551616})", "invalid tool arguments"},
      {"ls", R"({"path":5})", "invalid tool arguments"},
      {"write", R"({"path":"/m/a","content":"x","overwrite":"true"})", "invalid tool arguments"},
      {"job", R"({"id":"1","action":"CANCEL"})", "job action must be status or cancel"},
      {"job", R"({"id":"1","action":"Status"})", "job action must be status or cancel"},
      {"edit", R"({"path":"/m/a","old":"","new":"x"})", "old must not be empty"},
  };
  // One state serves every case, which is only sound because no refused call may touch storage.
  std::shared_ptr<State> state = state_with();
  for (const Case& c : cases) {
    json e = error_of(call(state, c.tool, c.arguments));
    EXPECT_EQ(e["code"], "InvalidArgument") << c.tool << " " << c.arguments;
    EXPECT_EQ(e["message"], c.message) << c.tool << " " << c.arguments;
  }
  // The proxy logs each request it forwards, so an empty log shows that every refusal came before
  // any storage access.
  EXPECT_TRUE(proxy->requests().empty()) << "a refused call reached storage";
}

// Until a family's routine is routed, its tools pass the checks and then fail
// as an internal error; a routed tool (stat, read, share) never does.
TEST_F(DispatchTest, ArgumentsThatPassTheChecksReachTheTool) {
  // Limit 0 and the 64-bit maximum get past the dispatcher here, even though page_limit refuses
  // them above, and an empty "new" or "content" is allowed.
  struct Case { const char* tool; const char* arguments; };
  const Case cases[] = {
      {"mounts", R"({})"},
      {"ls", R"({"path":"/m/","limit":null})"},
      {"ls", R"({"path":"/m/","limit":0})"},
      {"ls", R"({"path":"/m/","limit":18446744073709551615})"},
      {"edit", R"({"path":"/m/a","old":"x","new":""})"},
      {"write", R"({"path":"/m/a","content":""})"},
      {"glob", R"({"pattern":"*"})"},
      {"search", R"({"query":"a"})"},
      {"grep", R"({"path":"/m/","pattern":"a"})"},
      {"mkdir", R"({"path":"/m/d/"})"},
  };
  // What the dispatcher itself refuses with; whatever the tool answers, it
  // is none of these.
  const std::set<std::string> checks = {"unknown tool", "unknown argument for this tool",
                                        "missing required argument", "invalid tool arguments",
                                        "job action must be status or cancel",
                                        "old must not be empty"};
  std::shared_ptr<State> state = state_with();
  for (const Case& c : cases) {
    Outcome result = call(state, c.tool, c.arguments);
    if (const json* e = std::get_if<json>(&result)) {
      // A missing message reads as an empty string, so an error without one still passes; only the
      // dispatcher's own refusal messages count as failures.
      EXPECT_EQ(checks.count(e->value("message", "")), 0u) << c.tool << " " << c.arguments << ": " << e->dump();
    }
  }
}

}  // namespace
}  // namespace wexa::agent::test
