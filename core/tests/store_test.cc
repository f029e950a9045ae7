// The listing store on a real catalogue file, through the catalogue threads:
// rows and folder totals, whole listings, incremental records and the totals
// query. Published name deltas are observed through the registry's test hook.
#include "wexa/store.h"

#include <algorithm>
#include <limits>

#include "catalogue_support.h"

namespace wexa::storage {
// Gives gtest a readable form for Entry values in failed EXPECT_EQ messages: path, name, a "dir"
// marker, size, and "-" in place of a missing modification time or etag.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.path.view() << " name=" << e.name.view() << (e.is_dir ? " dir" : "") << " size=" << e.size
      << " modified=" << (e.modified ? std::to_string(*e.modified) : "-")
      << " etag=" << (e.etag ? e.etag->str() : "-") << "}";
}
}  // namespace wexa::storage

namespace wexa::store {
namespace {

using storage::Entry;
using testing::PublishLog;

// Default namespace key for ns(); tests that need several independent namespaces in one run pass
// their own keys instead, often the case label.
const std::string NS_KEY = "https://s3.example.com\nus-east-1\nbucket\n";
// Used where a stored size at the top of the signed range is read back: a uint64 size of all ones
// is saved and loads as this value.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
// Used to check that mark_index_stale saturates: with now five above this value, subtracting six
// hours would overflow, and the stored result is this minimum instead.
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Builds a file entry whose path equals its name, which matches a root-level object only; a test
// listing a subfolder must set the path itself, as the load test does for "d/f". The etag is left
// unset unless one is given.
Entry file(std::string name, std::uint64_t size, std::optional<std::int64_t> modified = std::nullopt,
           std::optional<std::string> etag = std::nullopt) {
  Entry e;
  e.path = SharedStr(name);
  e.name = SharedStr(name);
  e.size = size;
  e.modified = modified;
  if (etag) e.etag = SharedStr(*etag);
  return e;
}

// The folder's path gets a trailing slash while its name does not, matching how the store names
// folder objects; size stays at its default.
Entry folder(std::string name) {
  Entry e;
  e.path = SharedStr(name + "/");
  e.name = SharedStr(name);
  e.is_dir = true;
  return e;
}

// Only the added names, in the order the delta holds them; removed ids are checked separately.
std::vector<std::string> names_of(const search::NameDelta& d) {
  std::vector<std::string> out;
  for (const search::NameRow& r : d.added) out.push_back(r.name);
  return out;
}

// Deletion order of ids is not asserted, so both sides are sorted before comparing.
std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each helper wraps one store call in a write() or read() lambda taking a db::Conn, while raw_
// reads and alters the tables directly so the test can see and force state the store API does not
// expose. Query helpers render each row as '|'-joined columns, with SQL NULL shown as "NULL".
class StoreTest : public testing::CatalogueTest {
 protected:
  // namespace_id finds or creates the namespace row for the key, so calling ns() twice with the
  // same key gives the same id.
  std::int64_t ns(std::string key = NS_KEY) {
    return write([key](db::Conn& c) { return namespace_id(c, key); });
  }
  // Returns the ListingStats of save_listing, whose fields are inserted, updated, deleted and
  // unchanged in that order, as the trace line in the empty-namespace test shows.
  ListingStats save(std::int64_t ns, std::string folder, std::vector<Entry> entries, std::int64_t now) {
    return write([ns, folder, entries, now](db::Conn& c) { return save_listing(c, ns, folder, entries, now); });
  }
  // Each WrittenFile is key, size, modification time: {"x.txt", 100, 50} stores size 100 and
  // modified 50.
  void record(std::int64_t ns, std::vector<WrittenFile> files, std::int64_t now) {
    write([ns, files, now](db::Conn& c) { record_files(c, ns, files, now); });
  }
  // path|listed_at|last_used|seen_gen|bytes|files|folders
  std::vector<std::string> dirs(std::int64_t ns) {
    // The root folder has the empty path, so it sorts first and its row starts with "|". Totals
    // are for the whole subtree, not just direct children.
    return raw_.rows("SELECT path, listed_at, last_used, seen_gen, bytes, files, folders FROM dirs WHERE ns = " +
                     std::to_string(ns) + " ORDER BY path");
  }
  // One folder's bytes|files|folders; the path is spliced into the SQL text as a quoted literal.
  std::string dir(std::int64_t ns, const std::string& path) {
    return raw_.one("SELECT bytes || '|' || files || '|' || folders FROM dirs WHERE ns = " + std::to_string(ns) +
                    " AND path = '" + path + "'");
  }
  // folder|name|is_dir|size|modified|etag
  std::vector<std::string> objects(std::int64_t ns) {
    // Ordering by is_dir as well keeps a file and a folder that share a name in a fixed order, the
    // file (0) first.
    return raw_.rows("SELECT d.path, o.name, o.is_dir, o.size, o.modified, o.etag FROM objects o "
                     "JOIN dirs d ON d.id = o.dir WHERE d.ns = " + std::to_string(ns) +
                     " ORDER BY d.path, o.name, o.is_dir");
  }
  // Looks up the object row id of a name inside a folder; callers use it only on names that are
  // unique in that folder.
  std::int64_t id_of(std::int64_t ns, const std::string& folder, const std::string& name) {
    return std::stoll(raw_.one("SELECT o.id FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = " +
                               std::to_string(ns) + " AND d.path = '" + folder + "' AND o.name = '" + name + "'"));
  }
  // totals_stamp is a counter the store raises when folder totals change; tests compare it before
  // and after to see whether a call counted as a change.
  std::string stamp(std::int64_t ns) {
    return raw_.one("SELECT totals_stamp FROM namespaces WHERE id = " + std::to_string(ns));
  }
};

// ---------------------------------------------------------------------------
// Paths.

TEST(StorePathTest, PathFunctionsFollowTheCatalogueConventions) {
  // Empty input has no parent; otherwise all trailing slashes are ignored and the parent is
  // everything through the last slash left, or "" when there is none: "a/b//" becomes "a/b" and
  // gives "a/", while "a//" and "/" give "".
  struct Parent { std::string_view in; std::optional<std::string> out; };
  for (const Parent& c : {Parent{"", std::nullopt}, Parent{"a/b/", "a/"}, Parent{"a/", ""}, Parent{"a/b.txt", "a/"},
                          Parent{"x", ""}, Parent{"/", ""}, Parent{"a//", ""}, Parent{"a/b//", "a/"}}) {
    EXPECT_EQ(parent_path(c.in), c.out) << c.in;
  }
  // Splits a path into parent folder and last name; inputs made only of slashes have no name and
  // give nothing, and file paths split the same way as folder paths.
  struct Split { std::string_view in; std::optional<DirName> out; };
  for (const Split& c : {Split{"", std::nullopt}, Split{"/", std::nullopt}, Split{"//", std::nullopt},
                         Split{"a/b/", DirName{"a/", "b"}}, Split{"a/", DirName{"", "a"}},
                         Split{"a/b.txt", DirName{"a/", "b.txt"}}}) {
    EXPECT_EQ(split_dir_name(c.in), c.out) << c.in;
  }
  // A folder object's path gets the trailing slash, a file's does not.
  EXPECT_EQ(object_path("a/", "b", true), "a/b/");
  EXPECT_EQ(object_path("", "x.txt", false), "x.txt");
  // The trailing '/' becomes '0', the next byte in ASCII order, so the range from "a/b/" up to but
  // excluding "a/b0" holds every path that starts with "a/b/"; the empty path gives "0".
  EXPECT_EQ(subtree_upper("a/b/"), "a/b0");
  EXPECT_EQ(subtree_upper(""), "0");
}

// ---------------------------------------------------------------------------
// Rows and totals.

TEST_F(StoreTest, EnsurePrefixDirsMakesEachFolderOnceWithItsRowInTheParent) {
  // A fresh DirIdCache per call, so every lookup goes to the tables rather than to ids remembered
  // from an earlier call.
  std::int64_t n = ns();
  auto ensure = [n](std::int64_t now, std::int64_t gen) {
    return [n, now, gen](db::Conn& c) {
      DirIdCache cache;
      std::vector<search::NameRow> added;
      ensure_prefix_dirs(c, cache, n, "a/b/", now, gen, added);
      return added;
    };
  };
  // From nothing, "a/b/" yields three folder rows and two object rows ("a" in the root, "b" in
  // "a/"); folder counts are per subtree, so the root counts 2 and "a/" counts 1. listed_at stays
  // NULL because nothing was listed, and the stamp rises once per folder created, ending at 2.
  std::vector<search::NameRow> added = write(ensure(1000, 0));
  EXPECT_EQ(dirs(n), (std::vector<std::string>{"|NULL|1000|0|0|0|2", "a/|NULL|1000|0|0|0|1",
                                               "a/b/|NULL|1000|0|0|0|0"}));
  EXPECT_EQ(objects(n), (std::vector<std::string>{"|a|1|0|NULL|NULL", "a/|b|1|0|NULL|NULL"}));
  std::string root = raw_.one("SELECT id FROM dirs WHERE path = ''");
  std::string a = raw_.one("SELECT id FROM dirs WHERE path = 'a/'");
  ASSERT_EQ(added.size(), 2u);
  // Each NameRow is the name, its object row id and the id of the folder row holding it.
  EXPECT_EQ(added[0], (search::NameRow{"a", id_of(n, "", "a"), std::stoll(root)}));
  EXPECT_EQ(added[1], (search::NameRow{"b", id_of(n, "a/", "b"), std::stoll(a)}));
  EXPECT_EQ(stamp(n), "2");

  // With nothing new to create, a second pass still moves every folder's last_used and seen_gen
  // forward (to 2000 and 5) but adds no names and leaves the stamp alone.
  raw_.exec("UPDATE namespaces SET gen = 5");
  EXPECT_TRUE(write(ensure(2000, 5)).empty());
  EXPECT_EQ(dirs(n), (std::vector<std::string>{"|NULL|2000|5|0|0|2", "a/|NULL|2000|5|0|0|1",
                                               "a/b/|NULL|2000|5|0|0|0"}));
  EXPECT_EQ(stamp(n), "2");
}

// The recorded file gives a/b/ 1|1|0, a/ 1|1|1 and the root 1|1|2; the zero delta changes nothing,
// not even the stamp.
TEST_F(StoreTest, ApplyDeltaRaisesTheStampOnceOrNotAtAll) {
  std::int64_t n = ns();
  record(n, {{"a/b/f", 1, 1}}, 1000);
  std::string before = stamp(n);
  write([n](db::Conn& c) { apply_delta(c, n, "a/b/", TotalsDelta{}); });
  EXPECT_EQ(stamp(n), before);
  // The delta {100, 2, 3} is bytes, files, folders and lands on a/b/ and every ancestor: a/b/
  // becomes 101|3|3, a/ 101|3|4, the root 101|3|5, with one stamp step for the whole climb.
  write([n](db::Conn& c) { apply_delta(c, n, "a/b/", TotalsDelta{100, 2, 3}); });
  EXPECT_EQ(std::stoll(stamp(n)), std::stoll(before) + 1);
  EXPECT_EQ(dir(n, "a/b/"), "101|3|3");
  EXPECT_EQ(dir(n, "a/"), "101|3|4");
  EXPECT_EQ(dir(n, ""), "101|3|5");
}

TEST_F(StoreTest, UpsertObjectKeepsOrClearsTheEtagAndGivesTheSizeChange) {
  std::int64_t n = ns();
  record(n, {{"f", 100, 1}}, 1000);
  raw_.exec("UPDATE objects SET etag = 'old'");
  std::int64_t root = std::stoll(raw_.one("SELECT id FROM dirs WHERE path = ''"));
  // The cases run in turn on the same row, so the second starts from the first's size: 100 to 250
  // is +150, then 250 to 200 is -50.
  struct Case { EtagOnUpdate etag; std::int64_t size; std::int64_t change; const char* stored; };
  for (const Case& c : {Case{EtagOnUpdate::Keep, 250, 150, "old"}, Case{EtagOnUpdate::Clear, 200, -50, "NULL"}}) {
    // The row already exists, so no inserted id comes back and the delta carries only the size
    // change, with zero files and folders.
    Upsert up = write([root, c](db::Conn& conn) {
      return upsert_object(conn, root, "f", false, c.size, 7, 0, c.etag);
    });
    EXPECT_FALSE(up.inserted_id.has_value());
    EXPECT_EQ(up.delta, (TotalsDelta{c.change, 0, 0}));
    EXPECT_EQ(objects(n), std::vector<std::string>{"|f|0|" + std::to_string(c.size) + "|7|" + c.stored});
  }
}

// The root starts at 35|3|2: 10+20+5 bytes, three files and the folders a and b.
TEST_F(StoreTest, DeletingASubtreeTakesItsRowsAndTotals) {
  std::int64_t n = ns();
  record(n, {{"a/x", 10, 1}, {"a/b/y", 20, 1}, {"z", 5, 1}}, 1000);
  EXPECT_EQ(dir(n, ""), "35|3|2");
  std::vector<std::int64_t> expected = sorted(
      {id_of(n, "a/", "x"), id_of(n, "a/", "b"), id_of(n, "a/b/", "y"), id_of(n, "", "a")});
  std::int64_t before = std::stoll(stamp(n));

  // The removed ids take in the "a" object in the root as well as everything under "a/"; the root
  // drops to 5|1|0 and the stamp rises by one.
  std::vector<std::int64_t> removed = write([n](db::Conn& c) {
    std::vector<std::int64_t> ids;
    delete_subtree_in(c, n, "a/", ids);
    return ids;
  });
  EXPECT_EQ(sorted(removed), expected);
  EXPECT_EQ(dirs(n), std::vector<std::string>{"|NULL|1000|0|5|1|0"});
  EXPECT_EQ(objects(n), std::vector<std::string>{"|z|0|5|1|NULL"});
  EXPECT_EQ(std::stoll(stamp(n)), before + 1);

  // The root takes everything and leaves totals and stamp alone.
  std::int64_t z = id_of(n, "", "z");
  // Deleting from the empty path removes every row, the root folder's own row included; with no
  // ancestor left to adjust, the stamp stays where it was.
  removed = write([n](db::Conn& c) {
    std::vector<std::int64_t> ids;
    delete_subtree_in(c, n, "", ids);
    return ids;
  });
  EXPECT_EQ(removed, std::vector<std::int64_t>{z});
  EXPECT_TRUE(dirs(n).empty());
  EXPECT_EQ(raw_.one("SELECT count(*) FROM objects"), "0");
  EXPECT_EQ(std::stoll(stamp(n)), before + 1);
}

// An unknown namespace id is an error carrying the step's context, while an unknown key in
// find_namespace is simply absent, and the lookup creates no row.
TEST_F(StoreTest, AMissingNamespaceHasNoGeneration) {
  try {
    write([](db::Conn& c) { return namespace_generation(c, 999); });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "reading the namespace generation: query returned no rows");
  }
  EXPECT_EQ(read([](db::Conn& c) { return find_namespace(c, "nowhere"); }), std::nullopt);
  EXPECT_EQ(raw_.one("SELECT count(*) FROM namespaces"), "0");
}

// ---------------------------------------------------------------------------
// Whole listings.

TEST_F(StoreTest, SavingIntoAnEmptyNamespaceMakesTheAncestorsAndCountsEverything) {
  // Setting the variable to "1" makes save_listing write one line of its counts to stderr,
  // captured below.
  std::int64_t n = ns();
  testing::ScopedEnv trace("WEXA_LIST_TRACE", "1");
  testing::StderrCapture err;
  // Saving into "a/b/" first creates the missing "a/" and "a/b/" folders, then inserts the two
  // entries; only the listed folder gets a listed_at, and the subfolder entry gets its own empty
  // folder row.
  ListingStats stats = save(n, "a/b/", {file("f1", 10, 500, "e1"), folder("sub")}, 1000);
  EXPECT_EQ(stats, (ListingStats{2, 0, 0, 0}));
  EXPECT_EQ(err.text(), "save_listing a/b/: inserted=2 updated=0 deleted=0 unchanged=0\n");
  EXPECT_EQ(dirs(n), (std::vector<std::string>{"|NULL|1000|0|10|1|3", "a/|NULL|1000|0|10|1|2",
                                               "a/b/|1000|1000|0|10|1|1", "a/b/sub/|NULL|1000|0|0|0|0"}));
  EXPECT_EQ(objects(n), (std::vector<std::string>{"|a|1|0|NULL|NULL", "a/|b|1|0|NULL|NULL",
                                                  "a/b/|f1|0|10|500|e1", "a/b/|sub|1|0|NULL|NULL"}));
  // Two stamp steps for the two ancestors created, one for the listing's own changes.
  EXPECT_EQ(stamp(n), "3");
  // Every new name from this save, ancestors first and then the entries, arrives in a single
  // published delta.
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].ns, n);
  EXPECT_EQ(names_of(p[0].delta), (std::vector<std::string>{"a", "b", "f1", "sub"}));
  EXPECT_EQ(p[0].delta.added[2].id, id_of(n, "a/b/", "f1"));
  EXPECT_TRUE(p[0].delta.removed.empty());
}

