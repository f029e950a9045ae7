// cp, mv, rm and job through the MCP handler, in process: an Agent over moto
// behind our fault proxy, with a real catalogue under a temporary HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_answer.h"
#include "ops_fixture.h"
#include "wexa/agent/audit.h"
#include "wexa/agent/handler.h"
#include "wexa/agent/tools/jobs.h"
#include "wexa/runtime.h"

namespace wexa::agent {
namespace {

using nlohmann::json;
using testing::eventually;
using vfs::MountMode;

// Fixture for the job tools. start() must run before any other helper, since agent_ and handler_
// stay empty until then and state(), call() and table_size() all reach through agent_.
class JobsTest : public vfs::test::CatalogueOpsTest {
 protected:
  // The Agent on `mounts` (default: "m" full at "m/", "w" in write mode at "w/").
  void start(Limits limits = {}, std::vector<vfs::Mount> mounts = {}) {
    // With no mounts given, "m" gets full rights and "w" gets write mode. The tests rely on "w"
    // allowing copies out of it while refusing it as an rm target or mv source with ReadOnly.
    if (mounts.empty()) mounts = {mount("m", "m/"), mount("w", "w/", MountMode::Write)};
    agent_.emplace(Agent::create("ws", workspace_with(std::move(mounts)), limits, db));
    // The handler is built only after the agent sits in agent_, so it is made from the agent the
    // fixture keeps.
    handler_ = mcp_handler(*agent_);
  }

  std::shared_ptr<State> state() const { return agent_->state(); }

  json call(const std::string& name, json arguments) {
    // Sends a tools/call with this name and arguments and blocks on runtime::io until the answer,
    // which test::answered turns into the result object that data() and error() read.
    return runtime::io(test::answered(handler_.call_tool(json{{"name", name}, {"arguments", std::move(arguments)}})));
  }
  runtime::JoinHandle<json> spawn_call(const std::string& name, json arguments) {
    // Makes the same request, but spawned, so the test can hold, inspect or cancel the job while
    // the call waits; join the handle with runtime::io.
    return runtime::spawn(test::answered(handler_.call_tool(json{{"name", name}, {"arguments", std::move(arguments)}})));
  }

  // The data of a call that must succeed.
  static json data(const json& result) {
    // EXPECT rather than ASSERT, so a wrong outcome is reported with the whole result and the
    // lookup below still runs.
    EXPECT_EQ(result["isError"], false) << result.dump();
    return result["structuredContent"]["data"];
  }
  // The error object of a call that must fail.
  static json error(const json& result) {
    EXPECT_EQ(result["isError"], true) << result.dump();
    return result["structuredContent"]["error"];
  }

  json job(const std::string& id, const std::string& action = "status") {
    // action defaults to "status"; tests also pass "cancel", and null, which answers like a
    // status.
    return data(call("job", {{"id", id}, {"action", action}}));
  }
  // The job's data once its status is no longer running or cancelling.
  json finished(const std::string& id) {
    json out;
    // eventually polls until the status settles; if it gives up, out keeps the last status seen
    // and the caller's own check fails on it.
    EXPECT_TRUE(eventually([&] {
      out = job(id);
      return out["status"] != "running" && out["status"] != "cancelling";
    }));
    return out;
  }

  // Writes through the catalogue fixture's direct path, not the agent, so setup starts no jobs and
  // writes no audit rows.
  void put(const std::string& key, const std::string& body = "x") { vfs::test::run(direct().write(key, body)); }
  bool exists(const std::string& key) {
    // The listing returns every key starting with `key`, so an exact match is needed: "m/t" must
    // not count as present just because "m/t.txt" is.
    std::vector<std::string> found = keys(key);
    return std::find(found.begin(), found.end(), key) != found.end();
  }
  // The bucket's keys under `prefix`, in key order (one unsigned listing).
  std::vector<std::string> keys(const std::string& prefix) {
    // An unsigned listing sent straight to moto, past the proxy and the agent, so it sees what the
    // bucket really holds.
    auto [status, body] = s3::test::raw_get(moto + "/" + bucket + "?list-type=2&prefix=" + prefix);
    EXPECT_EQ(status, 200) << body;
    std::vector<std::string> out;
    // Each hit takes the text between "<Key>" and the next "</Key>". For "<Key>m/a</Key>" at 0 the
    // close is at 8, so substr(5, 8 - 0 - 5) gives "m/a".
    for (std::size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 1)) {
      out.push_back(body.substr(at + 5, body.find("</Key>", at) - at - 5));
    }
    return out;
  }

