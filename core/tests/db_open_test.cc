// Opening the shared catalogue: location, modes, the version-8 data model,
// the upgrade ladder from versions 1 to 7, and the refusals.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "catalogue_support.h"
#include "wexa/db.h"

namespace wexa::db {
namespace {

using testing::RawDb;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The shared file format at version 8, written out from the format's own
// description: every column (name, type, NOT NULL, default, primary-key
// position), every foreign key and every index with its WHERE clause.
struct Col {
  const char* name;
  const char* type;
  bool notnull;
  const char* dflt;  // null: none
  int pk;
};
struct Fk {
  const char* from;
  const char* table;
  const char* to;
};
struct Idx {
  // Includes the sqlite_autoindex_ names SQLite gives to the indexes behind UNIQUE and PRIMARY KEY
  // constraints, so those are checked alongside created ones.
  std::string name;
  bool unique;
  const char* origin;  // "c" created, "u" UNIQUE, "pk" PRIMARY KEY
  const char* columns;  // comma separated, " DESC" where descending
  const char* where;    // null: not partial
};
struct Table {
  const char* name;
  // Checked only by finding AUTOINCREMENT in the table's CREATE statement text.
  bool autoincrement;
  std::vector<Col> cols;
  std::vector<Fk> fks;  // every one ON DELETE CASCADE
  std::vector<Idx> indexes;
};

// Default values are compared as the text of their SQL expression, so the empty-string default
// keeps its quotes.
const char* const Z = "0";
const char* const EMPTY = "''";

// Builds the expected version-8 layout once, as a function-local static, and hands out a reference
// to it. Tables stand here in no particular order, since expect_data_model sorts their names
// itself. Columns of each table must stand in the file's cid order, because they are compared in
// that order. Every foreign key listed here is expected with ON DELETE CASCADE and the default ON
// UPDATE NO ACTION.
const std::vector<Table>& data_model() {
  static const std::vector<Table> model = {
      {"agent_audit", true,
       {{"id", "INTEGER", false, nullptr, 1}, {"at", "INTEGER", true, nullptr, 0},
        {"workspace", "TEXT", true, nullptr, 0}, {"client_name", "TEXT", true, nullptr, 0},
        {"client_version", "TEXT", true, nullptr, 0}, {"tool", "TEXT", true, nullptr, 0},
        {"paths", "TEXT", true, nullptr, 0}, {"bytes", "INTEGER", true, nullptr, 0},
        {"result", "TEXT", true, nullptr, 0}, {"trash", "TEXT", true, nullptr, 0}},
       {},
       {{"idx_agent_audit_at", false, "c", "at", nullptr}}},
      {"changes", true,
       {{"id", "INTEGER", false, nullptr, 1}, {"ns", "INTEGER", true, nullptr, 0},
        {"path", "TEXT", true, nullptr, 0}, {"kind", "TEXT", true, nullptr, 0},
        {"at", "INTEGER", true, nullptr, 0}},
       {{"ns", "namespaces", "id"}},
       {{"idx_changes_at", false, "c", "at", nullptr}, {"idx_changes_ns_id", false, "c", "ns,id", nullptr}}},
      {"namespaces", false,
       {{"id", "INTEGER", false, nullptr, 1}, {"key", "TEXT", true, nullptr, 0},
        {"indexed_at", "INTEGER", false, nullptr, 0}, {"gen", "INTEGER", true, Z, 0},
        {"totals_exact", "INTEGER", true, Z, 0}, {"totals_stamp", "INTEGER", true, Z, 0}},
       {},
       {{"sqlite_autoindex_namespaces_1", true, "u", "key", nullptr}}},
      {"dirs", false,
       {{"id", "INTEGER", false, nullptr, 1}, {"ns", "INTEGER", true, nullptr, 0},
        {"path", "TEXT", true, nullptr, 0}, {"listed_at", "INTEGER", false, nullptr, 0},
        {"last_used", "INTEGER", true, nullptr, 0}, {"seen_gen", "INTEGER", true, Z, 0},
        {"bytes", "INTEGER", true, Z, 0}, {"files", "INTEGER", true, Z, 0},
        {"folders", "INTEGER", true, Z, 0}},
       {{"ns", "namespaces", "id"}},
       {{"sqlite_autoindex_dirs_1", true, "u", "ns,path", nullptr},
        {"idx_dirs_ns_id", false, "c", "ns,id", nullptr}}},
      {"objects", false,
       {{"id", "INTEGER", false, nullptr, 1}, {"dir", "INTEGER", true, nullptr, 0},
        {"name", "TEXT", true, nullptr, 0}, {"is_dir", "INTEGER", true, nullptr, 0},
        {"size", "INTEGER", true, nullptr, 0}, {"modified", "INTEGER", false, nullptr, 0},
        {"etag", "TEXT", false, nullptr, 0}, {"seen_gen", "INTEGER", true, Z, 0}},
       {{"dir", "dirs", "id"}},
       {{"sqlite_autoindex_objects_1", true, "u", "dir,name,is_dir", nullptr},
        {"objects_files_by_size", false, "c", "size DESC,dir,name,modified", "is_dir = 0"},
        {"objects_files_by_modified", false, "c", "modified DESC,dir,name,size",
         "is_dir = 0 AND modified IS NOT NULL"},
        {"objects_files_by_dir", false, "c", "dir,size", "is_dir = 0"}}},
      {"index_runs", false,
       {{"ns", "INTEGER", false, nullptr, 1}, {"gen", "INTEGER", true, nullptr, 0},
        {"started_at", "INTEGER", true, nullptr, 0}, {"objects", "INTEGER", true, Z, 0}},
       {{"ns", "namespaces", "id"}},
       {}},
      {"index_shards", false,
       {{"ns", "INTEGER", true, nullptr, 1}, {"shard", "INTEGER", true, nullptr, 2},
        {"after", "TEXT", false, nullptr, 0}, {"until", "TEXT", false, nullptr, 0},
        {"done", "INTEGER", true, Z, 0}},
       {{"ns", "index_runs", "ns"}},
       {{"sqlite_autoindex_index_shards_1", true, "pk", "ns,shard", nullptr}}},
      {"totals_rebuild", false,
       {{"ns", "INTEGER", false, nullptr, 1}, {"phase", "INTEGER", true, nullptr, 0},
        {"cursor", "INTEGER", true, Z, 0}, {"depth", "INTEGER", true, Z, 0},
        {"seen", "INTEGER", true, Z, 0}, {"passes", "INTEGER", true, Z, 0}},
       {{"ns", "namespaces", "id"}},
       {}},
      {"totals_stage", false,
       {{"dir", "INTEGER", false, nullptr, 1}, {"ns", "INTEGER", true, nullptr, 0},
        {"parent", "INTEGER", false, nullptr, 0}, {"bytes", "INTEGER", true, nullptr, 0},
        {"files", "INTEGER", true, nullptr, 0}, {"folders", "INTEGER", true, nullptr, 0},
        {"depth", "INTEGER", true, nullptr, 0}},
       {{"dir", "dirs", "id"}},
       {{"idx_totals_stage_ns_depth", false, "c", "ns,depth,dir", nullptr},
        {"idx_totals_stage_ns_parent", false, "c", "ns,parent", nullptr}}},
      {"gateway_metrics", false,
       {{"hour", "INTEGER", true, nullptr, 1}, {"bucket", "TEXT", true, nullptr, 2},
        {"access_key", "TEXT", true, nullptr, 3}, {"operation", "TEXT", true, nullptr, 4},
        {"requests", "INTEGER", true, Z, 0}, {"bytes_in", "INTEGER", true, Z, 0},
        {"bytes_out", "INTEGER", true, Z, 0}, {"error_count", "INTEGER", true, Z, 0},
        {"latency_sum_us", "INTEGER", true, Z, 0}},
       {},
       {{"sqlite_autoindex_gateway_metrics_1", true, "pk", "hour,bucket,access_key,operation", nullptr}}},
      {"gateway_latency", false,
       {{"hour", "INTEGER", true, nullptr, 1}, {"bucket", "TEXT", true, nullptr, 2},
        {"access_key", "TEXT", true, nullptr, 3}, {"operation", "TEXT", true, nullptr, 4},
        {"bin", "INTEGER", true, nullptr, 5}, {"count", "INTEGER", true, Z, 0}},
       {},
       {{"sqlite_autoindex_gateway_latency_1", true, "pk", "hour,bucket,access_key,operation,bin",
         nullptr}}},
      {"gateway_errors", false,
       {{"hour", "INTEGER", true, nullptr, 1}, {"bucket", "TEXT", true, nullptr, 2},
        {"access_key", "TEXT", true, nullptr, 3}, {"code", "TEXT", true, nullptr, 4},
        {"count", "INTEGER", true, Z, 0}},
       {},
       {{"sqlite_autoindex_gateway_errors_1", true, "pk", "hour,bucket,access_key,code", nullptr}}},
      {"migrations", false,
       {{"id", "INTEGER", false, nullptr, 1}, {"source_namespace", "TEXT", true, nullptr, 0},
        {"source_prefix", "TEXT", true, nullptr, 0}, {"source_base", "TEXT", true, EMPTY, 0},
        {"source_items", "TEXT", true, EMPTY, 0}, {"target_namespace", "TEXT", true, nullptr, 0},
        {"target_prefix", "TEXT", true, nullptr, 0}, {"source_profile", "TEXT", true, nullptr, 0},
        {"target_profile", "TEXT", true, nullptr, 0}, {"options", "TEXT", true, nullptr, 0},
        {"state", "TEXT", true, nullptr, 0}, {"created_at", "INTEGER", true, nullptr, 0},
        {"updated_at", "INTEGER", true, nullptr, 0}, {"started_at", "INTEGER", false, nullptr, 0},
        {"finished_at", "INTEGER", false, nullptr, 0}, {"verified_at", "INTEGER", false, nullptr, 0},
        {"listed", "INTEGER", true, Z, 0}, {"objects", "INTEGER", true, Z, 0},
        {"bytes", "INTEGER", true, Z, 0}, {"copied_objects", "INTEGER", true, Z, 0},
        {"copied_bytes", "INTEGER", true, Z, 0}, {"failed_objects", "INTEGER", true, Z, 0},
        {"skipped_objects", "INTEGER", true, Z, 0}, {"verified_objects", "INTEGER", true, Z, 0},
        {"preview", "TEXT", false, nullptr, 0}},
       {},
       {}},
      {"migration_objects", false,
       {{"id", "INTEGER", false, nullptr, 1}, {"job", "INTEGER", true, nullptr, 0},
        {"key", "TEXT", true, nullptr, 0}, {"size", "INTEGER", true, nullptr, 0},
        {"source_etag", "TEXT", false, nullptr, 0}, {"source_mtime", "INTEGER", false, nullptr, 0},
        {"state", "TEXT", true, nullptr, 0}, {"checksum", "TEXT", false, nullptr, 0},
        {"attempts", "INTEGER", true, Z, 0}, {"last_error", "TEXT", false, nullptr, 0}},
       {{"job", "migrations", "id"}},
       {{"sqlite_autoindex_migration_objects_1", true, "u", "job,key", nullptr},
        {"idx_migration_objects_job_state", false, "c", "job,state,id", nullptr}}},
  };
  return model;
}

std::string describe(const Col& c) {
  return std::string(c.name) + "|" + c.type + "|" + (c.notnull ? "1" : "0") + "|" +
         (c.dflt ? c.dflt : "NULL") + "|" + std::to_string(c.pk);
}

// Collapses every run of whitespace to one space and drops trailing spaces, so a partial index's
// WHERE clause matches however its CREATE INDEX statement was laid out. Leading spaces stay.
std::string squeeze(std::string s) {
  s = std::regex_replace(s, std::regex("\\s+"), " ");
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Compares the file's schema with the data model. With `selection_last`,
// migrations.source_base and source_items stand last, as the ladder adds them.
void expect_data_model(RawDb& db, bool selection_last) {
  // The query orders by name, so the model's names are sorted to match; a missing or extra table
  // fails here.
  std::vector<std::string> want_tables;
  for (const Table& t : data_model()) want_tables.push_back(t.name);
  std::sort(want_tables.begin(), want_tables.end());
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                    "ORDER BY name"),
            want_tables);