TEST_F(StoreTest, SavingTheSameListingAgainWritesNoEntryRow) {
  std::int64_t n = ns();
  std::vector<Entry> entries = {file("f", 3, 1, "e"), folder("d"), file("g", 4)};
  save(n, "", entries, 1000);
  published_.take();
  // Triggers log every insert, update or delete on objects, so an unchanged resave can be shown to
  // write no object row at all.
  raw_.exec("CREATE TABLE writes (op TEXT);"
            "CREATE TRIGGER w1 AFTER INSERT ON objects BEGIN INSERT INTO writes VALUES ('insert'); END;"
            "CREATE TRIGGER w2 AFTER UPDATE ON objects BEGIN INSERT INTO writes VALUES ('update'); END;"
            "CREATE TRIGGER w3 AFTER DELETE ON objects BEGIN INSERT INTO writes VALUES ('delete'); END;");
  std::string before = stamp(n);

  // All three entries count as unchanged; only the folder row's listed_at and last_used move to
  // the new time.
  EXPECT_EQ(save(n, "", entries, 2000), (ListingStats{0, 0, 0, 3}));
  EXPECT_EQ(raw_.rows("SELECT op FROM writes"), std::vector<std::string>{});
  EXPECT_EQ(raw_.one("SELECT listed_at || '|' || last_used FROM dirs WHERE path = ''"), "2000|2000");
  EXPECT_EQ(stamp(n), before);
  EXPECT_TRUE(published_.take().empty());
}

