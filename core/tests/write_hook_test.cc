// Write hooks and the change journal, through the catalogue threads, with
// their failure lines on standard error.
#include "wexa/write_hook.h"

#include "catalogue_support.h"
#include "wexa/format.h"

namespace wexa::write_hook {
namespace {

using store::DeletedEntry;

// Namespace keys are joined by line feeds: the lines must still be one line each.
const std::string NS_KEY = "https://s3.example.com\nus-east-1\nbucket\nroot\\dir/";
// The key as the failure lines print it: each line feed becomes a backslash and "n", and each
// backslash is doubled, so the key's single backslash before "dir/" prints as two.
const std::string PRINTED_KEY = "https://s3.example.com\\nus-east-1\\nbucket\\nroot\\\\dir/";

class WriteHookTest : public testing::CatalogueTest {
 protected:
  // Drives the hook to completion on runtime::io before returning, so the rows and the standard
  // error that the test checks afterwards are final.
  void run(awaitable<void> hook) { runtime::io(std::move(hook)); }
  // Journal rows in insertion order, each as "namespace id|path|kind", in the "|"-joined form that
  // raw_ uses for every row.
  std::vector<std::string> changes() { return raw_.rows("SELECT ns, path, kind FROM changes ORDER BY id"); }
  // Reads the single namespaces row; every test here writes to one namespace key only.
  std::string ns_id() { return raw_.one("SELECT id FROM namespaces"); }
  // Gives the namespace an index ten seconds old, which a mark can age; a
  // namespace never indexed keeps no index time. Returns that time.
  std::string indexed_recently() {
    // The namespace row has to exist before indexed_at can be set on it, so it is created first
    // through the catalogue's writer.
    write([](db::Conn& c) { store::namespace_id(c, NS_KEY); });
    // Ten seconds back from now; a mark moves indexed_at about 21600 seconds earlier, which the
    // tests tell apart from this value.
    std::string at = std::to_string(format::unix_now() - 10);
    raw_.exec("UPDATE namespaces SET indexed_at = " + at);
    return at;
  }
};

// With no catalogue, recording and deleting print nothing, and mark_stale still prints its failure
// line.
TEST(WriteHookNoCatalogueTest, OnlyMarkStaleSpeaksWithoutACatalogue) {
  testing::StderrCapture err;
  runtime::io(record_object(std::nullopt, NS_KEY, "a/x", 3));
  runtime::io(delete_objects(std::nullopt, NS_KEY, {DeletedEntry{"a/x", false}}));
  EXPECT_EQ(err.text(), "");
  runtime::io(mark_stale(std::nullopt, NS_KEY));
  EXPECT_EQ(err.text(), "core index update failed for namespace " + PRINTED_KEY + ": backend operation did not finish\n");
}

TEST_F(WriteHookTest, AWrittenFileIsRecordedAndJournalled) {
  std::int64_t before = format::unix_now();
  testing::StderrCapture err;
  // The clock readings before and after bracket the journal's "at" and the object's modified time.
  run(record_object(db(), NS_KEY, "docs/a.txt", 12));
  std::int64_t after = format::unix_now();
  EXPECT_EQ(raw_.rows("SELECT key FROM namespaces"), std::vector<std::string>{NS_KEY});
  // The file's parent folder "docs" becomes a folder entry of size 0 in the root dir "", and the
  // file goes under "docs/".
  EXPECT_EQ(raw_.rows("SELECT d.path, o.name, o.is_dir, o.size FROM objects o JOIN dirs d ON d.id = o.dir "
                      "ORDER BY o.id"),
            (std::vector<std::string>{"|docs|1|0", "docs/|a.txt|0|12"}));
  EXPECT_EQ(changes(), std::vector<std::string>{ns_id() + "|docs/a.txt|write"});
  std::int64_t at = std::stoll(raw_.one("SELECT at FROM changes"));
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(raw_.one("SELECT modified FROM objects WHERE name = 'a.txt'"), std::to_string(at));
  EXPECT_EQ(err.text(), "");
}

TEST_F(WriteHookTest, AKeyEndingInASlashIsAFolder) {
  run(record_object(db(), NS_KEY, "docs/new/", 0));
  EXPECT_EQ(raw_.rows("SELECT d.path, o.name, o.is_dir FROM objects o JOIN dirs d ON d.id = o.dir ORDER BY o.id"),
            (std::vector<std::string>{"|docs|1", "docs/|new|1"}));
  // A trailing slash also creates a dirs row for the folder itself, so "docs/new/" appears
  // alongside "" and "docs/".
  EXPECT_EQ(raw_.rows("SELECT path FROM dirs ORDER BY path"), (std::vector<std::string>{"", "docs/", "docs/new/"}));
  EXPECT_EQ(changes(), std::vector<std::string>{ns_id() + "|docs/new/|write"});
}

TEST_F(WriteHookTest, DeletionsAreJournalledInListOrder) {
  run(record_object(db(), NS_KEY, "a/x", 1));
  run(record_object(db(), NS_KEY, "a/b/y", 2));
  run(record_object(db(), NS_KEY, "z", 3));
  std::size_t written = changes().size();

  // An empty list journals nothing, so the row count stays at the three writes.
  run(delete_objects(db(), NS_KEY, {}));  // no job, no row
  EXPECT_EQ(changes().size(), written);

  run(delete_objects(db(), NS_KEY, {DeletedEntry{"z", false}, DeletedEntry{"a/b", true}, DeletedEntry{"a/x", false}}));
  std::vector<std::string> rows = changes();
  std::string id = ns_id();
  EXPECT_EQ(std::vector<std::string>(rows.begin() + static_cast<long>(written), rows.end()),
            (std::vector<std::string>{id + "|z|delete", id + "|a/b|delete", id + "|a/x|delete"}));
  // Deleting "a/b" as a folder removes its dirs row; "a/" is left with zero bytes, files and
  // folders, and the root counts one folder.
  EXPECT_EQ(raw_.rows("SELECT path, bytes, files, folders FROM dirs ORDER BY path"),
            (std::vector<std::string>{"|0|0|1", "a/|0|0|0"}));
}

// The store's update commits in its own transaction; the journal row after it
// fails. The rows stay, the failure is reported and the namespace marked.
TEST_F(WriteHookTest, AJournalFailureAfterTheStoreUpdateIsReportedAndMarked) {
  indexed_recently();
  // The trigger aborts every insert into changes, and its message becomes the reason on the
  // failure line.
  raw_.exec("CREATE TRIGGER refuse_journal BEFORE INSERT ON changes BEGIN SELECT RAISE(ABORT, 'journal refused'); END;");
  std::int64_t before = format::unix_now();
  testing::StderrCapture err;
  run(record_object(db(), NS_KEY, "a/x", 5));
  std::int64_t after = format::unix_now();

  EXPECT_EQ(err.text(), "core index update failed for namespace " + PRINTED_KEY + ": journal refused\n");
  // The object and the root's byte count keep the update, since it committed before the journal
  // insert.
  EXPECT_EQ(raw_.one("SELECT size FROM objects WHERE name = 'x'"), "5");
  EXPECT_EQ(raw_.one("SELECT bytes FROM dirs WHERE path = ''"), "5");
  EXPECT_TRUE(changes().empty());
  std::int64_t stale = std::stoll(raw_.one("SELECT indexed_at FROM namespaces"));
  // The mark sets indexed_at 21600 seconds before the mark's clock. For example, with a clock of
  // 1000000 it becomes 978400, which lies within the before and after bounds.
  EXPECT_GE(stale, before - 21600);
  EXPECT_LE(stale, after - 21600);
}

TEST_F(WriteHookTest, AFailedMarkGivesTheSecondLine) {
  std::string indexed_at = indexed_recently();
  // With the mark refused too, indexed_at keeps its value, and a second line reports the mark's
  // own failure.
  raw_.exec("CREATE TRIGGER refuse_journal BEFORE INSERT ON changes BEGIN SELECT RAISE(ABORT, 'journal refused'); END;"
            "CREATE TRIGGER refuse_mark BEFORE UPDATE OF indexed_at ON namespaces "
            "BEGIN SELECT RAISE(ABORT, 'mark refused'); END;");
  testing::StderrCapture err;
  run(delete_objects(db(), NS_KEY, {DeletedEntry{"gone", false}}));
  EXPECT_EQ(err.text(), "core index update failed for namespace " + PRINTED_KEY + ": journal refused\n"
                        "core could not mark namespace " + PRINTED_KEY + " for re-index: mark refused\n");
  EXPECT_EQ(raw_.one("SELECT indexed_at FROM namespaces"), indexed_at);
}

TEST_F(WriteHookTest, AStoppedWriterIsReportedTwice) {
  // Once the writer's queues are taken, both the update and the mark fail with "database writer
  // stopped", one line each.
  db().TEST_take_queues();
  testing::StderrCapture err;
  run(record_object(db(), NS_KEY, "a/x", 5));
  EXPECT_EQ(err.text(), "core index update failed for namespace " + PRINTED_KEY + ": database writer stopped\n"
                        "core could not mark namespace " + PRINTED_KEY + " for re-index: database writer stopped\n");
}

TEST_F(WriteHookTest, MarkStaleMarksTheNamespace) {
  std::string indexed_at = indexed_recently();
  testing::StderrCapture err;
  run(mark_stale(db(), NS_KEY));
  // mark_stale prints the failure line even when the mark itself succeeds.
  EXPECT_EQ(err.text(), "core index update failed for namespace " + PRINTED_KEY + ": backend operation did not finish\n");
  // A margin of 21000 stays below the 21600-second shift even after the ten-second index age.
  EXPECT_LT(std::stoll(raw_.one("SELECT indexed_at FROM namespaces")), std::stoll(indexed_at) - 21000);
  EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace wexa::write_hook
