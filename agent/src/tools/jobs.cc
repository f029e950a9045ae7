/*
 * Runs the path-changing tools (rm and relocation) as background jobs and answers the job tool's
 * status and cancel calls. run checks the session's job cap, takes a backend permit and
 * dispatches. remove or relocate validates the request and builds a vfs::Job. start then registers
 * a JobState in session_jobs and spawns wait_for, which awaits the job, writes the audit row,
 * stores the outcome and only then frees the permit. Meanwhile wait_inline polls that outcome
 * under outcome_mu for up to INLINE_WAIT and returns whatever JobState::output shows by then.
 */
#include "wexa/agent/tools/jobs.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa/agent/audit.h"
#include "wexa/runtime.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent {

namespace {

// Running maps to "running", or to "cancelling" once a cancel was requested; Succeeded maps to
// "completed"; a ToolError maps to "cancelled" only when its "code" member is the string
// "Cancelled", and to "failed" otherwise.
std::string_view status_of(const JobState::Outcome& outcome, bool cancelled) {
  if (std::holds_alternative<JobState::Running>(outcome)) return cancelled ? "cancelling" : "running";
  if (std::holds_alternative<JobState::Succeeded>(outcome)) return "completed";
  const nlohmann::json& error = std::get<ToolError>(outcome).json();
  auto code = error.find("code");
  if (code != error.end() && code->is_string() && *code == "Cancelled") return "cancelled";
  return "failed";
}

}  // namespace

// Status, error and partial_work all come from one outcome read under outcome_mu, so they cannot
// disagree; done and total are separate atomic loads and may lag each other.
tools::Output JobState::output(const std::string& id) const {
  std::lock_guard lock(outcome_mu);
  std::string_view status = status_of(outcome, progress->cancelled());
  nlohmann::json data = nlohmann::json::object();
  data["id"] = id;
  data["count"] = count;
  data["status"] = status;
  data["done"] = progress->done.load(std::memory_order_acquire);
  data["total"] = progress->total.load(std::memory_order_acquire);
  const ToolError* error = std::get_if<ToolError>(&outcome);
  data["error"] = error ? error->json() : nlohmann::json(nullptr);
  // Only a cancelled job points at leftovers, naming the path given at start or a generic phrase
  // when none was given.
  if (status == "cancelled") {
    data["partial_work"] = "Partial work remains; inspect " +
                           requested_path.value_or("the requested deletion path") +
                           " and trash receipts";
  } else {
    data["partial_work"] = nullptr;
  }
  data["trash"] = progress->trash_receipts();
  return tools::Output::json(std::move(data));
}

}  // namespace wexa::agent