TEST_F(StoreTest, ChangedEntriesAreRewrittenAndTheirSizeChangeCounted) {
  struct Case {
    const char* what;
    Entry before, after;
    ListingStats stats;
    const char* row;  // the stored row afterwards
    const char* root;
  };
  // Any difference in etag, modification time or size counts as an update; the row keeps its id,
  // and the root totals follow the new size.
  const Case cases[] = {
      {"etag changed", file("f", 10, 100, "e1"), file("f", 10, 100, "e2"), {0, 1, 0, 0}, "|f|0|10|100|e2", "10|1|0"},
      {"etag gone", file("f", 10, 100, "e1"), file("f", 10, 100), {0, 1, 0, 0}, "|f|0|10|100|NULL", "10|1|0"},
      {"time gained", file("f", 10), file("f", 10, 100), {0, 1, 0, 0}, "|f|0|10|100|NULL", "10|1|0"},
      {"size grew", file("f", 10, 100), file("f", 15, 100), {0, 1, 0, 0}, "|f|0|15|100|NULL", "15|1|0"},
      {"the same", file("f", 10, 100, "e"), file("f", 10, 100, "e"), {0, 0, 0, 1}, "|f|0|10|100|e", "10|1|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own namespace, so one case's rows cannot affect the next.
    std::int64_t n = ns(c.what);
    save(n, "", {c.before}, 1000);
    std::int64_t id = id_of(n, "", "f");
    EXPECT_EQ(save(n, "", {c.after}, 2000), c.stats);
    EXPECT_EQ(objects(n), std::vector<std::string>{c.row});
    EXPECT_EQ(id_of(n, "", "f"), id);
    EXPECT_EQ(dir(n, ""), c.root);
  }
  // Updated rows are no new names.
  for (const PublishLog::Published& p : published_.take()) EXPECT_EQ(p.delta.added.size(), 1u);
}

// Root totals 15|3|2 come from f 5 + x 7 + y 3 bytes, three files and the folders d and e.
TEST_F(StoreTest, AVanishedSubfolderLeavesWithItsWholeSubtree) {
  std::int64_t n = ns();
  save(n, "", {folder("d"), file("f", 5)}, 1000);
  save(n, "d/", {file("x", 7), folder("e")}, 1000);
  save(n, "d/e/", {file("y", 3)}, 1000);
  EXPECT_EQ(dir(n, ""), "15|3|2");
  std::vector<std::int64_t> gone =
      sorted({id_of(n, "", "d"), id_of(n, "d/", "x"), id_of(n, "d/", "e"), id_of(n, "d/e/", "y")});
  published_.take();

  // Dropping "d" from the root listing counts one deletion yet removes the folder rows for "d/"
  // and "d/e/" too, and the published delta lists the ids of all four objects in that subtree.
  EXPECT_EQ(save(n, "", {file("f", 5)}, 2000), (ListingStats{0, 0, 1, 1}));
  EXPECT_EQ(dirs(n), std::vector<std::string>{"|2000|2000|0|5|1|0"});
  EXPECT_EQ(objects(n), std::vector<std::string>{"|f|0|5|NULL|NULL"});
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].delta.added.empty());
  EXPECT_EQ(sorted(p[0].delta.removed), gone);
}