  // The ".completed" audit rows once `n` are there: "tool|paths|result|trash|bytes|client|version".
  std::vector<std::string> completed_rows(std::size_t n) {
    // ORDER BY id fixes the row order that CopyAndMove compares as a whole.
    const std::string sql =
        "SELECT tool, paths, result, trash, bytes, client_name, client_version FROM agent_audit "
        "WHERE tool LIKE '%.completed' ORDER BY id";
    // Rows are written when a job ends, which can be after its call has answered, so this waits
    // for at least n of them.
    EXPECT_TRUE(eventually([&] { return raw->rows(sql).size() >= n; }));
    // The query runs again after the wait, so the result may hold more than n rows.
    return raw->rows(sql);
  }

  std::size_t table_size() {
    // Jobs run on other threads and add themselves to session_jobs, so the count is read under the
    // table's mutex.
    std::lock_guard lock(state()->jobs_mu);
    return state()->session_jobs.size();
  }

  // Held in an optional because each test builds its Agent in start() with its own limits and
  // mounts.
  std::optional<Agent> agent_;
  mcp::Handler handler_;
};

// Each case trips a different refusal. Where one call could trip two, as /m/dir with expect_count
// but without recursive, the expected error shows which check comes first.
TEST_F(JobsTest, RmRefusesInOrderAndDeletesNothing) {
  Limits limits;
  // A folder's count includes its own entry, so /m/ten counts 11 and /m/eleven counts 12, and both
  // exceed this limit of 10.
  limits.rm_objects = 10;
  start(limits);
  put("m/a.txt");
  put("w/a.txt");
  for (const char* key : {"m/dir/1", "m/dir/2", "m/dir/3/"}) put(key);
  for (int i = 0; i < 10; ++i) put("m/ten/" + std::to_string(i));
  for (int i = 0; i < 11; ++i) put("m/eleven/" + std::to_string(i));
  std::vector<std::string> before = keys("");

  // The count is what rm found: 1 for a file, and 4 for /m/dir (the folder itself, 1, 2 and the 3/
  // marker).
  auto mismatch = [](std::uint64_t expected, std::uint64_t count) {
    return json{{"code", "Conflict"}, {"message", "expect_count mismatch; nothing deleted"},
                {"expected", expected}, {"count", count}, {"current_etag", nullptr}};
  };
  struct Case {
    json arguments;
    json error;
  } cases[] = {
      {{{"path", "/nope/a.txt"}}, {{"code", "OutsideWorkspace"}, {"message", "path is outside this workspace"}}},
      {{{"path", "/w/a.txt"}}, {{"code", "ReadOnly"}, {"message", "mount does not permit deletion"}}},
      {{{"path", "/w/"}}, {{"code", "ReadOnly"}, {"message", "mount does not permit deletion"}}},
      {{{"path", "/m/"}}, {{"code", "InvalidPath"}, {"message", "cannot delete a mount root"}}},
      {{{"path", "/m/dir"}, {"expect_count", 4}},
       {{"code", "InvalidArgument"}, {"message", "folder delete requires recursive:true"}}},
      {{{"path", "/m/dir"}, {"recursive", true}},
       {{"code", "InvalidArgument"}, {"message", "folder delete requires expect_count including directory markers"}}},
      {{{"path", "/m/ten"}, {"recursive", true}, {"expect_count", 11}},
       {{"code", "LimitReached"}, {"message", "object count exceeds rm_objects"}}},
      {{{"path", "/m/eleven"}, {"recursive", true}, {"expect_count", 12}},
       {{"code", "LimitReached"}, {"message", "folder exceeds rm_objects; narrow the path"}}},
      {{{"path", "/m/a.txt"}, {"expect_count", 2}}, mismatch(2, 1)},
      {{{"path", "/m/dir"}, {"recursive", true}, {"expect_count", 3}}, mismatch(3, 4)},
      {{{"path", "/m/dir/"}, {"recursive", true}, {"expect_count", 3}, {"dry_run", true}}, mismatch(3, 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(call("rm", c.arguments)), c.error) << c.arguments.dump();
  }
  // Compared with the listing taken before any call: no refusal, the dry run included, removed or
  // added a key.
  EXPECT_EQ(keys(""), before);
  // No refusal left a job in the table, and all 8 backend permits of the default limits are free
  // again.
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(state()->backend_permits.available(), 8u);
}

TEST_F(JobsTest, FolderCountsAndPreviews) {
  start();
  put("m/f.txt");
  for (const char* key : {"m/a/", "m/a/x.txt", "m/a/b/", "m/a/b/y.txt"}) put(key);
  for (const char* key : {"m/n/x.txt", "m/n/b/", "m/n/b/y.txt"}) put(key);  // no marker of its own
  for (int i = 0; i < 249; ++i) put("m/big/" + std::to_string(1000 + i));

  // A file preview counts only the file, and trash stays empty in a dry run.
  json file = data(call("rm", {{"path", "/m/f.txt"}, {"dry_run", true}}));
  EXPECT_EQ(file, json({{"count", 1}, {"cut", false}, {"dry_run", true}, {"paths", {"/m/f.txt"}},
                        {"trash", json::array()}}));
  // The folder comes first, then what lies below it in path order.
  for (const char* path : {"/m/a", "/m/a/"}) {
    json preview = data(call("rm", {{"path", path}, {"recursive", true}, {"dry_run", true}}));
    EXPECT_EQ(preview["count"], 4) << path;
    // The folder's own entry leads whether or not the argument ends in "/". Path order then puts
    // "/m/a/b/" before "/m/a/x.txt" because 'b' sorts before 'x'.
    EXPECT_EQ(preview["paths"], json({"/m/a/", "/m/a/b/", "/m/a/b/y.txt", "/m/a/x.txt"})) << path;
  }
  // /m/n has no marker key, yet the preview lists "/m/n/" and counts 4 from 3 keys, so
  // expect_count must include it.
  json unmarked = data(call("rm", {{"path", "/m/n"}, {"recursive", true}, {"dry_run", true}, {"expect_count", 4}}));
  EXPECT_EQ(unmarked["paths"], json({"/m/n/", "/m/n/b/", "/m/n/b/y.txt", "/m/n/x.txt"}));

  json big = call("rm", {{"path", "/m/big"}, {"recursive", true}, {"dry_run", true}});
  // 249 keys plus the folder entry make 250; only the first 200 are listed, and cut is set.
  EXPECT_EQ(big["content"][0]["text"], "delete preview: 250 objects cut=true");
  EXPECT_EQ(data(big)["count"], 250);
  EXPECT_EQ(data(big)["cut"], true);
  ASSERT_EQ(data(big)["paths"].size(), 200u);
  EXPECT_EQ(data(big)["paths"][0], "/m/big/");
  // Index 0 is the folder, so indices 1 to 199 hold keys 1000 to 1198.
  EXPECT_EQ(data(big)["paths"][199], "/m/big/1198");
  // Dry runs add no job, so there is no job "1" to find.
  EXPECT_EQ(table_size(), 0u);
  EXPECT_EQ(error(call("job", {{"id", "1"}}))["code"], "NotFound");
}

// With one backend permit the trash copies run one at a time in list order,
// so the receipts show the order the deletion was handed.
TEST_F(JobsTest, RmDeletesDeepestFirstIntoTheTrash) {
  Limits limits;
  limits.backend_concurrency = 1;
  start(limits);
  for (const char* key : {"m/a/x.txt", "m/a/b/", "m/a/b/y.txt", "m/keep.txt"}) put(key);
  // The catalogue learns the folder row of "a" from a listing.
  data(call("ls", {{"path", "/m/"}, {"fresh", true}}));
  const std::string folder_rows =
      "SELECT o.name FROM objects o JOIN dirs d ON o.dir = d.id WHERE o.is_dir = 1 AND d.path = 'm/'";
  // The folder row must exist before rm, or its removal at the end would prove nothing.
  ASSERT_EQ(raw->rows(folder_rows), std::vector<std::string>{"a"});

  // expect_count 4 covers a/, a/b/, a/b/y.txt and a/x.txt.
  json done = data(call("rm", {{"path", "/m/a/"}, {"recursive", true}, {"expect_count", 4}}));
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["id"], "1");
  EXPECT_EQ(done["count"], 4);
  std::vector<std::string> tails, trash_keys;
  for (const json& receipt : done["trash"]) {
    std::string r = receipt.get<std::string>();
    // Receipts are workspace paths; dropping the leading "/" gives the bucket key that the listing
    // below is checked against.
    trash_keys.push_back(r.substr(1));
    ASSERT_EQ(r.rfind("/m/.jorvo-trash/", 0), 0u) << r;
    // Strips "/m/.jorvo-trash/" and the one segment after it, leaving the deleted object's path
    // below the mount.
    tails.push_back(r.substr(r.find('/', std::string("/m/.jorvo-trash/").size()) + 1));
  }
  // This is the preview order reversed: contents go before the markers of the folders holding
  // them, and a/ comes last.
  EXPECT_EQ(tails, (std::vector<std::string>{"a/x.txt", "a/b/y.txt", "a/b/", "a/"}));
  EXPECT_EQ(keys("m/a"), std::vector<std::string>{});
  EXPECT_TRUE(exists("m/keep.txt"));
  // Sorted because keys() returns key order while receipts come in deletion order.
  std::sort(trash_keys.begin(), trash_keys.end());
  EXPECT_EQ(keys("m/.jorvo-trash/"), trash_keys);
  // The catalogue drops the folder row after the job, so this waits rather than checking once.
  EXPECT_TRUE(eventually([&] { return raw->rows(folder_rows).empty(); }));

  std::vector<std::string> rows = completed_rows(1);
  // The trash column holds the receipts as compact JSON. With no initialize call the client is
  // "unknown" and the version is empty.
  EXPECT_EQ(rows[0], "rm.completed|[\"/m/a/\"]|Ok|" + done["trash"].dump() + "|0|unknown|");
}

TEST_F(JobsTest, CopyAndMove) {
  start();
  struct Case {
    const char* tool;
    const char* from;
    const char* to;
    const char* code;  // nullptr: completes
    bool source_kept;
  } cases[] = {
      {"cp", "/m/s1.txt", "/m/t1.txt", nullptr, true},
      {"mv", "/m/s2.txt", "/m/t2.txt", nullptr, false},
      {"cp", "/w/s3.txt", "/m/t3.txt", nullptr, true},
      {"mv", "/w/s4.txt", "/m/t4.txt", "ReadOnly", true},
      {"cp", "/m/s1.txt", "/m/t1.txt", "Conflict", true},
  };
  // Each source holds "hello", 5 bytes, which is the done count and the audited bytes below.
  for (const char* key : {"m/s1.txt", "m/s2.txt", "w/s3.txt", "w/s4.txt"}) put(key, "hello");
  std::vector<std::string> expected_rows;
  for (const Case& c : cases) {
    // Cases share one bucket and run in order: the last cp finds t1.txt already made by the first
    // one and fails with Conflict.
    json result = call(c.tool, {{"from", c.from}, {"to", c.to}});
    std::string from_key = std::string(c.from).substr(1);
    if (c.code) {
      EXPECT_EQ(error(result)["code"], c.code) << c.tool << " " << c.from;
    } else {
      json d = data(result);
      EXPECT_EQ(d["status"], "completed") << d.dump();
      EXPECT_EQ(d["count"], 0);
      EXPECT_EQ(d["done"], 5);
      EXPECT_EQ(d["error"], nullptr);
      EXPECT_EQ(d["partial_work"], nullptr);
      EXPECT_TRUE(exists(std::string(c.to).substr(1)));
    }
    // Both refusals keep the source; the mv out of write-mode "w" is refused with ReadOnly.
    EXPECT_EQ(exists(from_key), c.source_kept) << c.tool << " " << c.from;
  }
  // There are four rows for five cases: the ReadOnly mv is refused before any job starts, while
  // the Conflict cp ran as a job and is audited with 0 bytes.
  std::vector<std::string> rows = completed_rows(4);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "cp.completed|[\"/m/s1.txt\",\"/m/t1.txt\"]|Ok|[]|5|unknown|",
                      "mv.completed|[\"/m/s2.txt\",\"/m/t2.txt\"]|Ok|[]|5|unknown|",
                      "cp.completed|[\"/w/s3.txt\",\"/m/t3.txt\"]|Ok|[]|5|unknown|",
                      "cp.completed|[\"/m/s1.txt\",\"/m/t1.txt\"]|Conflict|[]|0|unknown|",
                  }));
}

