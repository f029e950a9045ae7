// stat, read and share through the dispatcher against moto.
#include <gtest/gtest.h>

#include "tools_support.h"

namespace wexa::agent::test {
namespace {

// Size bound for image detection: a file of IMAGE_BOUND - 1 bytes still comes back as an image,
// while one of exactly IMAGE_BOUND bytes comes back as binary.
constexpr std::uint64_t IMAGE_BOUND = 2097152;

std::string ten_lines() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The texts of the returned lines, "number:text" each.
std::vector<std::string> lines_of(const Output& out) {
  std::vector<std::string> v;
  // Each entry carries a numeric "line" and a string "text"; joining them lets a whole read be
  // compared with one vector literal.
  for (const json& l : out.data["lines"]) v.push_back(std::to_string(l["line"].get<std::uint64_t>()) + ":" + l["text"].get<std::string>());
  return v;
}

std::string cursor_args(const std::string& path, const std::string& cursor_text) {
  // Runs the raw pair text through encode_cursor, so a test can hand the tool any cursor contents,
  // malformed ones included, past the outer encoding.
  return json({{"path", path}, {"cursor", tools::encode_cursor(cursor_text)}}).dump();
}

std::string png(std::uint64_t size, char filler = '\0') {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // resize pads with filler after the 8-byte signature up to size; a size below 8 would cut into
  // the signature.
  s.resize(size, filler);
  return s;
}

class ReadTest : public ToolsTest {};

TEST_F(ReadTest, EmptyFile) {
  put("empty.txt", "");
  Output out = ok(state_with(), "read", R"({"path":"/m/empty.txt"})");
  EXPECT_EQ(out.data["kind"], "text");
  EXPECT_EQ(out.data["lines"], json::array());
  EXPECT_EQ(out.data["bytes"], 0);
  EXPECT_EQ(out.data["truncated"], false);
  EXPECT_EQ(out.data["fetched_cut"], false);
  // An empty file is a complete read: no cursor and no next_offset, and not truncated.
  EXPECT_EQ(out.data["cursor"], nullptr);
  EXPECT_EQ(out.data["next_offset"], nullptr);
  // moto's etag of no bytes, in its quotes, shown in the debug form.
  EXPECT_EQ(out.text, "/m/empty.txt etag=Some(\"\\\"d41d8cd98f00b204e9800998ecf8427e\\\"\") fetched=0 B\n");
}

TEST_F(ReadTest, LimitThenCursorThenOffset) {
  put("ten.txt", ten_lines());
  std::shared_ptr<State> state = state_with();
  Output first = ok(state, "read", R"({"path":"/m/ten.txt","limit":3})");
  EXPECT_EQ(lines_of(first), (std::vector<std::string>{"1:line 1", "2:line 2", "3:line 3"}));
  EXPECT_EQ(first.data["truncated"], true);
  EXPECT_EQ(first.data["fetched_cut"], false);
  EXPECT_EQ(first.data["next_offset"], 3);
  // After three lines of 7 bytes, the cursor holds byte offset 21 and the next line number, 4.
  EXPECT_EQ(tools::decode_cursor(first.data["cursor"].get<std::string>()), "[21,4]");
  // The first output line is a header; the returned lines follow it, one per line, with no
  // trailing newline.
  EXPECT_EQ(first.text.substr(first.text.find('\n')), "\n1:line 1\n2:line 2\n3:line 3");

  json next = {{"path", "/m/ten.txt"}, {"limit", 3}, {"cursor", first.data["cursor"]}};
  Output second = ok(state, "read", next.dump());
  EXPECT_EQ(lines_of(second), (std::vector<std::string>{"4:line 4", "5:line 5", "6:line 6"}));
  EXPECT_EQ(tools::decode_cursor(second.data["cursor"].get<std::string>()), "[42,7]");

  // next_offset names the same line for a read without cursor.
  Output again = ok(state, "read", R"({"path":"/m/ten.txt","limit":1,"offset":3})");
  EXPECT_EQ(lines_of(again), (std::vector<std::string>{"4:line 4"}));

  Output tail = ok(state, "read", R"({"path":"/m/ten.txt","offset":8})");
  EXPECT_EQ(lines_of(tail), (std::vector<std::string>{"9:line 9", "10:line 10"}));
  EXPECT_EQ(tail.data["truncated"], false);
  EXPECT_EQ(tail.data["cursor"], nullptr);
  EXPECT_EQ(tail.data["next_offset"], nullptr);

  // An offset past the last line gives an empty result, not an error.
  Output past = ok(state, "read", R"({"path":"/m/ten.txt","offset":50})");
  EXPECT_EQ(past.data["lines"], json::array());
  EXPECT_EQ(past.data["truncated"], false);
}

TEST_F(ReadTest, LineEndings) {
  put("crlf.txt", "a\r\nb\r\r\nc\r");
  Output out = ok(state_with(), "read", R"({"path":"/m/crlf.txt"})");
  // One CR before each LF is dropped, so "b\r\r\n" keeps one CR; the final lone CR with no LF
  // after it is dropped as well.
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"1:a", "2:b\r", "3:c"}));
  EXPECT_EQ(out.data["truncated"], false);
}

