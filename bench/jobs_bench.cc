// The copy and delete jobs against awscli on 500 small objects. Prints its
// figures and whether each goal holds; exits 1 when one is missed.
//
// One moto server behind our fault proxy, which adds 20 ms to every request;
// both sides talk to the proxy. Our workspace has the Vfs concurrency and the
// pool's HTTP limit at 8 each (the agent sets both from backend_concurrency;
// 8 is the default) and a real catalogue under a temporary HOME. awscli runs
// with its own defaults (10 requests at once).
//
// 1. Copy of a folder of 500 objects of 1 KiB between two mounts on one
//    bucket (Vfs::relocate, copies on the server), until Job::wait returns,
//    against `aws s3 cp --recursive` within the bucket. Goal: ratio <= 1.0.
// 2. The same folder copied to another bucket (streamed: across namespaces
//    the job reads and writes every object), against awscli's same-bucket
//    copy. No goal: awscli copies on the server there.
// 3. Deletion of 500 objects by the exact list of their paths
//    (Vfs::delete_exact, which first copies every object to the trash),
//    against `aws s3 rm --recursive`. Goal: ratio <= 2.0.
//
// The sides alternate, ROUNDS times, on fresh target prefixes, the deleted
// objects seeded again; each side's median counts. Every round checks the
// outcome in storage: 500 targets of the right size, the deleted objects
// gone, 500 distinct trash copies. Also printed, to read the figures by:
// the requests each side sent and the most the proxy saw in flight at once,
// what moto alone takes per CopyObject and DeleteObject, and our client
// alone sending the same-bucket copy's 500 CopyObject requests, 8 at once,
// with no job around them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "wexa/runtime.h"
#include "wexa/s3/client.h"
#include "wexa/testing/fault_proxy.h"
#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"
#include "wexa/vfs/job.h"
#include "wexa/vfs/vfs.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;
using bench::goal;
using bench::median;
using bench::ms_since;
using testing::FaultProxy;

namespace {

constexpr int OBJECTS = 500;
constexpr std::size_t OBJECT_SIZE = 1024;
constexpr int LATENCY_MS = 20;
constexpr int ROUNDS = 5;
constexpr std::size_t CONCURRENCY = 8;  // the Vfs default, and the HTTP limit we set
constexpr int MOTO_PROBES = 200;

const std::string BUCKET = "jobs-bench";
const std::string OTHER_BUCKET = "jobs-bench-other";

std::string object_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "obj-%03d", i);
  return name;
}

s3::StorageClient client_for(const std::string& endpoint, const std::string& bucket) {
  return s3::StorageClient::build(bench::server_config(endpoint, bucket));
}

// Every object below `prefix` ("" for all), key -> size.
std::map<std::string, std::uint64_t> listed(const s3::StorageClient& client, const std::string& prefix) {
  std::map<std::string, std::uint64_t> out;
  s3::ListOptions recursive;
  recursive.recursive = true;
  s3::Lister lister = client.list(prefix.empty() ? "/" : prefix, recursive);
  while (std::optional<std::vector<storage::BackendEntry>> page = runtime::io(lister.next())) {
    for (const storage::BackendEntry& e : *page) out[e.path] = e.size.value_or(0);
  }
  return out;
}

awaitable<void> put_one(s3::StorageClient client, std::string key) {
  awaitable<s3::ObjectMetadata> writing = client.write(std::move(key), std::string(OBJECT_SIZE, 'x'));
  co_await std::move(writing);
}

// The 500 objects below `prefix`, straight to moto.
void seed(const s3::StorageClient& client, const std::string& prefix) {
  vfs::BoundedStep step = [client, prefix](std::size_t i) {
    return put_one(client, prefix + object_name(static_cast<int>(i)));
  };
  std::optional<Error> failure = runtime::io(vfs::run_bounded(OBJECTS, 16, std::move(step)));
  if (failure) throw std::move(*failure);
}

// Removes everything below `prefix`, straight from moto, so that every round
// finds the bucket as the first did.
void clear(const s3::StorageClient& client, const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, size] : listed(client, prefix)) keys.push_back(key);
  if (!keys.empty()) runtime::io(client.remove_batch(std::move(keys)));
}