// Mount alpha at the bucket root and beta at data/: a second redaction of a
// message that names /beta/y.txt would turn it into /alpha/beta/y.txt.
TEST_F(JobsTest, AJobFailingWithinTheWaitFailsTheCallWithOneRedaction) {
  start({}, {mount("alpha", ""), mount("beta", "data/")});
  put("data/x.txt", "hello");
  // The copy's PUT to the target key gets a 403 from the proxy, which surfaces as BackendError.
  proxy->inject("PUT", "data/y.txt", 403, "", 1);
  json failed = error(call("cp", {{"from", "/beta/x.txt"}, {"to", "/beta/y.txt"}}));
  EXPECT_EQ(failed["code"], "BackendError") << failed.dump();
  std::string message = failed["message"].get<std::string>();
  EXPECT_NE(message.find("/beta/y.txt"), std::string::npos) << message;
  EXPECT_EQ(message.find("/alpha/"), std::string::npos) << message;
  // The message must not name the bucket either.
  EXPECT_EQ(message.find(bucket), std::string::npos) << message;

  json status = job("1");
  EXPECT_EQ(status["status"], "failed");
  // The failed job keeps exactly the error the call returned.
  EXPECT_EQ(status["error"].dump(), failed.dump());
  EXPECT_EQ(status["partial_work"], nullptr);
  std::vector<std::string> rows = completed_rows(1);
  EXPECT_EQ(rows[0], "cp.completed|[\"/beta/x.txt\",\"/beta/y.txt\"]|BackendError|[]|0|unknown|");
}