TEST_F(ReadTest, CutWindows) {
  put("cut.txt", "x\n\xC3\xA9t\xC3\xA9\n");       // the 3-byte window ends inside é
  put("partial.txt", "a\nbbbb\n");               // the 4-byte window ends inside line 2
  put("long.txt", "abcdefgh\n");                 // no line feed in the window
  put("bad.txt", "x\n\xFFy\n");                  // invalid before the cut
  Limits small;
  small.max_read_bytes = 3;
  std::shared_ptr<State> state = state_with(small);

  Output cut = ok(state, "read", R"({"path":"/m/cut.txt"})");
  EXPECT_EQ(cut.data["kind"], "text");
  EXPECT_EQ(lines_of(cut), (std::vector<std::string>{"1:x"}));
  EXPECT_EQ(cut.data["fetched_cut"], true);
  EXPECT_EQ(cut.data["truncated"], true);
  EXPECT_EQ(cut.data["bytes"], 3);
  EXPECT_EQ(tools::decode_cursor(cut.data["cursor"].get<std::string>()), "[2,2]");

  small.max_read_bytes = 4;
  Output partial = ok(state_with(small), "read", R"({"path":"/m/partial.txt"})");
  EXPECT_EQ(lines_of(partial), (std::vector<std::string>{"1:a"}));
  EXPECT_EQ(tools::decode_cursor(partial.data["cursor"].get<std::string>()), "[2,2]");

  // A window of "abc" holds no line feed, so no complete line fits and the read fails instead of
  // returning nothing.
  json e = error_of(call(state_with(small), "read", R"({"path":"/m/long.txt"})"));
  EXPECT_EQ(e["code"], "LimitReached");
  EXPECT_EQ(e["message"], "line exceeds max_read_bytes; use share or increase the read cap");

  // The window "x\n\xFF" has an invalid UTF-8 byte before the cut, so the file is classed as
  // binary rather than text.
  Output bad = ok(state_with(small), "read", R"({"path":"/m/bad.txt"})");
  EXPECT_EQ(bad.data["kind"], "binary");
}

