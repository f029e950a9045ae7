#include "wexa/format.h"

#include <gtest/gtest.h>

#include <ctime>

#include "wexa/testing/support.h"

namespace wexa::format {
namespace {

TEST(FormatTest, EscapingKeepsEveryMessageOnOneLine) {
  struct Case { std::string_view in, out; };
  for (const Case& c : {Case{"plain", "plain"}, Case{"a\nb", "a\\nb"}, Case{"a\r\nb", "a\\r\\nb"},
                        Case{"back\\slash", "back\\\\slash"}, Case{"\\n", "\\\\n"}, Case{"tab\there", "tab\there"},
                        Case{"", ""}}) {
    EXPECT_EQ(escape_line(c.in), c.out) << c.in;
  }
}

TEST(FormatTest, AStandardErrorLineIsWrittenWhole) {
  testing::StderrCapture err;
  stderr_line({"key ", "a\nb", ": ", "chain"});
  stderr_line({});
  EXPECT_EQ(err.text(), "key a\\nb: chain\n\n");
}

TEST(FormatTest, TheClockCountsWholeSecondsSinceTheEpoch) {
  // CLOCK_REALTIME itself, not time(): time() reads the kernel's coarse
  // clock, which can lag a tick behind and so still read the last second.
  auto seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
  };
  std::int64_t before = seconds();
  std::int64_t now = unix_now();
  std::int64_t after = seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace wexa::format