TEST_F(JobsTest, JobIdsStatusAndCancel) {
  start();
  put("m/s.txt", "hello");
  // Ids are per session, and none exist yet.
  EXPECT_EQ(error(call("job", {{"id", "1"}})),
            json({{"code", "NotFound"}, {"message", "job not found in this session"}}));
  EXPECT_EQ(error(call("job", json::object())),
            json({{"code", "InvalidArgument"}, {"message", "missing required argument"}}));

  EXPECT_EQ(data(call("cp", {{"from", "/m/s.txt"}, {"to", "/m/t.txt"}}))["id"], "1");
  EXPECT_EQ(data(call("job", {{"id", "1"}, {"action", nullptr}}))["status"], "completed");
  // Holds the next PUT at the proxy until release(), which keeps job 2 running.
  proxy->hold_next(1, "PUT");
  auto held = spawn_call("cp", {{"from", "/m/s.txt"}, {"to", "/m/u.txt"}});
  // The copy's PUT itself is held, not one of the stats before it: until
  // then the job may not be in the table yet, or may stop before the PUT.
  ASSERT_TRUE(eventually([&] {
    for (const testing::FaultProxy::Request& r : proxy->requests()) {
      // A status of 0 marks a request still waiting for its response, which is the held PUT.
      if (r.method == "PUT" && r.status == 0) return true;
    }
    return false;
  }));
  json running = job("2");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["id"], "2");
  // Cancel answers at once with "cancelling"; the job ends only after its held PUT is released.
  EXPECT_EQ(job("2", "cancel")["status"], "cancelling");
  EXPECT_EQ(job("2")["status"], "cancelling");
  proxy->release();

  // The cancelled job is no failure of the call that started it.
  json answered = data(runtime::io(held.join()));
  json cancelled = job("2");
  // The spawned call's answer and a later status are the same object.
  EXPECT_EQ(answered, cancelled);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"]["code"], "Cancelled");
  EXPECT_EQ(cancelled["partial_work"], "Partial work remains; inspect /m/u.txt and trash receipts");
  EXPECT_EQ(call("job", {{"id", "2"}})["content"][0]["text"].get<std::string>().rfind("job 2 cancelled", 0), 0u);
  // Ids are matched exactly as given, so " 2" with a leading space is not job 2.
  EXPECT_EQ(error(call("job", {{"id", " 2"}}))["code"], "NotFound");
}