TEST_F(StoreTest, AVanishedFileLeavesTheTotals) {
  std::int64_t n = ns();
  // After y goes, "a/" holds 7|1|0 and the root 7|1|1, since the folder "a" is still there.
  save(n, "a/", {file("x", 7), file("y", 3)}, 1000);
  std::int64_t y = id_of(n, "a/", "y");
  published_.take();
  EXPECT_EQ(save(n, "a/", {file("x", 7)}, 2000), (ListingStats{0, 0, 1, 1}));
  EXPECT_EQ(dir(n, "a/"), "7|1|0");
  EXPECT_EQ(dir(n, ""), "7|1|1");
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].delta.removed, std::vector<std::int64_t>{y});
}

TEST_F(StoreTest, AFileAndAFolderMayShareAName) {
  std::int64_t n = ns();
  // Rows are told apart by name and folder flag together, so both "n" entries are stored and both
  // count as unchanged on the second save.
  EXPECT_EQ(save(n, "", {file("n", 1), folder("n")}, 1000), (ListingStats{2, 0, 0, 0}));
  EXPECT_EQ(save(n, "", {file("n", 1), folder("n")}, 2000), (ListingStats{0, 0, 0, 2}));
  EXPECT_EQ(objects(n), (std::vector<std::string>{"|n|0|1|NULL|NULL", "|n|1|0|NULL|NULL"}));
  EXPECT_EQ(dir(n, ""), "1|1|1");
}

