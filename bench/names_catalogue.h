// The names benchmarks' catalogue: 1,000,000 realistic object names in
// folders 5 to 8 levels deep, written straight into a catalogue file, and the
// 20 queries the name-search benchmarks time on it, so that every benchmark
// that searches it reports figures of the same data.
#pragma once

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wexa/db.h"
#include "wexa/error.h"
#include "wexa/runtime.h"
#include "wexa/store.h"

namespace wexa::bench {

inline constexpr std::int64_t CATALOGUE_OBJECTS = 1'000'000;

// ---------------------------------------------------------------------------
// Realistic names: camera files, documents, code, music, words in several
// scripts, mixed case, some decomposed the way macOS writes them.

inline const std::vector<std::string> TOP = {"Documents", "Photos", "Projects", "Music", "Videos",
                                      "Backups", "Shared", "Archiv", "Clients", "Research"};
inline const std::vector<std::string> FOLDERS = {
    "2019", "2020", "2021", "2022", "2023", "2024", "Q1", "Q2", "Q3", "Q4", "January", "March", "July",
    "November", "Team", "Drafts", "Final", "Old", "RAW", "Export", "src", "assets", "build", "docs", "Zürich",
    "München", "São Paulo", "Москва", "東京", "Αθήνα", "Reports", "Invoices", "Meetings", "Client A",
    "Client B", "backup-01", "backup-02", "Holiday", "Wedding", "Scans", "Contracts", "HR", "Marketing",
    "Design", "lib", "test", "tmp", "Personal", "Kunden", "Übersichten"};
inline const std::vector<std::string> WORDS = {
    "report", "Quarterly", "budget", "invoice", "meeting", "notes", "summary", "draft", "final", "review",
    "presentation", "contract", "agenda", "minutes", "plan", "proposal", "analysis", "design", "memo",
    "overview", "Project", "roadmap", "release", "backup", "export", "statement", "receipt", "letter",
    "annual", "monthly", "sales", "team", "client", "product", "launch", "schedule", "inventory"};
inline const std::vector<std::string> UNICODE_WORDS = {
    "Übersicht", "café", "résumé", "naïve", "Zürich", "straße", "İstanbul", "Ελληνικά", "σημειώσεις",
    "ΣΗΜΕΙΩΣΕΙΣ", "日本語", "ファイル", "報告書", "Москва", "отчёт", "ОТЧЁТ", "São", "Ångström", "Kraków",
    "Düsseldorf", "smörgåsbord", "façade", "piñata", "Crème brûlée"};
inline const std::vector<std::string> DOC_EXT = {".pdf", ".docx", ".xlsx", ".pptx", ".txt", ".md", ".odt", ".csv", ".PDF"};
inline const std::vector<std::string> CODE = {"main.rs", "index.js", "README.md", "package.json", "Cargo.toml",
                                       "build.gradle", "Makefile", "setup.py", "app.tsx", "styles.css",
                                       "LICENSE", ".gitignore", "config.yaml", "Dockerfile"};

inline unsigned roll(std::mt19937& rng, unsigned n) { return static_cast<unsigned>(rng() % n); }

inline std::string pick(std::mt19937& rng, const std::vector<std::string>& from) { return from[rng() % from.size()]; }

// One draw picks the casing. A 0 upper-cases every byte, and a 1 upper-cases only the first byte.
// A 2 to 4 leaves the string as given, so three names in five keep their list spelling.
inline std::string cased(std::mt19937& rng, std::string s) {
  switch (rng() % 5) {
    case 0:
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    case 1:
      if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
      break;
    default:
      break;
  }
  return s;
}

// Latin letters with acute or diaeresis, decomposed as macOS stores them.
inline std::string decomposed(std::string s) {
  // Each pair maps a precomposed letter to its base letter followed by a combining acute or
  // diaeresis mark.
  const std::pair<std::string, std::string> map[] = {{"é", "e\xCC\x81"}, {"ü", "u\xCC\x88"}, {"Ü", "U\xCC\x88"},
                                                     {"ö", "o\xCC\x88"}, {"ä", "a\xCC\x88"}, {"ï", "i\xCC\x88"}};
  for (const auto& [from, to] : map) {
    // The next search resumes just past the inserted replacement. For "café" the match is at byte
    // 3, so the next find starts at 3 + 3 = 6 and never rescans the new text.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// One draw of ten picks the kind of name. 0–1 give a camera IMG file, 2 a DSC file, 3 a numbered
// track, 4 code, and 5 a name in another script. 6–9, four in ten, give word-built document names.
inline std::string file_name(std::mt19937& rng) {
  char buf[96];
  switch (rng() % 10) {
    case 0:
    case 1:
      // This yields names like "IMG_20190312_004217.JPG". roll(rng, 3) is nonzero two times in
      // three, so JPG is twice as common as HEIC.
      std::snprintf(buf, sizeof buf, "IMG_%04u%02u%02u_%06u.%s", 2015 + roll(rng, 10), 1 + roll(rng, 12),
                    1 + roll(rng, 28), roll(rng, 1000000), roll(rng, 3) ? "JPG" : "HEIC");
      return buf;
    case 2:
      std::snprintf(buf, sizeof buf, "DSC%05u.jpg", roll(rng, 100000));
      return buf;
    case 3: {
      std::snprintf(buf, sizeof buf, "%02u - ", 1 + roll(rng, 20));
      return buf + cased(rng, pick(rng, WORDS)) + " " + cased(rng, pick(rng, WORDS)) + ".mp3";
    }
    case 4:
      // These fixed names repeat often within a folder. A repeat the insert ignores is not
      // counted, so the build keeps drawing until the full total is stored.
      if (rng() % 2) return pick(rng, CODE);
      return pick(rng, WORDS) + "_" + std::to_string(rng() % 500) + (rng() % 2 ? ".py" : ".ts");
    case 5: {
      std::string s = cased(rng, pick(rng, UNICODE_WORDS)) + " " + cased(rng, pick(rng, WORDS)) + " " +
                      std::to_string(2015 + rng() % 10) + pick(rng, DOC_EXT);
      // Only one such name in four is decomposed, and only one holding a mapped letter changes.
      return rng() % 4 == 0 ? decomposed(s) : s;
    }
    default: {
      std::string s = cased(rng, pick(rng, WORDS));
      // Adds zero to two more words, each joined by a space or a hyphen, giving for example
      // "budget-Notes 2019 v3.pdf".
      for (std::size_t n = rng() % 3; n > 0; --n) s += (rng() % 2 ? " " : "-") + cased(rng, pick(rng, WORDS));
      if (rng() % 3 == 0) s += " " + std::to_string(2015 + rng() % 10);
      if (rng() % 5 == 0) s += rng() % 2 ? " (final)" : " v" + std::to_string(1 + rng() % 5);
      return s + pick(rng, DOC_EXT);
    }
  }
}

// Inserts CATALOGUE_OBJECTS object rows (files and folder rows) in folders 5 to 8 levels
// deep, with their dirs rows, in one transaction. Returns every stored name.
inline std::vector<std::string> build_catalogue(const Db& db, const std::string& ns_key, std::int64_t& ns_out) {
  // The whole build runs in one db.write call that runtime::io waits for. ns_out is set before any
  // row is written.
  return runtime::io(db.write([&ns_out, ns_key](db::Conn& c) {
    // The fixed seed makes every run build the same names, so benchmarks sharing this catalogue
    // report comparable figures.
    std::mt19937 rng(20240601);
    std::vector<std::string> names;
    names.reserve(CATALOGUE_OBJECTS);
    std::int64_t ns = store::namespace_id(c, ns_key);
    ns_out = ns;
    // The explicit BEGIN and the COMMIT below put every insert in one transaction.
    c.exec("BEGIN");
    // Both statements are bound, stepped and reset once per row.
    sqlite3_stmt* dir = c.cached("INSERT INTO dirs (ns, path, last_used) VALUES (?1, ?2, 0)");
    sqlite3_stmt* obj = c.cached(
        "INSERT OR IGNORE INTO objects (dir, name, is_dir, size, modified) VALUES (?1, ?2, ?3, ?4, ?5)");
    // Maps each folder path to its dirs rowid, so ensure inserts each path only once.
    std::map<std::string, std::int64_t> dirs;
    // Folders get size 0 and files a size below 10,000,000. Modified times fall in [1,600,000,000,
    // 1,700,000,000). SQLITE_TRANSIENT makes SQLite copy the text, since `name` may be a
    // temporary.
    auto insert_object = [&](std::int64_t in, const std::string& name, bool is_dir) {
      sqlite3_bind_int64(obj, 1, in);
      sqlite3_bind_text(obj, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(obj, 3, is_dir ? 1 : 0);
      sqlite3_bind_int64(obj, 4, is_dir ? 0 : static_cast<std::int64_t>(rng() % 10'000'000));
      sqlite3_bind_int64(obj, 5, 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000'000));
      if (sqlite3_step(obj) != SQLITE_DONE) throw Error("insert failed");
      sqlite3_reset(obj);
      // sqlite3_changes is 1 only when the row went in; an ignored duplicate leaves it 0. So
      // `names` holds exactly the stored rows, and its size drives both loops.
      if (sqlite3_changes(c.raw()) == 1) names.push_back(name);
    };
    // The dirs row of `path`, made with its ancestors and their folder rows.
    std::function<std::int64_t(const std::string&)> ensure = [&](const std::string& path) -> std::int64_t {
      auto it = dirs.find(path);
      if (it != dirs.end()) return it->second;
      std::int64_t parent = -1;
      std::string name;
      if (!path.empty()) {
        // Searching from size - 2 skips the trailing slash. Paths always end in '/', and the root
        // is "". For "Photos/RAW/" the cut is at 6, giving up "Photos/" and name "RAW". For
        // "Photos/" no slash is found, so up is "".
        std::size_t cut = path.rfind('/', path.size() - 2);
        std::string up = cut == std::string::npos ? "" : path.substr(0, cut + 1);
        name = path.substr(up.size(), path.size() - up.size() - 1);
        // The parent is made first, so its rowid exists before this folder's object row refers to
        // it. Recursion is at most nine calls deep.
        parent = ensure(up);
      }
      sqlite3_bind_int64(dir, 1, ns);
      sqlite3_bind_text(dir, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(dir) != SQLITE_DONE) throw Error("dir insert failed");
      sqlite3_reset(dir);
      // The rowid is read before insert_object runs another insert, which would replace the last
      // rowid.
      std::int64_t id = sqlite3_last_insert_rowid(c.raw());
      dirs.emplace(path, id);
      // The root has no parent, so it gets no folder row. Past the total a dirs row is still made,
      // but its folder row is skipped.
      if (parent >= 0 && static_cast<std::int64_t>(names.size()) < CATALOGUE_OBJECTS) insert_object(parent, name, true);
      return id;
    };
    while (static_cast<std::int64_t>(names.size()) < CATALOGUE_OBJECTS) {
      std::string path = pick(rng, TOP) + "/";
      // depth 5–8 runs depth − 1 times, adding 4 to 7 segments after the top folder. Paths are
      // therefore 5 to 8 levels deep.
      for (int depth = 5 + static_cast<int>(rng() % 4); depth > 1; --depth) {
        // One segment in three gets a number 0–39, as in "Q3 17", which spreads names over many
        // more distinct folders.
        path += rng() % 3 == 0 ? pick(rng, FOLDERS) + " " + std::to_string(rng() % 40) : pick(rng, FOLDERS);
        path += "/";
      }
      // A drawn path may already exist; then its dirs row is reused and more files join it.
      std::int64_t leaf = ensure(path);
      // Each pass adds 5 to 60 files, stopping at the total.
      for (int n = 5 + static_cast<int>(rng() % 56); n > 0 && static_cast<std::int64_t>(names.size()) < CATALOGUE_OBJECTS; --n) {
        insert_object(leaf, file_name(rng), false);
      }
    }
    c.exec("COMMIT");
    return names;
  }));
}

// The benchmark queries: common, rare, other scripts, upper case and
// decomposed input.
inline const std::vector<std::string> NAME_QUERIES = {
    // common: most names, or a large share of them
    "e", ".", "a", "jpg", "img_20", "report", "20", "final",
    // rare, or none at all
    "xyzzy", "q3 2021", "smörgåsbord", "brûlée",
    // other scripts
    "σημειώσεις", "日本語", "отчёт",
    // upper case and decomposed input
    "REPORT", "IMG_2019", "ÜBERSICHT", "Zu\xCC\x88rich", "ΣΗΜΕΙΩΣΕΙΣ"};

}  // namespace wexa::bench