// One backend permit and so one request permit: once the held job has
// answered "running", a stat takes the request permit and waits for the
// backend permit the job keeps. job needs neither, so the cancel gets through.
TEST_F(JobsTest, ACancelIsNotStarvedByCallsWaitingForTheJobsPermit) {
  Limits limits;
  limits.backend_concurrency = 1;
  start(limits);
  put("m/s.txt", "hello");
  proxy->hold_next(1, "PUT");
  // The call's wait ends while the PUT is still held, so it answers "running" and the job keeps
  // the only backend permit.
  EXPECT_EQ(data(call("cp", {{"from", "/m/s.txt"}, {"to", "/m/t.txt"}}))["status"], "running");

  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  auto stat = spawn_call("stat", {{"path", "/m/s.txt"}});
  // Goes on only once the stat is queued for the backend permit, which leaves the single request
  // permit taken.
  ASSERT_TRUE(eventually([&] { return state()->backend_permits.waiting() == 1; }));
  EXPECT_EQ(state()->request_permits.available(), 0u);
  std::thread stat_waiter([&] {
    json answered = runtime::io(stat.join());
    // Read after the stat has answered, so it shows the job's state at that moment.
    std::string job_then = job("1")["status"];
    note(std::string("stat ") + (answered["isError"] == false ? "ok" : answered.dump()) + ", job " + job_then);
  });

  json cancel = job("1", "cancel");
  note("cancel " + cancel["status"].get<std::string>());
  proxy->release();
  stat_waiter.join();
  EXPECT_EQ(finished("1")["status"], "cancelled");
  // The job's permit is given back only after its outcome is stored.
  EXPECT_EQ(order, (std::vector<std::string>{"cancel cancelling", "stat ok, job cancelled"}));
  // Cancelled jobs are audited too, here with the 5 bytes of the copy.
  EXPECT_EQ(completed_rows(1)[0], "cp.completed|[\"/m/s.txt\",\"/m/t.txt\"]|Cancelled|[]|5|unknown|");
}