  for (const Table& t : data_model()) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> want_cols;
    for (const Col& c : t.cols) want_cols.push_back(describe(c));
    // Only the migrations table is rearranged, and only for files that went through the ladder's
    // later column additions.
    if (selection_last && std::string(t.name) == "migrations") {
      // stable_partition moves the two columns to the end in their own order and keeps the others'
      // order, giving "... preview, source_base, source_items". rfind with position 0 tests for a
      // prefix.
      std::stable_partition(want_cols.begin(), want_cols.end(), [](const std::string& c) {
        return c.rfind("source_base|", 0) != 0 && c.rfind("source_items|", 0) != 0;
      });
    }
    // xinfo also lists hidden columns; "notnull" is quoted because it is an SQL keyword.
    EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('" +
                      std::string(t.name) + "') ORDER BY cid"),
              want_cols);

    std::vector<std::string> want_fks;
    for (const Fk& f : t.fks) {
      want_fks.push_back(std::string(f.from) + "|" + f.table + "|" + f.to + "|NO ACTION|CASCADE");
    }
    // On-update and on-delete actions are part of each compared row, so a key without CASCADE
    // fails.
    EXPECT_EQ(db.rows("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM "
                      "pragma_foreign_key_list('" + std::string(t.name) + "') ORDER BY id"),
              want_fks);