// Whether `prefix` holds exactly the 500 objects of OBJECT_SIZE bytes (a
// folder marker at `prefix` itself allowed).
bool complete(const s3::StorageClient& client, const std::string& prefix) {
  std::map<std::string, std::uint64_t> got = listed(client, prefix);
  got.erase(prefix);
  if (got.size() != OBJECTS) return false;
  for (int i = 0; i < OBJECTS; ++i) {
    auto it = got.find(prefix + object_name(i));
    if (it == got.end() || it->second != OBJECT_SIZE) return false;
  }
  return true;
}

const std::map<std::string, std::string>& aws_env() {
  static const std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "testing"},   {"AWS_SECRET_ACCESS_KEY", "testing"},
      {"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_CONFIG_FILE", "/dev/null"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_EC2_METADATA_DISABLED", "true"},
      {"NO_PROXY", "*"}};
  return env;
}

// One timed run: milliseconds, and what the proxy saw.
struct Sample {
  double ms = 0;
  int requests = 0;
  int peak = 0;
  std::map<std::string, int> by_method;
};

// Starts the proxy's counters afresh; its reset also switches the delay off.
void restart_counting(FaultProxy& proxy) {
  proxy.reset();
  proxy.delay_all(LATENCY_MS);
}

Sample sample(const FaultProxy& proxy, Clock::time_point start) {
  Sample s;
  s.ms = ms_since(start);
  FaultProxy::Stats st = proxy.stats();
  s.requests = st.requests;
  s.peak = st.peak;
  for (const FaultProxy::Request& r : proxy.requests()) ++s.by_method[r.method];
  return s;
}

Sample aws(FaultProxy& proxy, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"aws", "s3"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--recursive", "--only-show-errors", "--endpoint-url", proxy.endpoint()});
  restart_counting(proxy);
  Clock::time_point start = Clock::now();
  testing::ProcessResult r = testing::run_process(argv, aws_env());
  Sample s = sample(proxy, start);
  if (r.exit_code != 0) throw Error("awscli failed: " + r.err);
  return s;
}

// Starts a job, waits for it and returns its Progress with the figures.
std::shared_ptr<vfs::Progress> run_job(FaultProxy& proxy, const std::function<vfs::Job()>& start_job,
                                       Sample* out) {
  restart_counting(proxy);
  Clock::time_point start = Clock::now();
  vfs::Job job = start_job();
  std::shared_ptr<vfs::Progress> progress = job.progress;
  runtime::io(vfs::Job::wait(std::move(job)));
  *out = sample(proxy, start);
  return progress;
}

// The figures of one kind of run across the rounds.
struct Series {
  std::vector<Sample> samples;
  bool correct = true;
  double median_ms() const {
    std::vector<double> ms;
    for (const Sample& s : samples) ms.push_back(s.ms);
    return median(ms);
  }
};

void print_series(const char* name, const Series& s) {
  std::printf("  %-26s median %7.0f ms  (", name, s.median_ms());
  for (std::size_t i = 0; i < s.samples.size(); ++i) {
    std::printf("%s%.0f", i ? " " : "", s.samples[i].ms);
  }
  const Sample& last = s.samples.back();
  std::printf(")\n  %-26s %d requests (", "", last.requests);
  bool first = true;
  for (const auto& [method, n] : last.by_method) {
    std::printf("%s%s %d", first ? "" : ", ", method.c_str(), n);
    first = false;
  }
  std::printf("), peak in flight %d%s\n", last.peak, s.correct ? "" : ", WRONG OUTCOME");
}

awaitable<void> copy_one(s3::StorageClient c, std::string from, std::string to) {
  awaitable<void> copying = c.copy(std::move(from), std::move(to));
  co_await std::move(copying);
}

awaitable<void> remove_one(s3::StorageClient c, std::string key) {
  awaitable<void> removing = c.remove(key + ".copy");
  co_await std::move(removing);
}

// moto alone, without the proxy: milliseconds per request when `limit` of
// them run at once, one per object below `prefix` (copies to, or removals
// of, the object's name + ".copy").
double moto_ms(const s3::StorageClient& client, const std::string& prefix, bool copy, std::size_t limit) {
  vfs::BoundedStep step = [client, prefix, copy](std::size_t i) {
    std::string key = prefix + object_name(static_cast<int>(i));
    return copy ? copy_one(client, key, key + ".copy") : remove_one(client, std::move(key));
  };
  Clock::time_point start = Clock::now();
  std::optional<Error> failure = runtime::io(vfs::run_bounded(MOTO_PROBES, limit, std::move(step)));
  if (failure) throw std::move(*failure);
  return ms_since(start) / MOTO_PROBES;
}