namespace wexa::agent::tools::jobs {

namespace {

using namespace std::chrono_literals;

// A dry run lists at most this many paths: with 250 objects, paths holds the first 200 and cut is
// true.
constexpr std::size_t PREVIEW_PATHS = 200;
// A call returns after about this long even if the job is still running; the job keeps going and
// is read later through the job tool.
constexpr auto INLINE_WAIT = 10s;
constexpr auto POLL = 10ms;

ToolError error(std::string code, std::string message) {
  return ToolError::create(std::move(code), std::move(message));
}

// The audit paths of the call's path, from and to.
std::vector<std::string> call_paths(const Args& args) {
  // Only the arguments actually given are put in the object, so audit::paths sees just those keys.
  nlohmann::json arguments = nlohmann::json::object();
  if (args.path) arguments["path"] = *args.path;
  if (args.from) arguments["from"] = *args.from;
  if (args.to) arguments["to"] = *args.to;
  return audit::paths(arguments);
}

// A missing argument names itself, e.g. "missing from"; a parse failure is converted by
// mapped_call.
vfs::VPath parse(const std::optional<std::string>& text, std::string_view name) {
  if (!text) throw error("InvalidArgument", "missing " + std::string(name));
  return mapped_call([&] { return vfs::VPath::parse(*text); });
}

// Awaits the job, audits it and stores its outcome. Owns the backend permit
// until the job has ended.
awaitable<void> wait_for(std::shared_ptr<State> state, std::shared_ptr<JobState> job_state,
                         vfs::Job job, std::string label, std::vector<std::string> paths,
                         Semaphore::Permit permit) {
  std::optional<ToolError> failure;
  try {
    co_await vfs::Job::wait(std::move(job));
  } catch (const std::exception& e) {
    // Redacted here, once, so the stored error can be rethrown to callers as is.
    failure = ToolError::from(e).redact(*state->vfs);
  }
  {
    // Lock order: the client, then the receipts (inside trash_receipts); the
    // outcome only after both are released.
    std::lock_guard client_lock(state->client_mu);
    AuditRow row;
    row.workspace = state->workspace_name;
    row.client_name = state->client.name;
    row.client_version = state->client.version;
    row.tool = std::move(label);
    row.paths = std::move(paths);
    if (failure) {
      const nlohmann::json& object = failure->json();
      auto code = object.find("code");
      // An error without a string code is audited as "BackendError".
      row.result = code != object.end() && code->is_string() ? code->get<std::string>()
                                                             : std::string("BackendError");
    } else {
      row.result = "Ok";
    }
    row.trash = job_state->progress->trash_receipts();
    // Jobs started with count 0 (relocations) record their progress done counter as bytes; rm jobs
    // record 0.
    row.bytes =
        job_state->count == 0 ? job_state->progress->done.load(std::memory_order_acquire) : 0;
    audit::record(state->db, std::move(row));
  }
  {
    // The outcome is set only after audit::record has returned, so a poller that sees a final
    // outcome sees an already audited job.
    std::lock_guard lock(job_state->outcome_mu);
    if (failure) {
      job_state->outcome = std::move(*failure);
    } else {
      job_state->outcome = JobState::Succeeded{};
    }
  }
  // The permit outlives the call that started the job, so backend_concurrency limits running jobs,
  // not just tool calls.
  permit.reset();
}

// Polls the job until it ends or the inline wait is over.
awaitable<Output> wait_inline(std::shared_ptr<JobState> job_state, std::string id) {
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The deadline is checked before each poll; with POLL at 10ms that is roughly a thousand
    // checks before giving up.
    if (std::chrono::steady_clock::now() - started >= INLINE_WAIT) break;
    {
      std::lock_guard lock(job_state->outcome_mu);
      if (const ToolError* failed = std::get_if<ToolError>(&job_state->outcome)) {
        // Already redacted and marked: the handler passes it on unchanged.
        if (status_of(job_state->outcome, false) != "cancelled") throw *failed;
        break;
      }
      if (std::holds_alternative<JobState::Succeeded>(job_state->outcome)) break;
    }
    co_await sleep_for(POLL);
  }
  // After a timeout the outcome is still Running, so the output reports "running" or "cancelling".
  co_return job_state->output(id);
}

// Enters the job, hands the permit to its waiting task and waits inline.
// Not a coroutine itself: it has nothing to await before the wait.
awaitable<Output> start(std::shared_ptr<State> state, const std::string& tool, const Args& args,
                        vfs::Job job, std::uint64_t count, std::optional<std::string> requested,
                        Semaphore::Permit permit) {
  // The job is registered before the waiting task is spawned, so the job tool can find it by id at
  // once.
  std::string id = next_id(*state);
  auto job_state = std::make_shared<JobState>();
  job_state->requested_path = std::move(requested);
  job_state->progress = job.progress;
  job_state->count = count;
  {
    std::lock_guard lock(state->jobs_mu);
    state->session_jobs.emplace(id, job_state);
  }
  // call_paths runs here, before start returns, so the referenced args are not needed once the
  // returned awaitable is running.
  runtime::spawn(wait_for(state, job_state, std::move(job), tool + ".completed", call_paths(args),
                          std::move(permit)));
  return wait_inline(std::move(job_state), std::move(id));
}

awaitable<Output> relocate(std::shared_ptr<State> state, std::string tool, Args args,
                           Semaphore::Permit permit) {
  vfs::VPath from = parse(args.from, "from");
  vfs::VPath to = parse(args.to, "to");
  // Only "mv" moves; any other tool name reaching here relocates with move false.
  bool move = tool == "mv";
  vfs::Job job = mapped_call([&] { return vfs::Vfs::relocate(state->vfs, from, to, move); });
  // The destination is what partial_work names if the job is cancelled.
  std::optional<std::string> requested = args.to;
  Output out = co_await start(state, tool, args, std::move(job), 0, std::move(requested),
                              std::move(permit));
  co_return out;
}

// rm's checks in order; the first failure is the result.
awaitable<Output> remove(std::shared_ptr<State> state, Args args, Semaphore::Permit permit) {
  // Every check before the stat runs without backend access; the first failing one throws.
  const Limits& limits = state->limits;
  vfs::VPath path = tools::path(args.path);
  const vfs::Mount* mount = state->vfs->find_mount(path.mount());
  if (!mount) throw error("OutsideWorkspace", "path is outside this workspace");
  if (mount->mode != vfs::MountMode::Full) throw error("ReadOnly", "mount does not permit deletion");
  // An empty key means the path is the mount root itself.
  if (path.key().empty()) throw error("InvalidPath", "cannot delete a mount root");

  std::optional<ToolError> failure;
  s3::ObjectMetadata meta;
  try {
    meta = co_await state->vfs->stat(path);
  } catch (const std::exception& e) {
    failure = ToolError::from(e);
  }
  if (failure) throw *failure;

  if (meta.is_dir) {
    // /m/a and /m/a/ name the same folder.
    std::string text = path.str();
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Trailing slashes are collapsed to one: "/m/a//" becomes "/m/a/".
    path = mapped_call([&] { return vfs::VPath::parse(text + "/"); });
  }
  // The folder's own path is the first entry, so a folder with three files counts 4.
  std::vector<vfs::VPath> paths{path};
  bool dry_run = args.dry_run.value_or(false);

  if (meta.is_dir) {
    if (!args.recursive.value_or(false)) {
      throw error("InvalidArgument", "folder delete requires recursive:true");
    }
    // A dry run is how a caller learns the count it must pass as expect_count.
    if (!dry_run && !args.expect_count) {
      throw error("InvalidArgument",
                  "folder delete requires expect_count including directory markers");
    }
    vfs::Listing listing;
    try {
      // The scan is live and capped at rm_objects; a set next means the folder holds more.
      listing = co_await state->vfs->scan(path, std::nullopt, limits.rm_objects, /*live=*/true);
    } catch (const std::exception& e) {
      failure = ToolError::from(e);
    }
    if (failure) throw *failure;
    // Left in place, such a key would keep the folder after the rest went.
    if (listing.unnamed) {
      throw ToolError::from(mount->unnamed_key_error(mount->backend_key(path), *listing.unnamed));
    }
    if (listing.next) throw error("LimitReached", "folder exceeds rm_objects; narrow the path");
    for (const storage::Entry& entry : listing.entries) {
      paths.push_back(mapped_call([&] { return vfs::VPath::parse(entry.path); }));
    }
  }

  // With the folder path added, a scan returning rm_objects entries gives rm_objects + 1, which
  // fails here.
  std::uint64_t count = paths.size();
  if (count > limits.rm_objects) throw error("LimitReached", "object count exceeds rm_objects");
  // The mismatch is reported before any job starts, with both numbers in the error's JSON.
  if (args.expect_count && *args.expect_count != count) {
    ToolError mismatch = error("Conflict", "expect_count mismatch; nothing deleted");
    mismatch.json()["expected"] = *args.expect_count;
    mismatch.json()["count"] = count;
    throw mismatch;
  }
  // No job is started; the permit is released when this coroutine ends.
  if (dry_run) {
    nlohmann::json listed = nlohmann::json::array();
    for (std::size_t i = 0; i < paths.size() && i < PREVIEW_PATHS; ++i) {
      listed.push_back(paths[i].str());
    }
    nlohmann::json data = nlohmann::json::object();
    data["count"] = count;
    data["cut"] = count > PREVIEW_PATHS;
    data["dry_run"] = true;
    data["paths"] = std::move(listed);
    data["trash"] = nlohmann::json::array();
    co_return Output::json(std::move(data));
  }

  // Every path before the folders that hold it; the folder itself last.
  std::vector<std::pair<std::string, vfs::VPath>> keyed;
  keyed.reserve(paths.size());
  for (vfs::VPath& p : paths) keyed.emplace_back(p.str(), std::move(p));
  // Descending text order puts "/m/a/b" before "/m/a/", because a string that extends another
  // sorts after it, so children go first and the folder last.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  paths.clear();
  for (auto& [text, p] : keyed) paths.push_back(std::move(p));
  // The job deletes exactly these paths in this order.
  vfs::Job job = mapped_call([&] { return vfs::Vfs::delete_exact(state->vfs, paths); });
  std::optional<std::string> requested = args.path;
  Output out = co_await start(state, "rm", args, std::move(job), count, std::move(requested),
                              std::move(permit));
  co_return out;
}

// Runs without a backend permit and is not counted against the job cap.
Output status(State& state, const Args& args) {
  if (!args.id) throw error("InvalidArgument", "missing id");
  std::shared_ptr<JobState> job;
  {
    std::lock_guard lock(state.jobs_mu);
    auto found = state.session_jobs.find(*args.id);
    // The shared pointer keeps the JobState alive after jobs_mu is released.
    if (found != state.session_jobs.end()) job = found->second;
  }
  if (!job) throw error("NotFound", "job not found in this session");
  std::string action = args.action.value_or("status");
  if (action == "cancel") {
    // Cancel only sets a request flag; the output just after it usually shows "cancelling".
    job->progress->request_cancel();
  } else if (action != "status") {
    throw error("InvalidArgument", "job action must be status or cancel");
  }
  return job->output(*args.id);
}

}  // namespace

// g++ 12 takes Asio's frame allocation and its sized member operator delete
// for a mismatch once both are inlined into this ramp. They match; the
// warning is off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Output> run(std::shared_ptr<State> state, std::string tool, Args args) {
  if (tool == "job") co_return status(*state, args);

  {
    std::lock_guard lock(state->jobs_mu);
    // Checked before waiting for a permit. In this file entries are only ever added, so the cap
    // counts every job of the session.
    if (state->session_jobs.size() >= MAX_SESSION_JOBS) {
      throw error("LimitReached", "session job limit reached; start a new session");
    }
  }
  // This permit is handed to wait_for when a job starts; on any throw or dry run it is released
  // when the call ends.
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  if (tool == "rm") {
    Output out = co_await remove(std::move(state), std::move(args), std::move(permit));
    co_return out;
  }
  // Every tool other than "job" and "rm" is treated as a relocation.
  Output out = co_await relocate(std::move(state), std::move(tool), std::move(args), std::move(permit));
  co_return out;
}
#pragma GCC diagnostic pop

}  // namespace wexa::agent::tools::jobs