// Two files both named "d" break a unique constraint; the whole save is rolled back, including the
// ancestor folders, the stamp and the publication, and no trace line is written because the save
// never finished.
TEST_F(StoreTest, DuplicateEntriesFailTheSaveAndLeaveNothing) {
  std::int64_t n = ns();
  testing::ScopedEnv trace("WEXA_LIST_TRACE", "1");
  testing::StderrCapture err;
  try {
    save(n, "a/", {file("d", 1), file("d", 2)}, 1000);
    FAIL() << "no error";
  } catch (const Error& e) {
    ASSERT_TRUE(e.has<db::SqliteError>()) << e.text();
    EXPECT_EQ(e.find<db::SqliteError>()->code, SQLITE_CONSTRAINT_UNIQUE);
  }
  EXPECT_TRUE(dirs(n).empty());
  EXPECT_EQ(raw_.one("SELECT count(*) FROM objects"), "0");
  EXPECT_EQ(stamp(n), "0");
  EXPECT_TRUE(published_.take().empty());
  EXPECT_EQ(err.text(), "");
  // The writer connection is out of the transaction: the next save works.
  EXPECT_EQ(save(n, "a/", {file("d", 1)}, 1000), (ListingStats{1, 0, 0, 0}));
}

// After the namespace generation moves to 4, the listed folder's own row takes it either way,
// while its entries and subfolder rows take it only when an index run for that generation is
// recorded; otherwise they keep 0.
TEST_F(StoreTest, AnIndexRunMarksEveryEntryAndSubfolderWithTheGeneration) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "index run" : "no index run");
    std::int64_t n = ns(running ? "running" : "idle");
    save(n, "", {file("f", 1), folder("s")}, 1000);
    std::string id = std::to_string(n);
    raw_.exec("UPDATE namespaces SET gen = 4 WHERE id = " + id);
    if (running) raw_.exec("INSERT INTO index_runs (ns, gen, started_at) VALUES (" + id + ", 4, 0)");
    save(n, "", {file("f", 1), folder("s")}, 2000);
    std::string entries = running ? "4" : "0";
    EXPECT_EQ(raw_.rows("SELECT o.seen_gen FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = " + id),
              (std::vector<std::string>{entries, entries}));
    EXPECT_EQ(raw_.one("SELECT seen_gen FROM dirs WHERE path = 's/' AND ns = " + id), entries);
    EXPECT_EQ(raw_.one("SELECT seen_gen FROM dirs WHERE path = '' AND ns = " + id), "4");
  }
}

