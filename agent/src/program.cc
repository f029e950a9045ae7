#include "wexa/agent/program.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "wexa/agent/audit.h"
#include "wexa/agent/config.h"
#include "wexa/agent/handler.h"
#include "wexa/error.h"
#include "wexa/mcp/server.h"
#include "wexa/profile.h"
#include "wexa/runtime.h"
#include "wexa/text.h"

namespace wexa::agent {

namespace {

constexpr const char* USAGE = "usage: wexa-agent mcp --workspace <name> | wexa-agent workspaces";

// Requests still running at the end of input get this long to answer, and
// the audit rows of answered calls this long to land at the exit.
constexpr std::chrono::seconds INPUT_CLOSED_GRACE{5};

// Closing the catalogue joins its writer thread, which first runs every job
// queued: with another process holding the write lock, a busy timeout per
// row. So the process keeps a handle until it ends, and the exit waits for
// the rows by the clock instead (audit::wait_for_pending_rows). Never
// destroyed: the process ends with std::_Exit.
void keep_open_until_exit(const std::optional<Db>& db) {
  static auto* kept = new std::optional<Db>();
  *kept = db;
}

// Standard input's open file is shared with our parent, and reading a pipe
// or socket makes it non-blocking. The MCP reader puts O_NONBLOCK back when
// it stops reading; this puts it back as the process found it at the exit,
// when the reader may still be waiting (the output closed first).
class StdinBlockingMode {
 public:
  StdinBlockingMode() : flags_(::fcntl(0, F_GETFL)) {}
  ~StdinBlockingMode() {
    if (flags_ >= 0) mcp::set_non_blocking(0, (flags_ & O_NONBLOCK) != 0);
  }
  StdinBlockingMode(const StdinBlockingMode&) = delete;
  StdinBlockingMode& operator=(const StdinBlockingMode&) = delete;

 private:
  const int flags_;
};

// Runs the command line; throws the fatal error. Everything it built but
// the kept catalogue handle is released by the time the caller prints the
// error.
void start(const std::vector<std::string>& args) {
  Config config = Config::load_at(profile::state_path("agent.json"));
  for (const std::string& arg : args)
    if (!text::valid_utf8(arg)) fail(USAGE);

  if (args.size() == 1 && args[0] == "workspaces") {
    std::string out;
    for (const Workspace& w : config.workspaces)
      out += w.name + "\t" + std::to_string(w.mounts.size()) + " mounts\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0) fail("writing the workspaces: " + os_message(errno));
    return;
  }
  if (args.size() != 3 || args[0] != "mcp" || args[1] != "--workspace") fail(USAGE);

  const Workspace& workspace = config.workspace(args[2]);
  std::optional<Db> db = Db::open_shared();
  keep_open_until_exit(db);
  std::shared_ptr<vfs::Vfs> vfs;
  {
    std::vector<profile::Profile> profiles = profile::load();
    vfs = workspace.resolve(profiles, db);
  }
  Agent agent = Agent::create(workspace.name, std::move(vfs), workspace.limits, std::move(db));
  // Every answered call has handed its audit row to the writer. Whatever
  // ends the service (the end of input, a failed read, a failure of the MCP
  // layer), the rows get the grace to land; running jobs are not waited for.
  try {
    runtime::io(run(std::move(agent)));
  } catch (...) {
    audit::wait_for_pending_rows(INPUT_CLOSED_GRACE);
    throw;
  }
  audit::wait_for_pending_rows(INPUT_CLOSED_GRACE);
}

}  // namespace

awaitable<void> run(Agent agent) {
  mcp::Handler handler = mcp_handler(std::move(agent));
  mcp::RunningService service = co_await mcp::serve(std::move(handler), 0, 1, INPUT_CLOSED_GRACE);
  // Every quit reason is a normal end: the client closed its input or went
  // away. Only the layer's own failure (thrown) is an error.
  co_await service.waiting();
}

int main_entry(int argc, char** argv) {
  StdinBlockingMode stdin_mode;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    start(args);
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "wexa-agent: %s\n", e.text().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wexa-agent: %s\n", as_error(e).text().c_str());
  }
  return 1;
}

}  // namespace wexa::agent
