/*
 * Implements the shared test helpers: scoped temporary folders, HOME and other environment
 * overrides, two ways to run child programs, and small polling, file and /proc utilities.
 * start_child forks a long-lived server child that is sent SIGTERM when the thread that created it
 * ends, and stop_child ends such children. run_process spawns a short-lived program over pipes and
 * collects its output and exit status. TempDir and ScopedEnv undo their effects in their
 * destructors, and TempHome and StderrCapture build on them, so those objects' lifetimes define
 * what a test sees.
 */
#include "wexa/testing/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The POSIX process environment, read when building each child's environment.
extern char** environ;

namespace wexa::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces XXXXXX in place and creates the folder with mode 0700, so the template string
  // becomes the real path.
  std::string tmpl = (fs::temp_directory_path() / "wexa-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner rights to each directory lets remove_all delete the entries inside it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which can invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// dir_ is declared before env_, so the folder exists before HOME points at it, and HOME is
// restored before the folder is removed.
TempHome::TempHome() : env_("HOME", dir_.path().string()) {}

namespace {

// Reads until end of file or an error other than EINTR, and retries interrupted reads.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

}  // namespace

pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int out_fd, const char* err_path, int in_fd) {
  // Every argument and environment array is built before the fork, so the child only follows
  // pointers into existing strings and never allocates.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // Keeps the '=' in the name, so "PATH=/bin" gives "PATH=" and cannot match "PATHX=...".
  auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // Inherited entries whose name appears in env are dropped, and the env lines are appended
    // after, so they replace rather than duplicate.
    for (const std::string& kv : env) replaced |= name_of(*e) == name_of(kv);
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The error file is truncated on each start and created with mode 0600.
  int err = err_path ? open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  if (null < 0 || (err_path && err < 0)) {
    if (null >= 0) close(null);
    throw std::runtime_error("cannot open the output files of " + argv.at(0));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel sends SIGTERM when the thread that forked exits, which is why the server must be
    // created on a long-lived thread.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no signal would ever come, so the child exits
    // here.
    if (getppid() != parent) _exit(1);  // the parent is already gone
    dup2(in_fd >= 0 ? in_fd : null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    if (err >= 0) dup2(err, 2);
    // dup2 leaves fds 0 to 2 open across exec, while the O_CLOEXEC copies close. execvpe searches
    // PATH, and 127 marks a failed exec.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(null);
  if (err >= 0) close(err);
  // Both file descriptors are already closed when a failed fork throws.
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

std::string read_first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  // Can return bytes past the first line feed when one read brings them in together.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits only for the time left until the deadline; an interrupted poll or read is retried.
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout, a poll error or end of file returns whatever has been read so far, without a line
    // feed.
    if (ready <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // Merged through a map, so env values override inherited ones and the child's environment comes
  // out sorted by name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because posix_spawnp takes non-const char pointers.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends at once, so the drains below see end of file when the
  // child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Input is written on its own thread while output is read, so a child that fills its output pipe
  // before reading stdin cannot deadlock. Closing fd gives the child end of file.
  std::thread feeder([fd = in_pipe[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  ProcessResult result;
  // stderr is drained in parallel with stdout, so neither pipe fills up and blocks the child.
  std::thread err_reader([&] { result.err = drain(err_pipe[0]); });
  result.out = drain(out_pipe[0]);
  err_reader.join();
  feeder.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_code stays -1 and signal is set when the child was killed by a signal.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // Using <= also checks the entry after the last ':'; empty entries are skipped.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void stop_child(pid_t& pid) {
  // Skipping pids of 0 and below matters because kill(0, ...) and kill(-1, ...) would signal whole
  // groups of processes.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 100 polls of 20 ms give the child two seconds to exit after SIGTERM before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Looks next to the running test binary first, then searches WEXA_BINARY_DIR recursively, where
// the first regular file with a matching name wins.
fs::path helper_binary(const std::string& name) {
  const char* dir = std::getenv("WEXA_BINARY_DIR");
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  if (fs::exists(self / name)) return self / name;
  if (dir) {
    for (auto& p : fs::recursive_directory_iterator(dir)) {
      if (p.path().filename() == name && p.is_regular_file()) return p.path();
    }
  }
  throw std::runtime_error("helper program " + name + " is not built");
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Polls every 2 ms; after the deadline done is asked once more, so a condition that became true
  // right at the end still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one thread, and getline drops the line feed after its
  // name. The order is whatever the directory iteration yields.
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

void write_file(const fs::path& path, const std::string& text) {
  // Only a path with a parent gets folders created; a bare file name is written in the current
  // folder.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

StderrCapture::StderrCapture() : file_(dir_.path() / "stderr.txt") {
  // Flushing first sends text already buffered in stdio to the real stderr, not into the capture
  // file.
  std::fflush(stderr);
  // A duplicate of the original fd 2, restored by the destructor.
  saved_ = dup(2);
  // O_APPEND keeps every write at the end of the file, whatever the file offset.
  int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushes pending stdio text into the capture file before fd 2 is pointed back at the original
  // stream.
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
}

std::string StderrCapture::text() {
  // The flush makes buffered stdio text visible; the whole file is read again on each call.
  std::fflush(stderr);
  return read_file(file_);
}

}  // namespace wexa::testing