    std::string sql = db.one("SELECT sql FROM sqlite_master WHERE name = '" + std::string(t.name) + "'");
    // The CREATE text is printed on failure, so a mismatch shows the statement.
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, t.autoincrement) << sql;

    std::set<std::string> want_idx, got_idx;
    for (const Idx& i : t.indexes) {
      want_idx.insert(i.name + "|" + (i.unique ? "1" : "0") + "|" + i.origin + "|" + i.columns + "|" +
                      (i.where ? i.where : "-"));
    }
    // Each row reads "name|unique|origin|partial"; index names contain no "|", so the first field
    // is the name.
    for (const std::string& row : db.rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list('" +
                                          std::string(t.name) + "')")) {
      std::string name = row.substr(0, row.find('|'));
      std::string columns;
      // key = 1 keeps the indexed columns and drops the rowid column xinfo appends. Ordering by
      // seqno gives, for example, "size DESC,dir,name,modified" for objects_files_by_size.
      for (const std::string& c : db.rows("SELECT name, \"desc\" FROM pragma_index_xinfo('" + name +
                                          "') WHERE key = 1 ORDER BY seqno")) {
        if (!columns.empty()) columns += ',';
        columns += c.substr(0, c.find('|'));
        // Each row is "name|desc", so a trailing 1 marks a descending column.
        if (c.back() == '1') columns += " DESC";
      }
      std::string where = "-";
      // A partial index has its WHERE clause read from the squeezed CREATE text; 7 is the length
      // of " WHERE ".
      if (row.back() == '1') {
        std::string create = squeeze(db.one("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"));
        where = create.substr(create.find(" WHERE ") + 7);
      }
      // Drops the partial flag, since the clause itself now stands in the compared string.
      std::string fields = row.substr(0, row.rfind('|'));  // name|unique|origin
      got_idx.insert(fields + "|" + columns + "|" + where);
    }
    EXPECT_EQ(got_idx, want_idx);
  }
}

