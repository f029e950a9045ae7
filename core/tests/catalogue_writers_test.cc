// The catalogue shared with other writers of the same file (the desktop
// application, other agents), and the index state the write hooks leave.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_support.h"
#include "wexa/format.h"
#include "wexa/store.h"
#include "wexa/write_hook.h"

namespace wexa::store {
namespace {

using namespace std::chrono_literals;

const std::string NS_KEY = "https://s3.example.com\nus-east-1\nshared\n";

// Another process's connection to the catalogue file that commits short
// transactions in a loop until stopped.
class OtherWriter {
 public:
  explicit OtherWriter(std::filesystem::path file) : raw_(file), thread_([this] { loop(); }) {}
  ~OtherWriter() { stop(); }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int committed() const { return committed_; }
  const std::string& failure() const { return failure_; }
  int rows() { return std::stoi(raw_.one("SELECT count(*) FROM gateway_errors WHERE code = '" + code() + "'")); }

 private:
  std::string code() const { return "w" + std::to_string(reinterpret_cast<std::uintptr_t>(this)); }
  void loop() {
    try {
      for (int i = 0; !stop_; ++i) {
        raw_.exec("INSERT INTO gateway_errors (hour, bucket, access_key, code) VALUES (" + std::to_string(i) +
                  ", 'b', 'k', '" + code() + "')");
        ++committed_;
        std::this_thread::sleep_for(1ms);  // leaves the others a chance at the lock
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  testing::RawDb raw_;
  std::atomic<bool> stop_{false};
  int committed_ = 0;    // read after stop()
  std::string failure_;  // read after stop()
  std::thread thread_;
};

class SharedFileTest : public testing::CatalogueTest {
 protected:
  std::int64_t ns() {
    return write([](db::Conn& c) { return namespace_id(c, NS_KEY); });
  }
  std::string indexed_at(std::int64_t n) {
    return raw_.one("SELECT indexed_at FROM namespaces WHERE id = " + std::to_string(n));
  }
};

storage::Entry file_entry(const std::string& path, std::uint64_t size) {
  storage::Entry e;
  e.path = SharedStr(path);
  e.name = SharedStr(std::string(storage::last_segment(path)));
  e.size = size;
  return e;
}

// Every write job of the writer thread reads before it writes. While another
// connection holds the write lock, as an index run of the desktop application
// does, each must wait for the lock under the busy timeout, not fail at once;
// meanwhile two more connections keep committing.
TEST_F(SharedFileTest, WritesWaitForOtherWritersAndLoseNothing) {
  const std::int64_t n = ns();
  const int rounds = 8;
  testing::StderrCapture err;
  std::vector<std::string> failures;
  {
    testing::RawDb holder(testing::catalogue_file(home_));
    std::vector<std::unique_ptr<OtherWriter>> others;
    others.push_back(std::make_unique<OtherWriter>(testing::catalogue_file(home_)));
    others.push_back(std::make_unique<OtherWriter>(testing::catalogue_file(home_)));

    struct Step {
      const char* name;
      std::function<void(int)> run;
    };
    const Step steps[] = {
        {"record_files", [&](int i) {
           write([n, i](db::Conn& c) {
             record_files(c, n, {WrittenFile{"r/f" + std::to_string(i), 10, 1000}}, 1000);
           });
         }},
        {"record_folder", [&](int i) {
           write([n, i](db::Conn& c) { record_folder(c, n, "d/" + std::to_string(i) + "/", 1000); });
         }},
        {"save_listing", [&](int i) {
           std::vector<storage::Entry> entries;
           for (int k = 0; k <= i; ++k) entries.push_back(file_entry("s/" + std::to_string(k), 1));
           write([n, entries](db::Conn& c) { save_listing(c, n, "s/", entries, 1000); });
         }},
        {"delete_entries", [&](int i) {
           write([n, i](db::Conn& c) {
             record_files(c, n, {WrittenFile{"x/g" + std::to_string(i), 5, 1000}}, 1000);
             delete_entries(c, n, {DeletedEntry{"x/g" + std::to_string(i), false}});
           });
         }},
        {"hook record_object", [&](int i) {
           runtime::io(write_hook::record_object(db(), NS_KEY, "h/f" + std::to_string(i), 3));
         }},
        {"hook delete_objects", [&](int i) {
           runtime::io(write_hook::record_object(db(), NS_KEY, "h/gone" + std::to_string(i), 3));
           runtime::io(write_hook::delete_objects(db(), NS_KEY, {DeletedEntry{"h/gone" + std::to_string(i), false}}));
         }},
    };
    for (int i = 0; i < rounds; ++i) {
      for (const Step& s : steps) {
        // The step starts while the lock is held and ends after its release;
        // the hold is far below the busy timeout.
        holder.exec("BEGIN IMMEDIATE");
        holder.exec("INSERT INTO gateway_errors (hour, bucket, access_key, code) VALUES (" + std::to_string(i) +
                    ", 'b', 'k', '" + s.name + "')");
        std::thread step([&] {
          try {
            s.run(i);
          } catch (const Error& e) {
            failures.push_back(std::string(s.name) + " " + std::to_string(i) + ": " + e.text());
          }
        });
        std::this_thread::sleep_for(30ms);
        holder.exec("COMMIT");
        step.join();
      }
    }
    EXPECT_EQ(holder.one("SELECT count(*) FROM gateway_errors WHERE access_key = 'k' AND code NOT LIKE 'w%'"),
              std::to_string(rounds * std::size(steps)));
    for (auto& o : others) {
      o->stop();
      EXPECT_EQ(o->failure(), "");
      EXPECT_GT(o->committed(), 0);
      EXPECT_EQ(o->rows(), o->committed());
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(err.text(), "");  // no hook had to report a failed update

  auto count = [&](const std::string& folder, const std::string& is_dir) {
    return raw_.one("SELECT count(*) FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = " + std::to_string(n) +
                    " AND d.path = '" + folder + "' AND o.is_dir = " + is_dir);
  };
  const std::string all = std::to_string(rounds);
  EXPECT_EQ(count("r/", "0"), all);
  EXPECT_EQ(count("d/", "1"), all);
  EXPECT_EQ(count("s/", "0"), all);
  EXPECT_EQ(count("x/", "0"), "0");
  EXPECT_EQ(count("h/", "0"), all);
  EXPECT_EQ(raw_.one("SELECT count(*) FROM changes WHERE kind = 'write'"), std::to_string(2 * rounds));
  EXPECT_EQ(raw_.one("SELECT count(*) FROM changes WHERE kind = 'delete'"), all);
  EXPECT_EQ(raw_.one("SELECT bytes || '|' || files FROM dirs WHERE path = '' AND ns = " + std::to_string(n)),
            std::to_string(rounds * (10 + 1 + 3)) + "|" + std::to_string(3 * rounds));
  EXPECT_EQ(indexed_at(n), "NULL");  // nothing was marked for re-indexing
}

// A namespace that nothing indexed stays without an index time when it is
// marked stale: only a recorded index can age.
TEST_F(SharedFileTest, MarkingStaleNeverInventsAnIndex) {
  const std::int64_t n = ns();
  write([n](db::Conn& c) { mark_index_stale(c, n, 100000); });
  EXPECT_EQ(indexed_at(n), "NULL");

  testing::StderrCapture err;
  runtime::io(write_hook::mark_stale(db(), NS_KEY));
  EXPECT_EQ(indexed_at(n), "NULL");
  const std::int64_t before = format::unix_now();
  raw_.exec("UPDATE namespaces SET indexed_at = " + std::to_string(before - 10) + " WHERE id = " + std::to_string(n));
  runtime::io(write_hook::mark_stale(db(), NS_KEY));
  const std::int64_t after = format::unix_now();
  std::int64_t marked = std::stoll(indexed_at(n));  // a recent index is aged to six hours
  EXPECT_GE(marked, before - 21600);
  EXPECT_LE(marked, after - 21600);
}

}  // namespace
}  // namespace wexa::store