// The floor under the same-bucket copy: our client alone copying the 500
// objects through the proxy, CONCURRENCY at once, with no job around it.
Sample client_copies(FaultProxy& proxy, const s3::StorageClient& client, const std::string& folder) {
  restart_counting(proxy);
  Clock::time_point start = Clock::now();
  vfs::BoundedStep step = [client, folder](std::size_t i) {
    std::string name = object_name(static_cast<int>(i));
    return copy_one(client, "src/" + name, folder + name);
  };
  std::optional<Error> failure = runtime::io(vfs::run_bounded(OBJECTS, CONCURRENCY, std::move(step)));
  if (failure) throw std::move(*failure);
  return sample(proxy, start);
}

vfs::Job copy_folder(const std::shared_ptr<const vfs::Vfs>& fs, const std::string& target) {
  return vfs::Vfs::relocate(fs, vfs::VPath::parse("/work/src"), vfs::VPath::parse(target), /*move=*/false);
}

// The exact list of the objects below `folder` of the mount work, no marker.
vfs::Job delete_objects(const std::shared_ptr<const vfs::Vfs>& fs, const std::string& folder) {
  std::vector<vfs::VPath> paths;
  for (int i = 0; i < OBJECTS; ++i) paths.push_back(vfs::VPath::parse("/work/" + folder + object_name(i)));
  return vfs::Vfs::delete_exact(fs, std::move(paths));
}

vfs::Mount mount(std::string name, const std::string& endpoint, const std::string& bucket,
                 std::string prefix) {
  vfs::Mount m;
  m.name = std::move(name);
  m.profile.name = "bench";
  m.profile.endpoint = endpoint;
  m.profile.bucket = bucket;
  m.profile.access_key_id = "testing";
  m.profile.secret_access_key = "testing";
  m.prefix = std::move(prefix);
  m.mode = vfs::MountMode::Full;
  return m;
}

}  // namespace