// Keeps permission plus setuid, setgid and sticky bits, so stray extra bits fail a 0600 check. A
// path that cannot be stat'ed reads 0 and fails the check rather than throwing.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Counts line feeds, so one message ending in "\n" counts 1 and an embedded raw line feed counts
// 2.
int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Opens the catalogue expecting a failure: no Db and exactly the one line.
void expect_disabled(const std::string& chain) {
  // Captured before opening so the single refusal line is caught; the comparison is exact,
  // trailing line feed included.
  testing::StderrCapture err;
  std::optional<Db> db = Db::open_shared();
  EXPECT_FALSE(db.has_value());
  EXPECT_EQ(err.text(), "shared metadata database disabled: " + chain + "\n");
}

// Starts from an empty HOME: the folder and file are both created by the opening.
TEST(CatalogueOpenTest, AFreshHomeGetsAPrivateFileAtVersionEightWithTheWholeDataModel) {
  testing::TempHome home;
  testing::StderrCapture err;
  std::optional<Db> db = Db::open_shared();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(err.text(), "");
  fs::path file = testing::catalogue_file(home);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // Exactly one writer and one reader thread, matched by thread name.
  auto names = testing::thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "wexa-db-writer"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "wexa-db-reader"), 1);

  RawDb raw(file);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "8");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  expect_data_model(raw, /*selection_last=*/false);

  // Both catalogue connections have foreign keys on: the cascades depend on it.
  auto fk = [](Conn& c) {
    // Steps the cached statement once and reads column 0; the lambda runs on whichever
    // connection's thread executes it.
    sqlite3_stmt* s = c.cached("PRAGMA foreign_keys");
    sqlite3_step(s);
    return sqlite3_column_int(s, 0);
  };
  // Checked through the writer and the reader separately, since each connection has its own
  // foreign-key setting.
  EXPECT_EQ(runtime::io(db->write(fk)), 1);
  EXPECT_EQ(runtime::io(db->read(fk)), 1);
}