TEST_F(StoreTest, LoadingGivesListedFoldersOnlyInInsertionOrder) {
  std::int64_t n = ns();
  // The first size is beyond the signed 64-bit range and is stored as I64_MAX; the forced negative
  // size on "c" loads back as 0.
  save(n, "", {file("b", std::numeric_limits<std::uint64_t>::max(), 9, "t"), folder("d"), file("c", 1)}, 1200);
  save(n, "d/e/", {}, 1000);
  raw_.exec("UPDATE objects SET size = -5 WHERE name = 'c'");
  EXPECT_EQ(raw_.one("SELECT size FROM objects WHERE name = 'b'"), std::to_string(I64_MAX));

  auto load = [this, n](std::string folder) {
    return read([n, folder](db::Conn& c) { return load_listing(c, n, folder); });
  };
  // A folder that has a row but was never listed loads as absent, the same as one with no row,
  // whereas a folder listed as empty loads with no entries and its listed_at.
  EXPECT_EQ(load("d/"), std::nullopt);        // known, never listed
  EXPECT_EQ(load("nowhere/"), std::nullopt);  // no row
  std::optional<StoredListing> empty = load("d/e/");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->listed_at, 1000);

  std::optional<StoredListing> root = load("");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->listed_at, 1200);
  Entry b = file("b", static_cast<std::uint64_t>(I64_MAX), 9, "t");
  Entry c = file("c", 0);
  // Entries come back in the order they were saved (b, d, c), not sorted by name.
  EXPECT_EQ(root->entries, (std::vector<Entry>{b, folder("d"), c}));

  save(n, "d/", {file("f", 2)}, 1300);
  std::optional<StoredListing> sub = load("d/");
  ASSERT_TRUE(sub.has_value());
  Entry f = file("f", 2);
  // Loaded entries carry the full path, so an entry under "d/" is "d/f".
  f.path = SharedStr("d/f");
  ASSERT_EQ(sub->entries.size(), 1u);
  EXPECT_EQ(sub->entries[0], f);
}

TEST_F(StoreTest, MoreThanAMillionEntriesAreNotStored) {
  std::int64_t n = ns();
  std::vector<Entry> entries;
  entries.reserve(MAX_SAVED_ENTRIES + 1);
  // One entry over the limit makes save_listing store nothing, not even the ancestor folder, and
  // report all-zero counts, though the trace line is still written.
  for (std::size_t i = 0; i <= MAX_SAVED_ENTRIES; ++i) entries.push_back(file("n" + std::to_string(i), 1));
  testing::ScopedEnv trace("WEXA_LIST_TRACE", "1");
  {
    testing::StderrCapture err;
    EXPECT_EQ(save(n, "big/", entries, 1000), ListingStats{});
    EXPECT_EQ(err.text(), "save_listing big/: inserted=0 updated=0 deleted=0 unchanged=0\n");
  }
  EXPECT_TRUE(dirs(n).empty());
  entries.pop_back();
  testing::StderrCapture err;
  // At exactly the limit everything is stored; objects also hold the "big" folder row in the root,
  // and each file is size 1, so bytes equal files.
  EXPECT_EQ(save(n, "big/", entries, 1000), (ListingStats{MAX_SAVED_ENTRIES, 0, 0, 0}));
  EXPECT_EQ(raw_.one("SELECT count(*) FROM objects"), std::to_string(MAX_SAVED_ENTRIES + 1));  // + big in the root
  EXPECT_EQ(dir(n, "big/"), std::to_string(MAX_SAVED_ENTRIES) + "|" + std::to_string(MAX_SAVED_ENTRIES) + "|0");
}

TEST_F(StoreTest, TheTraceLineNeedsExactlyOneAndStaysOneLine) {
  std::int64_t n = ns();
  // Only the exact value "1" turns the trace on; a trailing space, other digits, words or empty
  // all leave stderr silent.
  for (const char* value : {"true", "1 ", "11", "0", ""}) {
    testing::ScopedEnv trace("WEXA_LIST_TRACE", std::string(value));
    testing::StderrCapture err;
    save(n, "a/", {file("f", 1)}, 1000);
    EXPECT_EQ(err.text(), "") << "[" << value << "]";
  }
  testing::ScopedEnv trace("WEXA_LIST_TRACE", "1");
  testing::StderrCapture err;
  // Newline, backslash and carriage return in the folder are written escaped, so the trace stays
  // on a single line.
  save(n, "x\ny\\z\r/", {file("f", 1)}, 1000);
  EXPECT_EQ(err.text(), "save_listing x\\ny\\\\z\\r/: inserted=1 updated=0 deleted=0 unchanged=0\n");
}

// ---------------------------------------------------------------------------
// Incremental records.

TEST_F(StoreTest, RecordingAFileCreatesItAndRecordingItAgainRewritesIt) {
  std::int64_t n = ns();
  // Recording a root file creates the root folder row with listed_at NULL, raises the stamp once
  // and publishes the one new name.
  record(n, {{"x.txt", 100, 50}}, 1000);
  EXPECT_EQ(dirs(n), std::vector<std::string>{"|NULL|1000|0|100|1|0"});
  EXPECT_EQ(objects(n), std::vector<std::string>{"|x.txt|0|100|50|NULL"});
  EXPECT_EQ(stamp(n), "1");
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  search::NameRow row{"x.txt", id_of(n, "", "x.txt"), std::stoll(raw_.one("SELECT id FROM dirs"))};
  EXPECT_EQ(p[0].delta.added, std::vector<search::NameRow>{row});

  // The stored etag described the old object; the new one's is unknown.
  raw_.exec("UPDATE objects SET etag = 'old'");
  // Recording the same key again rewrites size and time and clears the etag; the stamp rises but
  // nothing is published, as no name is new.
  record(n, {{"x.txt", 250, 60}}, 2000);
  EXPECT_EQ(objects(n), std::vector<std::string>{"|x.txt|0|250|60|NULL"});
  EXPECT_EQ(dir(n, ""), "250|1|0");
  EXPECT_EQ(stamp(n), "2");
  EXPECT_TRUE(published_.take().empty());
}