TEST_F(ReadTest, Cursors) {
  put("ten.txt", ten_lines());  // 71 bytes
  std::shared_ptr<State> state = state_with();
  // Rejected pairs include offset 0 paired with any line but 1, a line number of 0, an offset past
  // the 71-byte size, the wrong number of elements, negative or fractional numbers, trailing text,
  // values beyond 64 bits, and text that is not JSON.
  for (std::string bad : {"[0,2]", "[0,0]", "[72,3]", "[5,0]", "[1,2,3]", "[1]", "{}", "[1,-1]", "[1.5,2]", "[1,2]x",
                          "18446744073709551616", "[18446744073709551616,2]", "", "abc"}) {
    json e = error_of(call(state, "read", cursor_args("/m/ten.txt", bad)));
    EXPECT_EQ(e["message"], "invalid read cursor") << bad;
  }
  // A NUL and a byte-order mark are no JSON either, though a lenient reader
  // stops at the one and skips the other.
  for (const std::string& bad : {std::string("[0,1]\0x", 7), std::string("\xEF\xBB\xBF[0,1]")}) {
    json e = error_of(call(state, "read", cursor_args("/m/ten.txt", bad)));
    EXPECT_EQ(e["message"], "invalid read cursor") << json(bad).dump();
  }
  // These strings fail when the cursor itself is decoded, before any pair is read, so they get the
  // general "invalid cursor" message.
  for (std::string bad : {"WzAsMV0=", "WzAsMV1", "_w"}) {
    json args = {{"path", "/m/ten.txt"}, {"cursor", bad}};
    EXPECT_EQ(error_of(call(state, "read", args.dump()))["message"], "invalid cursor") << bad;
  }
  // Whitespace inside the pair is accepted; [size, n] is the end.
  Output end = ok(state, "read", cursor_args("/m/ten.txt", " [ 71 , 11 ] "));
  EXPECT_EQ(end.data["lines"], json::array());
  EXPECT_EQ(end.data["cursor"], nullptr);
  EXPECT_EQ(end.data["truncated"], false);
  EXPECT_EQ(end.data["bytes"], 0);
  // Each error path above must give back its backend permit; a permit that is never returned would
  // lower the available count.
  EXPECT_EQ(state->backend_permits.available(), state->limits.backend_concurrency) << "a permit leaked";
}

TEST_F(ReadTest, LineLimitOnlyForText) {
  put("ten.txt", ten_lines());
  put("bin", std::string("a\0b", 3));
  std::shared_ptr<State> state = state_with();
  // For text, a limit of 0 or 10001 is rejected, while 10000 is accepted and returns all 10 lines.
  for (const char* limit : {"0", "10001"}) {
    json e = error_of(call(state, "read", std::string(R"({"path":"/m/ten.txt","limit":)") + limit + "}"));
    EXPECT_EQ(e["message"], "line limit must be 1..=10000") << limit;
  }
  EXPECT_EQ(lines_of(ok(state, "read", R"({"path":"/m/ten.txt","limit":10000})")).size(), 10u);

  // A limit of 0 is accepted here because the line limit is only checked once a file is classed as
  // text; the NUL byte makes this file binary.
  Output bin = ok(state, "read", R"({"path":"/m/bin","limit":0})");
  EXPECT_EQ(bin.data["kind"], "binary");
  EXPECT_EQ(bin.data["suggested_tool"], "share");
  EXPECT_EQ(bin.data["bytes"], 3);
  EXPECT_FALSE(bin.data.contains("lines"));
  // rfind with start position 0 only matches at the front, so this checks that the text starts
  // with the given prefix.
  EXPECT_EQ(bin.text.rfind("/m/bin 3 B etag=\"", 0), 0u) << bin.text;
}