// Looser modes on an existing folder (0755) and file (0644) must be tightened even though nothing
// needs creating.
TEST(CatalogueOpenTest, ModesAreSetOnEveryOpening) {
  testing::TempHome home;
  fs::path file = testing::catalogue_file(home);
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0755);
  { RawDb create(file); }
  ::chmod(file.c_str(), 0644);
  std::optional<Db> db = Db::open_shared();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

// Each Db lives in its own block and is gone before the next step. The dropped index is still
// absent after the second opening, showing a version-8 file gets no CREATE statements.
TEST(CatalogueOpenTest, AVersionEightFileIsOpenedWithoutSchemaStatements) {
  testing::TempHome home;
  fs::path file = testing::catalogue_file(home);
  { ASSERT_TRUE(Db::open_shared().has_value()); }
  { RawDb(file).exec("DROP INDEX idx_changes_at"); }
  { ASSERT_TRUE(Db::open_shared().has_value()); }
  EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_changes_at'"), "0");
}

// A file without a user_version but with a gateway_errors table shaped like the model's: its row
// must survive and the rest of the model must appear around it.
TEST(CatalogueOpenTest, AVersionZeroFileKeepsTheTablesItHas) {
  testing::TempHome home;
  fs::path file = testing::catalogue_file(home);
  {
    RawDb raw(file);
    raw.exec("CREATE TABLE gateway_errors (hour INTEGER NOT NULL, bucket TEXT NOT NULL, "
             "access_key TEXT NOT NULL, code TEXT NOT NULL, count INTEGER NOT NULL DEFAULT 0, "
             "PRIMARY KEY (hour, bucket, access_key, code));"
             "INSERT INTO gateway_errors VALUES (1, 'b', 'k', 'NoSuchKey', 3);");
  }
  ASSERT_TRUE(Db::open_shared().has_value());
  RawDb raw(file);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "8");
  EXPECT_EQ(raw.rows("SELECT * FROM gateway_errors"), std::vector<std::string>{"1|b|k|NoSuchKey|3"});
  expect_data_model(raw, /*selection_last=*/false);
}

// ---------------------------------------------------------------------------
// Older catalogues.

// Every table's rows, read through the columns the table has now.
struct Snapshot {
  // A quoted, comma-separated list such as "\"id\", \"key\"", pasted directly into a SELECT.
  std::map<std::string, std::string> columns;  // table -> its column list
  std::map<std::string, std::vector<std::string>> rows;
};

Snapshot snapshot(RawDb& raw) {
  Snapshot out;
  for (const std::string& table :
       raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    std::string cols;
    for (const std::string& c : raw.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
    }
    out.columns[table] = cols;
    // Rows come back "|"-joined, NULL as "NULL", as RawDb::rows reads them.
    out.rows[table] = raw.rows("SELECT " + cols + " FROM " + table + " ORDER BY 1, 2");
  }
  return out;
}