TEST_F(StoreTest, RecordingAFileInAFolderCountsItUpToTheRoot) {
  std::int64_t n = ns();
  // The missing folders are created and the file's 40 bytes are counted in each of them; the root
  // also counts the two folders.
  record(n, {{"a/b/f", 40, 1}}, 1000);
  EXPECT_EQ(dirs(n), (std::vector<std::string>{"|NULL|1000|0|40|1|2", "a/|NULL|1000|0|40|1|1",
                                               "a/b/|NULL|1000|0|40|1|0"}));
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(names_of(p[0].delta), (std::vector<std::string>{"a", "b", "f"}));
}

TEST_F(StoreTest, FolderKeysAndEmptyKeysAreNoFiles) {
  std::int64_t n = ns();
  // A key ending in "/" and the empty key are skipped: no rows, no stamp, nothing published.
  record(n, {{"a/", 5, 1}, {"", 5, 1}}, 1000);
  EXPECT_TRUE(dirs(n).empty());
  EXPECT_EQ(stamp(n), "0");
  EXPECT_TRUE(published_.take().empty());
}

TEST_F(StoreTest, RecordingAFolderMakesItAndItsAncestorsOnce) {
  std::int64_t n = ns();
  auto folder_record = [this, n](std::string key) {
    write([n, key](db::Conn& c) { record_folder(c, n, key, 1000); });
  };
  // Keys that are not folder paths are ignored: "/" and "" have no name, and "a" lacks the
  // trailing slash.
  for (const char* ignored : {"/", "", "a"}) folder_record(ignored);
  EXPECT_TRUE(dirs(n).empty());

  folder_record("a/b/");
  EXPECT_EQ(dirs(n), (std::vector<std::string>{"|NULL|1000|0|0|0|2", "a/|NULL|1000|0|0|0|1",
                                               "a/b/|NULL|1000|0|0|0|0"}));
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(names_of(p[0].delta), (std::vector<std::string>{"a", "b"}));
  std::string before = stamp(n);
  // Recording an existing folder again changes no totals, leaves the stamp alone and publishes
  // nothing.
  folder_record("a/b/");
  EXPECT_EQ(dir(n, ""), "0|0|2");
  EXPECT_EQ(stamp(n), before);
  EXPECT_TRUE(published_.take().empty());
}

TEST_F(StoreTest, DeletingAFileTakesItFromEveryAncestor) {
  std::int64_t n = ns();
  record(n, {{"a/b/f", 40, 1}, {"a/g", 2, 1}, {"top", 7, 1}}, 1000);
  std::int64_t f = id_of(n, "a/b/", "f");
  std::int64_t top = id_of(n, "", "top");
  published_.take();
  auto remove = [this, n](std::vector<DeletedEntry> entries) {
    write([n, entries](db::Conn& c) { delete_entries(c, n, entries); });
  };

  std::string before = stamp(n);
  // Keys that match no stored file are skipped silently, with no stamp change and no publication.
  remove({{"a/b/unknown", false}, {"nowhere/f", false}, {"", false}});
  EXPECT_EQ(stamp(n), before);
  EXPECT_TRUE(published_.take().empty());

  // Each deleted file leaves every ancestor's totals; "a/b/" keeps its folder row at 0|0|0, and
  // the removed ids arrive in the order the keys were given.
  remove({{"a/b/f", false}, {"top", false}});
  EXPECT_EQ(dir(n, "a/b/"), "0|0|0");
  EXPECT_EQ(dir(n, "a/"), "2|1|1");
  EXPECT_EQ(dir(n, ""), "2|1|2");
  std::vector<PublishLog::Published> p = published_.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].delta.added.empty());
  EXPECT_EQ(p[0].delta.removed, (std::vector<std::int64_t>{f, top}));
}

TEST_F(StoreTest, AFolderFlagDeletesTheSubtreeLikeATrailingSlash) {
  std::vector<std::vector<std::string>> results;
  // A folder flag on "a" and a trailing slash on "a/" both remove the subtree under "a/", yet
  // leave "ab" alone, since the match needs the slash.
  for (DeletedEntry entry : {DeletedEntry{"a", true}, DeletedEntry{"a/", false}}) {
    std::int64_t n = ns(entry.key);
    record(n, {{"a/x", 3, 1}, {"a/b/y", 4, 1}, {"ab", 5, 1}}, 1000);
    write([n, entry](db::Conn& c) { delete_entries(c, n, {entry}); });
    EXPECT_EQ(dirs(n), std::vector<std::string>{"|NULL|1000|0|5|1|0"}) << entry.key;
    EXPECT_EQ(objects(n), std::vector<std::string>{"|ab|0|5|1|NULL"}) << entry.key;
  }
}

