// Agents started together open the shared catalogue at the same moment, each
// in a process of its own, maybe while the desktop application creates the
// file. None may give the catalogue up, unless its schema is newer.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_support.h"

namespace wexa::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawDb;

struct Outcome {
  int status = -1;  // as waitpid reports it
  std::string out;
  std::string err;
};

// `n` processes of catalogue_open_helper under the current HOME. Each waits
// for the end of the same pipe, so closing its writing end lets all go at once.
class Openers {
 public:
  Openers(int n, const fs::path& logs) : logs_(logs) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    gate_ = gate[1];
    const std::string helper = testing::helper_binary("catalogue_open_helper").string();
    auto start = [&](int i) {
      const std::string out = (logs_ / ("out" + std::to_string(i))).string();
      const std::string err = (logs_ / ("err" + std::to_string(i))).string();
      int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out_fd < 0) throw std::runtime_error("cannot create " + out);
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{out_fd};
      return testing::start_child({helper}, {}, out_fd, err.c_str(), gate[0]);
    };
    try {
      for (int i = 0; i < n; ++i) pids_.push_back(start(i));
    } catch (...) {
      ::close(gate[0]);
      release();
      wait();
      throw;
    }
    ::close(gate[0]);
  }
  ~Openers() {
    release();
    wait();
  }
  Openers(const Openers&) = delete;
  Openers& operator=(const Openers&) = delete;

  void release() {
    if (gate_ >= 0) ::close(std::exchange(gate_, -1));
  }

  // Waits for every process and collects what each wrote.
  std::vector<Outcome> wait() {
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      Outcome o;
      while (::waitpid(pids_[i], &o.status, 0) < 0 && errno == EINTR) {
      }
      o.out = testing::read_file(logs_ / ("out" + std::to_string(i)));
      o.err = testing::read_file(logs_ / ("err" + std::to_string(i)));
      outcomes.push_back(std::move(o));
    }
    pids_.clear();
    return outcomes;
  }

 private:
  fs::path logs_;
  int gate_ = -1;  // writing end of the pipe the processes wait on
  std::vector<pid_t> pids_;
};

std::vector<std::string> tables(RawDb& raw) {
  return raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

TEST(CatalogueOpenRaceTest, AgentsStartedTogetherKeepTheCatalogueUnlessItIsNewer) {
  const std::string refusal = "shared metadata database disabled: shared metadata schema is newer than supported\n";
  struct Case {
    const char* name;
    int old_version;             // 0: there is no file yet
    const char* desktop_journal;  // null: no desktop application; else the journal mode in
                                  // which it creates a version-9 catalogue while the agents start
    const char* out;
    std::string err;
    const char* version;  // the file's version afterwards
    int agents;
    int rounds;  // enough for the race to show in nearly every run
  };
  const Case cases[] = {
      {"a new file", 0, nullptr, "opened\n", "", "8", 16, 20},
      {"a version-5 file", 5, nullptr, "opened\n", "", "8", 8, 10},
      {"a newer file being created in WAL mode", 0, "wal", "disabled\n", refusal, "9", 8, 5},
      {"a newer file being created with a rollback journal", 0, "delete", "disabled\n", refusal, "9", 8, 5},
  };
  auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
  // One failed round of a case tells its story; the next case goes on.
  for (const Case& c : cases) {
    const int failures_before = failures();
    for (int round = 0; round < c.rounds && failures() == failures_before; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      testing::TempHome home;
      testing::TempDir logs;
      const fs::path file = testing::catalogue_file(home);
      fs::create_directories(file.parent_path());
      if (c.old_version != 0) {
        testing::make_old_catalogue(file, c.old_version);
      }

      // The desktop application holds its write lock from before the agents
      // start until a moment after: they find the file without a version.
      std::optional<RawDb> desktop;
      if (c.desktop_journal) {
        desktop.emplace(file);
        desktop->exec(std::string("PRAGMA journal_mode = ") + c.desktop_journal);
        desktop->exec("BEGIN IMMEDIATE; CREATE TABLE desktop (v INTEGER); INSERT INTO desktop VALUES (1); "
                      "PRAGMA user_version = 9;");
      }
      Openers openers(c.agents, logs.path());
      openers.release();
      if (desktop) {
        std::this_thread::sleep_for(300ms);
        desktop->exec("COMMIT");
        desktop.reset();
      }
      // Each agent's exit status, answer and standard error.
      std::vector<std::string> got;
      for (const Outcome& o : openers.wait()) {
        std::string exit = WIFEXITED(o.status) ? std::to_string(WEXITSTATUS(o.status)) : "signal";
        got.push_back("exit " + exit + ", " + o.out + o.err);
      }
      EXPECT_EQ(got, std::vector<std::string>(c.agents, std::string("exit 0, ") + c.out + c.err));

      RawDb raw(file);
      EXPECT_EQ(raw.one("PRAGMA user_version"), c.version);
      if (c.desktop_journal) {
        // The agents' schema never lands on the newer one.
        EXPECT_EQ(tables(raw), std::vector<std::string>{"desktop"});
        EXPECT_EQ(raw.one("SELECT count(*) FROM desktop"), "1");
      } else {
        EXPECT_EQ(tables(raw).size(), 14u);
        EXPECT_EQ(raw.one("SELECT count(*) FROM pragma_table_info('migrations') WHERE name = 'source_base'"), "1");
      }
      if (c.old_version != 0) {
        EXPECT_EQ(raw.one("SELECT count(*) FROM namespaces"), "1");  // the old rows stay
      }
    }
  }
}

}  // namespace
}  // namespace wexa::db