TEST(CatalogueUpgradeTest, EachOlderVersionReachesVersionEightWithItsRows) {
  // Each version gets a fresh HOME and fixture, so no case sees another's file.
  for (int version = 1; version <= 7; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    testing::TempHome home;
    fs::path file = testing::catalogue_file(home);
    testing::make_old_catalogue(file, version);
    Snapshot before;
    {
      RawDb raw(file);
      before = snapshot(raw);
    }
    testing::StderrCapture err;
    std::optional<Db> db = Db::open_shared();
    ASSERT_TRUE(db.has_value()) << err.text();
    EXPECT_EQ(err.text(), "");

    RawDb raw(file);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "8");
    // Fixtures below version 6 lack source_base and source_items, so the ladder appends them after
    // the other migrations columns.
    expect_data_model(raw, /*selection_last=*/version <= 5);
    // Old rows are re-read through the old column lists only, so columns the ladder added do not
    // disturb the comparison.
    for (const auto& [table, cols] : before.columns) {
      EXPECT_EQ(raw.rows("SELECT " + cols + " FROM " + table + " ORDER BY 1, 2"), before.rows[table]) << table;
    }
    // Columns the ladder added read their defaults in the old rows.
    if (version == 1) {
      // Version 1 fixtures lack the folder totals columns; each added column must read its default
      // 0.
      EXPECT_EQ(raw.rows("SELECT id, bytes, files, folders FROM dirs ORDER BY id"),
                (std::vector<std::string>{"10|0|0|0", "11|0|0|0"}));
      EXPECT_EQ(raw.one("SELECT totals_exact || '|' || totals_stamp FROM namespaces"), "0|0");
    }
    if (version == 5) {
      // Both added columns default to the empty string, so the two trailing fields are empty:
      // "s||".
      EXPECT_EQ(raw.one("SELECT source_namespace || '|' || source_base || '|' || source_items FROM migrations"),
                "s||");
    }
  }
}

// The whole upgrade is one transaction: a step that fails leaves the file
// exactly at its old version, and once the cause is gone the next opening
// upgrades it.
TEST(CatalogueUpgradeTest, AFailedUpgradeLeavesTheOldVersionAndALaterOpeningSucceeds) {
  // One broken upgrade per entry: what to break, the expected refusal chain, how to repair, and a
  // probe for rolled-back work.
  struct Case {
    int version;
    const char* arrange;  // makes a step fail
    const char* line;     // the chain after "shared metadata database disabled: "
    const char* undo;
    const char* untouched;  // a query showing that earlier steps were rolled back
    const char* untouched_value;
  };
  const Case cases[] = {
      // Step 6 fails after step 5 succeeded: step 5's columns must not stay.
      {5, "CREATE VIEW changes AS SELECT 1 AS id, 1 AS ns, 1 AS at", "views may not be indexed",
       "DROP VIEW changes",
       "SELECT count(*) FROM pragma_table_info('migrations') WHERE name = 'source_base'", "0"},
      // Step 1 fails at its second column: its first must not stay.
      {1, "ALTER TABLE dirs ADD COLUMN files INTEGER", "adding folder totals: duplicate column name: files",
       "ALTER TABLE dirs DROP COLUMN files",
       "SELECT count(*) FROM pragma_table_info('dirs') WHERE name = 'bytes'", "0"},
      // Step 3 fails: steps 1 and 2 must not stay.
      {1, "CREATE INDEX gateway_latency ON objects(name)",
       "adding gateway metrics: there is already an index named gateway_latency",
       "DROP INDEX gateway_latency",
       "SELECT count(*) FROM sqlite_master WHERE name IN ('totals_rebuild', 'objects_files_by_dir')", "0"},
  };
  // The file is broken through a raw connection before any catalogue opening sees it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::TempHome home;
    fs::path file = testing::catalogue_file(home);
    testing::make_old_catalogue(file, c.version);
    RawDb(file).exec(c.arrange);

    // The opening must fail with exactly the named step's chain and no Db.
    expect_disabled(c.line);
    {
      RawDb raw(file);
      // The version must not move, even though earlier steps ran inside the failed transaction.
      EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(c.version));
      EXPECT_EQ(raw.one(c.untouched), c.untouched_value);
      // Repairing the cause lets the next opening run the whole ladder again from the old version.
      raw.exec(c.undo);
    }
    testing::StderrCapture err;
    std::optional<Db> db = Db::open_shared();
    ASSERT_TRUE(db.has_value()) << err.text();
    RawDb raw(file);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "8");
    expect_data_model(raw, /*selection_last=*/c.version <= 5);
  }
}