int main() {
  if (!bench::have_awscli()) return 1;
  testing::TempHome home;
  std::optional<Db> db = Db::open_shared();
  if (!db) {
    std::fprintf(stderr, "the catalogue did not open\n");
    return 1;
  }
  testing::S3Server server;
  server.create_bucket(BUCKET);
  server.create_bucket(OTHER_BUCKET);
  FaultProxy proxy(server.endpoint());
  const s3::StorageClient moto = client_for(server.endpoint(), BUCKET);
  const s3::StorageClient moto_other = client_for(server.endpoint(), OTHER_BUCKET);

  // Two mounts on one bucket (one namespace), one on another bucket.
  vfs::OperatorPool pool;
  pool.limit_http(CONCURRENCY);
  std::shared_ptr<vfs::Vfs> built = vfs::Vfs::create(
      {mount("work", proxy.endpoint(), BUCKET, ""), mount("copies", proxy.endpoint(), BUCKET, "copies"),
       mount("other", proxy.endpoint(), OTHER_BUCKET, "")},
      std::move(pool), db);
  built->concurrency = CONCURRENCY;
  std::shared_ptr<const vfs::Vfs> fs = built;

  seed(moto, "src/");
  const double copy_serial = moto_ms(moto, "src/", true, 1);
  const double copy_parallel = moto_ms(moto, "src/", true, CONCURRENCY);
  const double delete_serial = moto_ms(moto, "src/", false, 1);
  moto_ms(moto, "src/", true, CONCURRENCY);  // the copies again, for the next removals
  const double delete_parallel = moto_ms(moto, "src/", false, CONCURRENCY);

  const s3::StorageClient proxied = client_for(proxy.endpoint(), BUCKET);

  Series ours_same, ours_cross, ours_delete, cli_copy, cli_delete, floor;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string n = std::to_string(round);
    seed(moto, "del-ours/");
    seed(moto, "del-cli/");
    // Whoever goes first may find moto warmer or colder: take turns.
    const bool ours_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == ours_first) {
        floor.samples.push_back(client_copies(proxy, proxied, "floor-" + n + "/"));
        floor.correct = floor.correct && complete(moto, "floor-" + n + "/");
        Sample s;
        std::shared_ptr<vfs::Progress> progress =
            run_job(proxy, [&] { return copy_folder(fs, "/copies/ours-" + n); }, &s);
        ours_same.samples.push_back(s);
        ours_same.correct = ours_same.correct && complete(moto, "copies/ours-" + n + "/") &&
                            progress->done.load() == OBJECTS * OBJECT_SIZE;
        progress = run_job(proxy, [&] { return copy_folder(fs, "/other/ours-" + n); }, &s);
        ours_cross.samples.push_back(s);
        ours_cross.correct = ours_cross.correct && complete(moto_other, "ours-" + n + "/") &&
                             progress->done.load() == OBJECTS * OBJECT_SIZE;
        progress = run_job(proxy, [&] { return delete_objects(fs, "del-ours/"); }, &s);
        ours_delete.samples.push_back(s);
        std::vector<std::string> receipts = progress->trash_receipts();
        std::set<std::string> distinct(receipts.begin(), receipts.end());
        std::size_t trashed = 0;
        for (const auto& [key, size] : listed(moto, ".jorvo-trash/")) {
          trashed += key.find("/del-ours/obj-") != std::string::npos && size == OBJECT_SIZE;
        }
        ours_delete.correct = ours_delete.correct && listed(moto, "del-ours/").empty() &&
                              distinct.size() == OBJECTS && trashed == OBJECTS &&
                              progress->done.load() == OBJECTS;
      } else {
        const std::string bucket = "s3://" + BUCKET + "/";
        cli_copy.samples.push_back(aws(proxy, {"cp", bucket + "src/", bucket + "dst-cli-" + n + "/"}));
        cli_copy.correct = cli_copy.correct && complete(moto, "dst-cli-" + n + "/");
        cli_delete.samples.push_back(aws(proxy, {"rm", bucket + "del-cli/"}));
        cli_delete.correct = cli_delete.correct && listed(moto, "del-cli/").empty();
      }
    }
    clear(moto, "copies/");
    clear(moto, "floor-" + n + "/");
    clear(moto, "dst-cli-" + n + "/");
    clear(moto_other, "");
    clear(moto, ".jorvo-trash/");
  }
  proxy.reset();

  const double same = ours_same.median_ms(), cross = ours_cross.median_ms(), del = ours_delete.median_ms();
  const double cli_cp = cli_copy.median_ms(), cli_rm = cli_delete.median_ms();
  std::printf("jobs on %d objects of %zu bytes, %d ms added per request by the proxy, median of %d rounds\n",
              OBJECTS, OBJECT_SIZE, LATENCY_MS, ROUNDS);
  std::printf("ours: Vfs concurrency %zu and the pool's HTTP limit %zu (the agent sets both from\n"
              "  backend_concurrency), catalogue under a temporary HOME; awscli: its defaults\n",
              CONCURRENCY, CONCURRENCY);
  std::printf("moto alone, ms per request (1 at a time / %zu at once): CopyObject %.2f / %.2f, "
              "DeleteObject %.2f / %.2f\n",
              CONCURRENCY, copy_serial, copy_parallel, delete_serial, delete_parallel);
  print_series("copy, same bucket (ours)", ours_same);
  print_series("copy, awscli", cli_copy);
  print_series("copy, our client alone", floor);
  print_series("copy, other bucket (ours)", ours_cross);
  print_series("delete (ours, with trash)", ours_delete);
  print_series("delete, awscli", cli_delete);
  std::printf("  same-bucket copy ours / awscli %.3f\n", same / cli_cp);
  std::printf("  cross-bucket copy ours / awscli same-bucket copy %.3f (no goal: across buckets we\n"
              "    stream every object, while awscli copies on the server)\n",
              cross / cli_cp);
  std::printf("  delete ours / awscli %.3f (ours first copies every object to the trash)\n", del / cli_rm);
  bool ok = true;
  ok &= goal("every run left the expected objects (targets, removals, 500 trash copies)",
             ours_same.correct && ours_cross.correct && ours_delete.correct && cli_copy.correct &&
                 cli_delete.correct && floor.correct);
  ok &= goal("same-bucket copy ours / awscli <= 1.0", same / cli_cp <= 1.0);
  ok &= goal("delete ours / awscli <= 2.0", del / cli_rm <= 2.0);
  std::printf("%s\n", ok ? "all goals met" : "a goal was MISSED");
  return ok ? 0 : 1;
}
