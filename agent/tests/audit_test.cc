// The audit record on a real catalogue under a temporary HOME.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_support.h"
#include "wexa/agent/audit.h"
#include "wexa/testing/support.h"

namespace wexa::agent {
namespace {

using nlohmann::json;
using testing::eventually;

// Leaves paths, bytes and trash at their defaults. The second row in StoresTheRowInItsColumns
// shows those defaults stored as [], 0 and [].
AuditRow row(std::string tool) {
  AuditRow r;
  r.workspace = "ws";
  r.client_name = "client";
  r.client_version = "1.0";
  r.tool = std::move(tool);
  r.result = "Ok";
  return r;
}

// Advances by one character, so overlapping occurrences of `line` are counted too.
int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
  return n;
}

// The expected paths come back as path, then from, then to, whatever the key order. Absolute paths
// come back normalised. Relative paths, "..", and non-string or null values are dropped.
TEST(AuditPathsTest, NormalisedOrSkipped) {
  struct Case {
    json arguments;
    std::vector<std::string> paths;
  } cases[] = {
      {json::object(), {}},
      {json{{"path", "/"}}, {"/"}},
      {json{{"path", "/docs"}}, {"/docs/"}},
      {json{{"path", "/docs/a/b.txt"}}, {"/docs/a/b.txt"}},
      {json{{"to", "/m/b"}, {"from", "/m/a"}, {"path", "/m/p"}}, {"/m/p", "/m/a", "/m/b"}},
      {json{{"path", "docs/a"}}, {}},
      {json{{"path", "/docs/../x"}}, {}},
      {json{{"path", 5}, {"from", nullptr}, {"to", json::array({"/m/a"})}}, {}},
      {json{{"path", "/m/e\xcc\x81"}}, {"/m/\xc3\xa9"}},  // decomposed é stored composed
  };
  for (const Case& c : cases) EXPECT_EQ(audit::paths(c.arguments), c.paths) << c.arguments.dump();
}

class AuditTest : public testing::CatalogueTest {
 protected:
  // Each result row is its columns joined by '|', in insertion order.
  std::vector<std::string> rows(const std::string& columns = "tool, paths, bytes, result, trash") {
    return raw_.rows("SELECT " + columns + " FROM agent_audit ORDER BY id");
  }
};

// The largest uint64 byte count comes back as 9223372036854775807. Quotes, newlines and non-ASCII
// in paths are stored JSON-escaped, and the trash keys come back sorted.
TEST_F(AuditTest, StoresTheRowInItsColumns) {
  AuditRow r = row("read");
  r.paths = {"/m/\"q\"\n\xc3\xa4", "/m/b"};
  r.bytes = std::numeric_limits<std::uint64_t>::max();
  r.trash = json{{"z", 1}, {"a", nullptr}};
  std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  audit::record(db_, std::move(r));
  // record() returns before the insert lands, so the test polls.
  ASSERT_TRUE(eventually([&] { return !rows().empty(); }));
  EXPECT_EQ(rows("workspace, client_name, client_version, tool, paths, bytes, result, trash"),
            std::vector<std::string>{"ws|client|1.0|read|[\"/m/\\\"q\\\"\\n\xc3\xa4\",\"/m/b\"]|"
                                     "9223372036854775807|Ok|{\"a\":null,\"z\":1}"});
  EXPECT_GE(std::stoll(raw_.one("SELECT at FROM agent_audit")), before);
  audit::record(db_, row("ls"));
  ASSERT_TRUE(eventually([&] { return rows().size() == 2; }));
  EXPECT_EQ(rows()[1], "ls|[]|0|Ok|[]");
}

// Storing a row at t keeps rows at exactly t - RETENTION_SECONDS and later, and removes only the
// one a second older.
TEST_F(AuditTest, RetentionKeepsThirtyDaysExactly) {
  const std::int64_t t = 1'800'000'000;
  const std::int64_t edge = t - audit::RETENTION_SECONDS;
  for (std::int64_t at : {edge - 1, edge, edge + 1}) {
    write([at](db::Conn& c) { audit::store(c, row("t" + std::to_string(at)), at); });
  }
  write([t](db::Conn& c) { audit::store(c, row("new"), t); });
  EXPECT_EQ(rows("at"), (std::vector<std::string>{std::to_string(edge), std::to_string(edge + 1),
                                                    std::to_string(t)}));
}

// A missing catalogue drops the row with no stderr output. The later row shows nothing was queued
// behind it.
TEST_F(AuditTest, WithoutCatalogueNothingHappens) {
  testing::StderrCapture err;
  audit::record(std::nullopt, row("stat"));
  // A row recorded after it arrives alone: the first one went nowhere.
  audit::record(db_, row("after"));
  ASSERT_TRUE(eventually([&] { return !rows().empty(); }));
  EXPECT_EQ(rows("tool"), std::vector<std::string>{"after"});
  EXPECT_EQ(err.text(), "");
}

// The old row is far past retention, so a store that succeeded would have pruned it. Its survival
// shows that a failed insert removes nothing. Each failure prints one line carrying the database's
// message.
TEST_F(AuditTest, AFailedInsertIsOneLineAndDeletesNothing) {
  const std::int64_t old = 1000;
  write([old](db::Conn& c) { audit::store(c, row("old"), old); });
  raw_.exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_audit BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::StderrCapture err;
  audit::record(db_, row("stat"));
  ASSERT_TRUE(eventually([&] { return err.text().find('\n') != std::string::npos; }));
  EXPECT_EQ(count_lines(err.text(), "agent audit write failed: "), 1) << err.text();
  EXPECT_NE(err.text().find("refused"), std::string::npos) << err.text();
  EXPECT_EQ(rows("tool"), std::vector<std::string>{"old"});

  raw_.exec("DROP TABLE agent_audit");
  audit::record(db_, row("stat"));
  ASSERT_TRUE(eventually([&] { return count_lines(err.text(), "agent audit write failed: ") == 2; }));
  EXPECT_NE(err.text().find("no such table"), std::string::npos) << err.text();
}

// A call hands its row over before its answer goes out and queues it after:
// the exit waits for the row from the hand-over on; a step dropped unrun
// leaves nothing to wait for.
TEST_F(AuditTest, TheExitWaitsForARowFromItsHandOver) {
  // The 50 ms sleep checks that the wait is still blocked on a row handed over but not yet queued.
  // Calling queue() lets it finish with the row stored.
  std::function<void()> queue = audit::record_later(db_, row("later"));
  std::atomic<bool> waited{false};
  std::thread exit([&] {
    audit::wait_for_pending_rows(std::chrono::minutes(1));
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.load()) << "the wait ended before the row was queued";
  queue();
  exit.join();
  EXPECT_EQ(rows("tool"), std::vector<std::string>{"later"});

  // Destroying the function without calling it leaves the wait nothing to block on, and stores no
  // row.
  std::function<void()> dropped = audit::record_later(db_, row("dropped"));
  dropped = nullptr;
  audit::wait_for_pending_rows(std::chrono::minutes(1));
  EXPECT_EQ(rows("tool"), std::vector<std::string>{"later"});
}

// The exit's wait is bounded: rows that another writer's lock holds back
// past the limit are counted in one line; rows that land leave no line.
TEST_F(AuditTest, TheExitWaitsForRowsUpToItsLimit) {
  struct Case {
    bool locked;
    std::size_t rows;
    std::string line;
  };
  const Case cases[] = {
      {false, 2, ""},
      {true, 1, "agent audit write failed: 1 row not written before exit\n"},
      {true, 3, "agent audit write failed: 3 rows not written before exit\n"},
  };
  for (const Case& c : cases) {
    raw_.exec("DELETE FROM agent_audit");
    // BEGIN IMMEDIATE on the raw connection takes the write lock, so the writer's inserts block
    // until the ROLLBACK.
    if (c.locked) raw_.exec("BEGIN IMMEDIATE");
    for (std::size_t i = 0; i < c.rows; ++i) audit::record(db_, row("stat"));
    {
      testing::StderrCapture err;
      // Well within the writer's busy timeout, so the locked rows are still waiting.
      audit::wait_for_pending_rows(c.locked ? std::chrono::milliseconds(200) : std::chrono::minutes(1));
      // The line counts the rows still held back, in singular or plural. When every row lands in
      // time, nothing is printed.
      EXPECT_EQ(err.text(), c.line) << c.rows << " rows, locked: " << c.locked;
    }
    if (c.locked) raw_.exec("ROLLBACK");
    audit::wait_for_pending_rows(std::chrono::minutes(1));
    EXPECT_EQ(rows("tool").size(), c.rows) << "held back, not dropped, while the process runs";
  }
}

TEST_F(AuditTest, AStoppedWriterIsALinePerCall) {
  testing::StderrCapture err;
  // With the writer's queues taken, each record() call prints its own failure line instead of
  // storing a row.
  db_->TEST_take_queues();
  for (int i = 0; i < 3; ++i) audit::record(db_, row("stat"));
  const std::string line = "agent audit write failed: database writer stopped\n";
  ASSERT_TRUE(eventually([&] { return count_lines(err.text(), line) == 3; })) << err.text();
}

}  // namespace
}  // namespace wexa::agent