// The desktop's raw connection takes the write lock with BEGIN IMMEDIATE and keeps it throughout
// the opening attempt.
TEST(CatalogueUpgradeTest, TheDesktopApplicationsWriteLockMakesTheUpgradeWaitThenFailWhole) {
  testing::TempHome home;
  fs::path file = testing::catalogue_file(home);
  testing::make_old_catalogue(file, 5);
  {
    RawDb desktop(file);
    desktop.exec("BEGIN IMMEDIATE");
    // The opening blocks for the busy timeout and then reports SQLite's lock message alone.
    expect_disabled("database is locked");  // after the 5 s busy timeout
    desktop.exec("ROLLBACK");
  }
  RawDb raw(file);
  // Nothing of the upgrade reached the file: still version 5 and no step-6 column.
  EXPECT_EQ(raw.one("PRAGMA user_version"), "5");
  EXPECT_EQ(raw.one("SELECT count(*) FROM pragma_table_info('migrations') WHERE name = 'source_base'"), "0");
  // Once the lock is released by the rollback, a plain opening completes the upgrade; raw reads
  // the result afterwards.
  ASSERT_TRUE(Db::open_shared().has_value());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "8");
}

// ---------------------------------------------------------------------------
// Refusals: no catalogue, one line.

TEST(CatalogueOpenTest, ANewerVersionIsRefusedBeforeAnySchemaChange) {
  // A version-9 file with one table of its own: its content must come through the refusal
  // untouched.
  testing::TempHome home;
  fs::path file = testing::catalogue_file(home);
  {
    RawDb raw(file);
    raw.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1); PRAGMA user_version = 9;");
  }
  expect_disabled("shared metadata schema is newer than supported");
  RawDb raw(file);
  // No catalogue table was created before the refusal: t is still the only entry.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master"), std::vector<std::string>{"t"});
  EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
  // The connection settings were applied before the version was read.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

TEST(CatalogueOpenTest, AFileThatIsNotADatabaseFailsWithTheDatabasesMessageAlone) {
  testing::TempHome home;
  fs::path file = testing::catalogue_file(home);
  // 4096 bytes that are not an SQLite header; the refusal line carries SQLite's message without
  // any added step name.
  testing::write_file(file, std::string(4096, 'x'));
  expect_disabled("file is not a database");
  auto names = testing::thread_names();
  // A failed opening must not leave the writer thread running.
  EXPECT_EQ(std::count(names.begin(), names.end(), "wexa-db-writer"), 0);
}

TEST(CatalogueOpenTest, AFolderThatCannotBeCreatedIsNamedInTheLine) {
  testing::TempHome home;
  // A regular file where the folder should be makes creating the cache folder fail.
  testing::write_file(home.path() / "Library/Caches", "a file where the folder should be");
  testing::StderrCapture err;
  EXPECT_FALSE(Db::open_shared().has_value());
  std::string line = err.text();
  std::string head = "shared metadata database disabled: creating " + home.caches().string() + ": ";
  // rfind with position 0 checks the line starts with the folder's path; the system's reason
  // follows and is not compared.
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  EXPECT_EQ(count_lines(line), 1) << line;
}

TEST(CatalogueOpenTest, AReaderThreadThatCannotStartLeavesNoThreadBehind) {
  testing::TempHome home;
  // Makes starting the reader thread fail; it is reset right after the opening so later tests
  // start threads normally.
  TEST_fail_thread.store("wexa-db-reader");
  testing::StderrCapture err;
  std::optional<Db> db = Db::open_shared();
  TEST_fail_thread.store(nullptr);
  EXPECT_FALSE(db.has_value());
  EXPECT_EQ(err.text().rfind("shared metadata database disabled: starting the database reader: ", 0), 0u)
      << err.text();
  auto names = testing::thread_names();
  // The writer, started before the reader, must be gone again once the reader fails.
  EXPECT_EQ(std::count(names.begin(), names.end(), "wexa-db-writer"), 0);
}

TEST(CatalogueOpenTest, AHomePathWithALineFeedStaysOneLine) {
  testing::TempDir dir;
  // A HOME whose path contains a raw line feed, with a file blocking the cache folder so the
  // refusal names that path.
  fs::path home = dir.path() / "odd\nhome";
  testing::write_file(home / "Library/Caches", "not a folder");
  testing::ScopedEnv env("HOME", home.string());
  testing::StderrCapture err;
  EXPECT_FALSE(Db::open_shared().has_value());
  std::string line = err.text();
  EXPECT_EQ(count_lines(line), 1) << line;
  // The line feed appears escaped as backslash-n, which keeps the refusal to one line.
  EXPECT_NE(line.find("odd\\nhome"), std::string::npos) << line;
}

}  // namespace
}  // namespace wexa::db
