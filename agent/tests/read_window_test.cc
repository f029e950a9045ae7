// read through a server that ignores Range and answers 200 with the whole
// object (moto behind our fault proxy): every window still holds exactly its
// bytes, so lines, their numbers and the cursors stay right.
#include <gtest/gtest.h>

#include "tools_support.h"

namespace wexa::agent::test {
namespace {

constexpr std::uint64_t WINDOW = 64;
constexpr int LINE_COUNT = 2000;

// Lines of different lengths, each naming its number.
std::string line_text(int n) { return "line " + std::to_string(n) + std::string(n % 7, '.') + " end"; }

class ReadWindowTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    std::uint64_t offset = 0;
    for (int n = 1; n <= LINE_COUNT; ++n) {
      starts_.push_back(offset);
      std::string line = line_text(n) + "\n";
      file_ += line;
      offset += line.size();
    }
    starts_.push_back(offset);  // where the line after the last would start
    put("long.txt", file_);
    proxy->ignore_range(true);
  }

  // The lines that lie whole in the window at line `first`, as "n:text".
  std::vector<std::string> expected_lines(int first, int* next) const {
    const std::uint64_t end = std::min<std::uint64_t>(file_.size(), starts_[first - 1] + WINDOW);
    std::vector<std::string> out;
    int n = first;
    for (; n <= LINE_COUNT && starts_[n] <= end; ++n) out.push_back(std::to_string(n) + ":" + line_text(n));
    *next = n;
    return out;
  }

  std::string file_;
  std::vector<std::uint64_t> starts_;  // byte offset of line n at [n - 1]
};

std::vector<std::string> lines_of(const Output& out) {
  std::vector<std::string> v;
  for (const json& l : out.data["lines"]) {
    v.push_back(std::to_string(l["line"].get<std::uint64_t>()) + ":" + l["text"].get<std::string>());
  }
  return v;
}

TEST_F(ReadWindowTest, EveryWindowHoldsItsOwnBytes) {
  Limits limits;
  limits.max_read_bytes = WINDOW;
  std::shared_ptr<State> state = state_with(limits);
  for (int first : {1, 4, 5, 1500, LINE_COUNT - 3, LINE_COUNT}) {
    SCOPED_TRACE("from line " + std::to_string(first));
    json args = {{"path", "/m/long.txt"}};
    if (first > 1) {
      std::string cursor = "[" + std::to_string(starts_[first - 1]) + "," + std::to_string(first) + "]";
      args["cursor"] = tools::encode_cursor(cursor);
    }
    Output out = ok(state, "read", args.dump());
    int next = 0;
    EXPECT_EQ(lines_of(out), expected_lines(first, &next));
    EXPECT_EQ(out.data["bytes"], std::min<std::uint64_t>(WINDOW, file_.size() - starts_[first - 1]));
    if (next > LINE_COUNT) {
      EXPECT_EQ(out.data["cursor"], nullptr);
    } else {
      EXPECT_EQ(tools::decode_cursor(out.data["cursor"].get<std::string>()),
                "[" + std::to_string(starts_[next - 1]) + "," + std::to_string(next) + "]");
    }
  }
  for (const vfs::test::Seen& get : vfs::test::seen(*proxy, "GET")) {
    EXPECT_EQ(get.status, 200) << "the server honoured " << get.range;
  }
}

// Following the cursors from the start meets every line once, in order.
TEST_F(ReadWindowTest, CursorsWalkTheFileLineByLine) {
  Limits limits;
  limits.max_read_bytes = WINDOW;
  std::shared_ptr<State> state = state_with(limits);
  json args = {{"path", "/m/long.txt"}};
  int expected = 1;
  for (int read = 0; read < 40; ++read) {
    Output out = ok(state, "read", args.dump());
    for (const std::string& line : lines_of(out)) {
      ASSERT_EQ(line, std::to_string(expected) + ":" + line_text(expected));
      ++expected;
    }
    ASSERT_TRUE(out.data["cursor"].is_string());
    args["cursor"] = out.data["cursor"];
  }
  EXPECT_GT(expected, 40);
}

}  // namespace
}  // namespace wexa::agent::test