// ---------------------------------------------------------------------------
// Totals query and the re-index mark.

TEST_F(StoreTest, ListingTotalsFetchesTheFolderAndTheRequestedChildrenByExactPath) {
  std::int64_t n = ns();
  // Folder names with quotes, backslashes, control bytes, a newline and multi-byte characters,
  // recorded as folder rows, must come back byte for byte from the query.
  const std::vector<std::string> odd = {"p/q\"uote/", "p/back\\slash/", "p/ctl\x01/", "p/del\x7f/",
                                        "p/c1\xc2\x85/", "p/nl\n/", "p/nbsp\xc2\xa0/"};
  write([n, odd](db::Conn& c) {
    for (const std::string& key : odd) record_folder(c, n, key, 1000);
    record_files(c, n, {{"p/c1/f", 10, 1}}, 1000);
  });
  std::vector<std::string> asked = odd;
  asked.push_back("p/c1/");
  asked.push_back("p/missing/");
  // Children are found by exact path only: "p/c1" without the slash and "p/missing/" have no row
  // and are left out of the result.
  asked.push_back("p/c1");  // not a folder path: no row

  auto totals = [this, n](std::string folder, std::vector<std::string> children) {
    ListingTotals t = read([n, folder, children](db::Conn& c) { return listing_totals(c, n, folder, children); });
    // The order of the returned children is not specified, so both sides are sorted by path.
    std::sort(t.children.begin(), t.children.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  };
  ListingTotals t = totals("p/", asked);
  // "p/" totals 10 bytes, 1 file and 8 folders: the seven odd ones plus "p/c1/".
  EXPECT_EQ(t.total, (DirTotal{10, 1, 8}));
  std::vector<std::pair<std::string, DirTotal>> want;
  for (const std::string& key : odd) want.emplace_back(key, DirTotal{});
  want.emplace_back("p/c1/", DirTotal{10, 1, 0});
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(t.children, want);
  EXPECT_FALSE(t.exact);
  EXPECT_FALSE(t.computing);

  // An unknown folder gets zero totals, yet the requested child is still found by its own path.
  ListingTotals none = totals("nothing/", {"p/c1/"});
  EXPECT_EQ(none.total, DirTotal{});
  EXPECT_EQ(none.children.size(), 1u);
  EXPECT_TRUE(totals("p/", {}).children.empty());

  std::string id = std::to_string(n);
  // exact follows the namespace's totals_exact flag; computing is true while a totals_rebuild row
  // or an index_runs row exists for the namespace.
  raw_.exec("UPDATE namespaces SET totals_exact = 1 WHERE id = " + id);
  raw_.exec("INSERT INTO totals_rebuild (ns, phase) VALUES (" + id + ", 1)");
  t = totals("p/", {});
  EXPECT_TRUE(t.exact);
  EXPECT_TRUE(t.computing);
  raw_.exec("DELETE FROM totals_rebuild; INSERT INTO index_runs (ns, gen, started_at) VALUES (" + id + ", 1, 0)");
  EXPECT_TRUE(totals("p/", {}).computing);

  // An unknown namespace id makes the query fail with the step's context rather than return zeros.
  try {
    read([](db::Conn& c) { return listing_totals(c, 999, "", {}); });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "reading totals_exact: query returned no rows");
  }
}

TEST_F(StoreTest, MarkIndexStaleLeavesTheIndexAtLeastSixHoursOld) {
  const std::int64_t now = 100000;
  struct Case { const char* indexed_at; const char* after; };
  // With now at 100000, six hours earlier is 78400; an index time newer than that, even one ahead
  // of now, is pulled back to 78400, an older one is kept, and NULL stays NULL.
  const Case cases[] = {
      {"NULL", "NULL"},    // never indexed: no index time is made up
      {"99990", "78400"},  // ten seconds ago
      {"74800", "74800"},  // seven hours ago
      {"100100", "78400"}, // later than now: a clock set back
  };
  for (const Case& c : cases) {
    std::int64_t n = ns(c.indexed_at);
    raw_.exec(std::string("UPDATE namespaces SET indexed_at = ") + c.indexed_at + " WHERE id = " + std::to_string(n));
    write([n, now](db::Conn& conn) { mark_index_stale(conn, n, now); });
    EXPECT_EQ(raw_.one("SELECT indexed_at FROM namespaces WHERE id = " + std::to_string(n)), c.after) << c.indexed_at;
  }
  // Marking an unknown namespace touches no row and does not fail.
  write([](db::Conn& conn) { mark_index_stale(conn, 999, 100000); });  // no row, no error
  std::int64_t n = ns("early");
  raw_.exec("UPDATE namespaces SET indexed_at = 0 WHERE id = " + std::to_string(n));
  // Six hours before a now just above I64_MIN would overflow; the stored time stops at I64_MIN
  // instead.
  write([n](db::Conn& conn) { mark_index_stale(conn, n, I64_MIN + 5); });
  EXPECT_EQ(raw_.one("SELECT indexed_at FROM namespaces WHERE id = " + std::to_string(n)), std::to_string(I64_MIN));
}

}  // namespace
}  // namespace wexa::store