TEST_F(ReadTest, Images) {
  put("small.png", png(IMAGE_BOUND - 1));
  put("big.png", png(IMAGE_BOUND));
  put("texty.png", std::string("\x89PNG\r\n\x1a\n", 8) + "hello\n");
  put("anim.gif", std::string("GIF89a\xFF\xFE\x00\x01", 10));
  Limits small;
  small.max_read_bytes = 1024;  // smaller than the picture: fetched again whole
  std::shared_ptr<State> state = state_with(small);

  Output image = ok(state, "read", R"({"path":"/m/small.png","limit":0})");
  EXPECT_EQ(image.data["kind"], "image");
  EXPECT_EQ(image.data["bytes"], IMAGE_BOUND - 1);
  ASSERT_TRUE(image.image);
  EXPECT_EQ(image.image->mime_type, "image/png");
  // Base64 uses 4 characters per started group of 3 bytes: (2097151 + 2) / 3 = 699051 groups,
  // which is 2796204 characters.
  EXPECT_EQ(image.image->base64.size(), 4 * ((IMAGE_BOUND - 1 + 2) / 3));
  EXPECT_EQ(image.image->base64.substr(0, 12), "iVBORw0KGgoA");
  // 2097151 = 3 * 699050 + 1, so the last group holds a single filler zero byte and is padded with
  // two '='.
  EXPECT_EQ(image.image->base64.substr(image.image->base64.size() - 4), "AA==");  // 2097151 = 3k + 1
  EXPECT_EQ(image.text, "/m/small.png 2097151 B etag=" + image.data["etag"].dump());

  Output big = ok(state, "read", R"({"path":"/m/big.png"})");
  EXPECT_EQ(big.data["kind"], "binary");
  // At the bound the file is not an image, so it is cut to max_read_bytes, 1024 bytes.
  EXPECT_EQ(big.data["bytes"], 1024);
  EXPECT_FALSE(big.image);

  // Past byte 0 a picture is only bytes: here they are text.
  Output texty = ok(state, "read", cursor_args("/m/texty.png", "[8,1]"));
  EXPECT_EQ(texty.data["kind"], "text");
  EXPECT_EQ(lines_of(texty), (std::vector<std::string>{"1:hello"}));
  EXPECT_FALSE(texty.image);

  Output gif = ok(state, "read", R"({"path":"/m/anim.gif"})");
  EXPECT_EQ(gif.data["kind"], "image");
  ASSERT_TRUE(gif.image);
  EXPECT_EQ(gif.image->mime_type, "image/gif");
  // The GIF bytes 0xFF and 0xFE are not valid UTF-8, but the file is still reported as an image,
  // with all 10 bytes encoded.
  EXPECT_EQ(gif.image->base64, "R0lGODlh//4AAQ==");
}

TEST_F(ReadTest, FoldersAndRoots) {
  put("dir/a.txt", "a\n");
  std::shared_ptr<State> state = state_with();
  // A path with a trailing slash names a folder, which read refuses.
  json e = error_of(call(state, "read", R"({"path":"/m/dir/"})"));
  EXPECT_EQ(e["message"], "read requires a file");
  EXPECT_EQ(e["code"], "InvalidArgument");

  Output root = ok(state, "stat", R"({"path":"/m/"})");
  // The workspace root is reported as a directory with zero size and null metadata.
  EXPECT_EQ(root.data, json::parse(R"({"path":"/m/","size":0,"is_dir":true,"mtime":null,"etag":null,"content_type":null})"));
  EXPECT_EQ(root.text, "/m/ 0 B etag=null");

  Output dir = ok(state, "stat", R"({"path":"/m/dir"})");
  // Without a trailing slash, "dir" is still reported as a directory.
  EXPECT_EQ(dir.data["is_dir"], true);

  EXPECT_EQ(error_of(call(state, "stat", R"({"path":"/"})"))["code"], "OutsideWorkspace");
  EXPECT_EQ(error_of(call(state, "stat", R"({"path":"/other/a"})"))["code"], "OutsideWorkspace");
  EXPECT_EQ(error_of(call(state, "stat", R"({"path":"/m/nothing"})"))["code"], "NotFound");
  // A path without a leading slash is rejected as InvalidPath, which is checked separately from
  // the workspace boundary.
  EXPECT_EQ(error_of(call(state, "stat", R"({"path":"m/a"})"))["code"], "InvalidPath");
  EXPECT_EQ(state->backend_permits.available(), state->limits.backend_concurrency) << "a permit leaked";
}

