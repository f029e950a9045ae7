// Redaction against real failures: stat, read, share, grep, write, edit,
// mkdir, the query tools (ls live at depths 1 and 2, glob, search, mounts)
// and cp, mv and rm (with the reports of the jobs they start) run through the
// dispatcher and the handler, on a real catalogue, while our fault proxy
// fails storage every way it can. The profile's strings overlap
// on purpose (the prefix sits inside the bucket, the secret and the root; a
// key is the one letter "a"), and no
// answer may show any of them, the bare host, or their percent or hex forms.
// Only a share's URL carries them, by design.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "call_answer.h"
#include "catalogue_support.h"
#include "s3_fixture.h"
#include "wexa/agent/handler.h"
#include "wexa/runtime.h"
#include "wexa/testing/fault_proxy.h"

namespace wexa::agent {
namespace {

using nlohmann::json;

const std::string PREFIX = "zq9x";
const std::string KEY_ID = "KEYzq9xID";
const std::string SECRET = "sec/zq9x+%K\xc3\xa4";
const std::string ROOT = "rtzq9x";

std::string hex(std::string_view s, bool upper, bool spaced) {
  std::string out;
  for (char c : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", static_cast<unsigned char>(c));
    if (spaced && !out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Every form in which `s` must not show.
std::vector<std::string> forbidden_forms(const std::string& s) {
  std::vector<std::string> out = errors::backend_text_forms(s);
  for (bool upper : {false, true}) {
    for (bool spaced : {false, true}) out.push_back(hex(s, upper, spaced));
  }
  return out;
}

struct Mode {
  std::string name;
  std::function<void(testing::FaultProxy&, const std::string& echo)> arm;
};

class RedactFuzzTest : public ::testing::Test {
 protected:
  RedactFuzzTest() {
    if (!db_) throw std::runtime_error("the catalogue did not open");
    testing::S3Server& server = testing::S3Server::shared();
    bucket_ = testing::S3Server::unique_bucket("bkt-" + PREFIX);
    server.create_bucket(bucket_);
    proxy_ = std::make_unique<testing::FaultProxy>(server.endpoint());
    // The files exist, so a read gets past its stat to the failing GET.
    s3::ClientConfig c = s3::test::config_for(server.endpoint(), bucket_);
    c.root = ROOT;
    s3::StorageClient client = s3::StorageClient::build(c);
    // full/ is an occupied folder: copies and moves onto it or onto /m/a are
    // refused, so no mode moves a file away from the others.
    for (const char* key : {"/a", "/d ir/50% +\xc3\xa4.txt", "/full/x"}) {
      s3::test::run(client.write(PREFIX + key, "0123456789"));
    }
  }

  mcp::Handler handler_for(const std::string& endpoint) {
    vfs::Mount m;
    m.name = "m";
    m.prefix = PREFIX + "/";
    m.mode = vfs::MountMode::Full;
    m.profile.name = "prof";
    m.profile.endpoint = endpoint;
    m.profile.bucket = bucket_;
    m.profile.access_key_id = KEY_ID;
    m.profile.secret_access_key = SECRET;
    m.profile.root = ROOT;
    vfs::OperatorPool pool;
    pool.TEST_configure([](s3::ClientConfig& c) { c.layers = s3::test::quick_layers(); });
    auto v = vfs::Vfs::create({m}, std::move(pool), db_);
    return mcp_handler(Agent::create("ws", v, Limits{}, db_));
  }

  // Runs every tool on every path and checks each answer line, and the job
  // reports of the jobs started since (ids from `next_job` on).
  void check_all(mcp::Handler& handler, const std::string& endpoint, const std::string& mode,
                 const std::function<void()>& arm, int& next_job) {
    const std::vector<std::string> paths = {"/m/a", "/m/d ir/50% +\xc3\xa4.txt", "/m/d ir/", "/m/",
                                            "/m/\xc3\xa4 a/"};
    std::vector<std::string> secrets = {endpoint, bucket_, KEY_ID, SECRET, ROOT, PREFIX, "127.0.0.1"};
    // Live listings go to storage; glob, search and mounts read the catalogue
    // that those listings filled. rm's count never matches, so it deletes
    // nothing after its stat and scan.
    const std::vector<std::pair<const char*, json>> calls = {
        {"stat", json::object()},
        {"read", json::object()},
        {"share", json::object()},
        {"grep", {{"pattern", "0"}}},
        {"write", {{"content", "x"}, {"overwrite", true}}},
        {"edit", {{"old", "0"}, {"new", "1"}}},
        {"mkdir", json::object()},
        {"ls", {{"fresh", true}}},
        {"ls", {{"fresh", true}, {"depth", 2}}},
        {"glob", {{"pattern", "**"}}},
        {"search", {{"query", "a"}}},
        {"mounts", json::object()},
        {"cp", json::object()},
        {"mv", json::object()},
        {"rm", {{"recursive", true}, {"expect_count", 0}}},
    };
    for (const auto& [tool, extra] : calls) {
      const std::string name = tool;
      for (const std::string& path : paths) {
        json arguments = extra;
        if (name == "mounts") {
          if (path != paths.front()) continue;  // it takes no path
        } else if (name == "cp" || name == "mv") {
          arguments["from"] = path;
          arguments["to"] = path.back() == '/' ? "/m/full/" : "/m/a";
        } else {
          arguments["path"] = path;
        }
        arm();
        std::vector<json> answers = {
            runtime::io(test::answered(handler.call_tool(json{{"name", name}, {"arguments", arguments}})))};
        for (;; ++next_job) {
          json report = runtime::io(test::answered(
              handler.call_tool(json{{"name", "job"}, {"arguments", {{"id", std::to_string(next_job)}}}})));
          if (report["isError"] == true) break;
          answers.push_back(std::move(report));
        }
        proxy_->reset();
        SCOPED_TRACE(mode + " " + name + " " + arguments.dump());
        if (name == "share" && answers[0]["isError"] == false) continue;
        for (const json& answer : answers) {
          std::string line = answer.dump(-1, ' ', false, json::error_handler_t::replace);
          for (const std::string& secret : secrets) {
            for (const std::string& form : forbidden_forms(secret)) {
              EXPECT_EQ(line.find(form), std::string::npos) << "\"" << form << "\" in " << line;
            }
          }
          ++calls_;
        }
      }
    }
  }

  testing::TempHome home_;
  std::optional<Db> db_ = Db::open_shared();
  std::string bucket_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  int calls_ = 0;
};

TEST_F(RedactFuzzTest, NoAnswerShowsAConnectionString) {
  const std::string endpoint = proxy_->endpoint();
  const std::string host = endpoint.substr(std::string("http://").size());
  const std::string abs_key = ROOT + "/" + PREFIX + "/d ir/50% +\xc3\xa4.txt";
  const std::string echo =
      "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does "
      "not match. AWSAccessKeyId " + KEY_ID + " bucket " + bucket_ + " key " + abs_key + " (/" +
      bucket_ + "/" + ROOT + "/" + PREFIX + "/d%20ir/50%25%20%2B%C3%A4.txt) host " + host +
      "</Message><AWSAccessKeyId>" + KEY_ID + "</AWSAccessKeyId><StringToSignBytes>" +
      hex(KEY_ID + bucket_ + abs_key + host, false, true) + "</StringToSignBytes></Error>";
  // GETs (reads and the folder probes' listings) carry the body; HEADs pass.
  auto injected = [&](int status, std::string body) {
    return [this, status, body] {
      proxy_->inject("GET", "", status, body, 100);
      proxy_->inject("PUT", "", status, body, 100);
    };
  };
  const std::vector<std::pair<std::string, std::function<void()>>> modes = {
      {"none", [] {}},
      {"400 region", injected(400, "<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region "
                                   "'us-east-1' is wrong; expecting 'eu-west-1' for " + bucket_ +
                                   "</Message></Error>")},
      {"403 echo", injected(403, echo)},
      {"403 head", [this] { proxy_->inject("HEAD", "", 403, "", 100); }},
      // Only listings of "d ir/": a depth-2 walk of the mount root fails in
      // the sub-folder it found.
      {"403 sub-folder", [this, echo] { proxy_->inject("GET", "%2Fd%20ir%2F", 403, echo, 100); }},
      {"404 bucket", injected(404, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket " +
                                       bucket_ + " does not exist</Message><BucketName>" + bucket_ +
                                       "</BucketName></Error>")},
      {"301 endpoint", injected(301, "<Error><Code>PermanentRedirect</Code><Message>Use the endpoint "
                                     + bucket_ + ".s3.eu-west-1.example</Message><Endpoint>" + bucket_ +
                                     ".s3.eu-west-1.example</Endpoint></Error>")},
      {"429", [this] { proxy_->fail_next(100, 429); }},
      {"500", [this] { proxy_->fail_next(100, 500); }},
      {"503", [this] { proxy_->fail_next(100, 503); }},
      {"malformed", injected(500, "<Error><Code>Internal")},
      {"reset", [this] { proxy_->reset_next(100); }},
      {"stall", [this] { proxy_->stall_next(100, 0.2); }},
      {"truncated", [this] { proxy_->truncate_next(100, 3); }},
  };
  mcp::Handler handler = handler_for(endpoint);
  int next_job = 1;
  for (const auto& [name, arm] : modes) check_all(handler, endpoint, name, arm, next_job);
  EXPECT_GT(next_job, 50) << "the copies and moves started jobs";

  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port());
  mcp::Handler unreachable = handler_for(closed);
  int unreachable_jobs = 1;
  check_all(unreachable, closed, "closed port", [] {}, unreachable_jobs);
  EXPECT_GT(calls_, 100);
}

}  // namespace
}  // namespace wexa::agent
