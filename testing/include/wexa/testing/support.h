// Test support shared by every test binary: temporary folders and homes,
// environment overrides, child processes, thread names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wexa::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME pointed at a fresh temporary folder for the scope.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path app_support() const { return path() / "Library/Application Support/jorvo"; }
  std::filesystem::path caches() const { return path() / "Library/Caches/jorvo"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `argv` to completion with the extra environment `env` (added to ours),
// feeding `input` on standard input.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& input = "");

// Whether an executable `program` is in one of the folders of PATH.
bool on_path(const std::string& program);

// Starts `argv` (looked up on PATH) as a server child that dies with this
// process, even when this one crashes. Its standard input is `in_fd`
// (/dev/null when -1), its standard output goes to `out_fd` (/dev/null when
// -1) and its standard error to the file `err_path` (inherited when null).
// `env` entries ("NAME=value") replace or add to this process's environment.
// Everything is prepared before the fork: the child of a threaded process may
// only make plain system calls.
pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int out_fd, const char* err_path, int in_fd = -1);

// The first line a child writes to `fd`, or what it wrote before it exited or
// the deadline passed (then without a line feed).
std::string read_first_line(int fd, std::chrono::steady_clock::time_point deadline);

// Stops the child `pid` (SIGTERM, then SIGKILL after two seconds), reaps it
// and sets `pid` to -1. Does nothing for a pid of -1.
void stop_child(pid_t& pid);

// The path of a helper program built next to the test binaries.
std::filesystem::path helper_binary(const std::string& name);

// The names (comm) of all threads of this process.
std::vector<std::string> thread_names();

// Polls `done` until it holds or `limit` has passed; returns its last answer.
// The limit only stops a stuck test: it is far beyond what a loaded machine needs.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Captures what this process writes to standard error (fd 2) during its scope.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string text();

 private:
  int saved_ = -1;
  TempDir dir_;
  std::filesystem::path file_;
};

}  // namespace wexa::testing