TEST_F(ReadTest, StatOfAFile) {
  put("a.txt", "hello");
  Output out = ok(state_with(), "stat", R"({"path":"/m/a.txt"})");
  EXPECT_EQ(out.data["path"], "/m/a.txt");
  EXPECT_EQ(out.data["size"], 5);
  EXPECT_EQ(out.data["is_dir"], false);
  // Only the type of mtime is checked, since the exact value is not fixed in the test.
  EXPECT_TRUE(out.data["mtime"].is_number_integer());
  EXPECT_EQ(out.data["etag"], "\"5d41402abc4b2a76b9719d911017c592\"");
  // The text shows the etag as a JSON string, so its inner quotes appear escaped.
  EXPECT_EQ(out.text, "/m/a.txt 5 B etag=\"\\\"5d41402abc4b2a76b9719d911017c592\\\"\"");
}

class ShareTest : public ToolsTest {};

TEST_F(ShareTest, GrantsTheLeastLifetime) {
  struct Case { std::uint64_t max_share_ttl; const char* arguments; std::uint64_t granted; };
  // The grant is 3600 when ttl is absent or null, and never more than max_share_ttl or 604800 even
  // when the request asks for more; the object need not exist.
  const Case cases[] = {
      {86400, R"({"path":"/m/a.txt"})", 3600},
      {60, R"({"path":"/m/a.txt"})", 60},
      {86400, R"({"path":"/m/a.txt","ttl":100000})", 86400},
      {86400, R"({"path":"/m/a.txt","ttl":18446744073709551615})", 86400},
      {10000000, R"({"path":"/m/a.txt","ttl":1000000})", 604800},
      {10000000, R"({"path":"/m/a.txt","ttl":604800})", 604800},
      {10000000, R"({"path":"/m/a.txt","ttl":null})", 3600},
      {86400, R"({"path":"/m/missing.txt","ttl":5})", 5},
  };
  for (const Case& c : cases) {
    Limits limits;
    limits.max_share_ttl = c.max_share_ttl;
    Output out = ok(state_with(limits), "share", c.arguments);
    EXPECT_EQ(out.data["ttl"], c.granted) << c.arguments;
    // The granted lifetime must also appear as X-Amz-Expires in the presigned URL, not only in the
    // reported data.
    EXPECT_NE(out.data["url"].get<std::string>().find("X-Amz-Expires=" + std::to_string(c.granted)),
              std::string::npos)
        << out.data["url"];
  }
}

TEST_F(ShareTest, RefusesAZeroLifetime) {
  Limits none;
  none.max_share_ttl = 0;
  // A zero lifetime is refused both when requested directly and when a max_share_ttl of 0 caps the
  // default.
  for (auto [limits, arguments] : {std::pair{Limits{}, R"({"path":"/m/a","ttl":0})"},
                                   std::pair{none, R"({"path":"/m/a"})"}}) {
    std::shared_ptr<State> state = state_with(limits);
    json e = error_of(call(state, "share", arguments));
    EXPECT_EQ(e["message"], "ttl must be positive") << arguments;
    EXPECT_EQ(e["code"], "InvalidArgument") << arguments;
    // The refusal must give back the backend permit it took.
    EXPECT_EQ(state->backend_permits.available(), limits.backend_concurrency) << "a permit leaked";
  }
  EXPECT_EQ(error_of(call(state_with(), "share", R"({"path":"/x/a"})"))["code"], "OutsideWorkspace");
}

TEST_F(ShareTest, UrlFetchesTheObject) {
  put("a.txt", "shared body");
  Output out = ok(state_with(), "share", R"({"path":"/m/a.txt"})");
  std::string url = out.data["url"];
  EXPECT_EQ(out.text, "shared /m/a.txt ttl=3600 s\n" + url);
  // Fetching the presigned URL directly must return the stored body, which shows that the signed
  // URL works.
  auto [status, body] = s3::test::raw_get(url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "shared body");
}

}  // namespace
}  // namespace wexa::agent::test