TEST_F(JobsTest, AJobStillRunningAfterTheWaitAnswersRunning) {
  start();
  put("m/s.txt", "hello");
  proxy->hold_next(1, "PUT");
  // The call waits for the job, then answers with its current state; done is 0 because the PUT is
  // held.
  json running = data(call("cp", {{"from", "/m/s.txt"}, {"to", "/m/t.txt"}}));
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["id"], "1");
  EXPECT_EQ(running["done"], 0);
  EXPECT_EQ(state()->backend_permits.available(), 7u) << "the job keeps its permit";

  // The client that is there when the job ends is the one audited.
  handler_.initialize({{"clientInfo", {{"name", "later"}, {"version", "2"}}}});
  proxy->release();
  EXPECT_EQ(finished("1")["status"], "completed");
  EXPECT_EQ(completed_rows(1)[0], "cp.completed|[\"/m/s.txt\",\"/m/t.txt\"]|Ok|[]|5|later|2");
  // The permit comes back only after the job ends, so this waits.
  EXPECT_TRUE(eventually([&] { return state()->backend_permits.available() == 8; }));
}

TEST_F(JobsTest, ACompletedStatusMeansTheRowWasHandedOn) {
  start();
  put("m/s.txt", "hello");
  std::mutex mu;
  std::vector<std::string> seen;
  // The hook sees every audit row as it is recorded; only the tool name is kept.
  audit::TEST_set_record_hook([&](const AuditRow& row) {
    std::lock_guard lock(mu);
    seen.push_back(row.tool);
  });
  // The hook sees this test's locals: it goes before they do, however the test ends.
  struct Unhook {
    ~Unhook() { audit::TEST_set_record_hook(nullptr); }
  } unhook;
  proxy->hold_next(1, "PUT");
  auto copy = spawn_call("cp", {{"from", "/m/s.txt"}, {"to", "/m/t.txt"}});
  // Waits until the PUT is held at the proxy, so the job exists and is mid-copy before it is
  // released.
  ASSERT_TRUE(eventually([&] { return proxy->stats().in_flight == 1; }));
  proxy->release();
  bool checked = false;
  ASSERT_TRUE(eventually([&] {
    // Asks through tools::dispatch with the shared state, bypassing the MCP handler.
    tools::Output status = runtime::io(tools::dispatch(state(), "job", json{{"id", "1"}}));
    if (status.data["status"] != "completed") return false;
    std::lock_guard lock(mu);
    // Once the status reads completed, the cp.completed row must already have reached the hook.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "cp.completed"), seen.end());
    checked = true;
    return true;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(checked);
  // Joined last, so the spawned call does not outlive the test.
  runtime::io(copy.join());
}

TEST_F(JobsTest, TheJobTableHoldsAtMost1024Jobs) {
  start();
  put("m/s.txt", "hello");
  // Starts n copies of a missing source at once. Each fails with NotFound but still takes a slot
  // in the table.
  auto fill = [&](int n) {
    std::vector<runtime::JoinHandle<json>> calls;
    for (int i = 0; i < n; ++i) calls.push_back(spawn_call("cp", {{"from", "/m/missing"}, {"to", "/m/t"}}));
    for (auto& c : calls) {
      json failed = error(runtime::io(c.join()));
      ASSERT_EQ(failed["code"], "NotFound") << failed.dump();
    }
  };
  fill(1023);
  EXPECT_EQ(table_size(), 1023u);
  // The 1024th job, with id "1024", reaches the cap.
  fill(1);
  EXPECT_EQ(table_size(), 1024u);
  json full = {{"code", "LimitReached"}, {"message", "session job limit reached; start a new session"}};
  EXPECT_EQ(error(call("cp", {{"from", "/m/s.txt"}, {"to", "/m/t.txt"}})), full);
  EXPECT_EQ(error(call("mv", {{"from", "/m/s.txt"}, {"to", "/m/t.txt"}})), full);
  EXPECT_EQ(error(call("rm", {{"path", "/m/s.txt"}})), full);
  // Even a dry run, which adds no job, is refused once the table is full.
  EXPECT_EQ(error(call("rm", {{"path", "/m/s.txt"}, {"dry_run", true}})), full);
  // Job 1024 is the last failed fill; its record stays readable at the cap.
  EXPECT_EQ(job("1024")["status"], "failed");
  EXPECT_EQ(job("1024")["error"]["code"], "NotFound");
  // None of the refused calls wrote or removed anything.
  EXPECT_FALSE(exists("m/t"));
  EXPECT_TRUE(exists("m/s.txt"));
}

}  // namespace
}  // namespace wexa::agent
