// The streamed copy against a peer that streams the same bytes. Prints its
// figures and whether the goal holds; exits 1 when it is missed.
//
// A 64 MiB object is copied between two buckets of one moto server, once by
// vfs::jobs::transfer across namespaces (ranged reads into a multipart
// writer) and once by awscli piping a download into an upload
// (`aws s3 cp s3://a/x - | aws s3 cp - s3://b/y`) against the same endpoint.
// The runs alternate; each side's median of ROUNDS counts. Goal: ours is not
// slower, a ratio ours / awscli of at most 1.0.
//
// Also printed, to read the figures by: moto's time for the copy's 16
// sequential 4 MiB ranged reads alone and for one whole read. moto serves
// every ranged GET from a full copy of the object, so on this server a read
// costs about the same whatever its length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "wexa/pipe.h"
#include "wexa/runtime.h"
#include "wexa/s3/client.h"
#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"
#include "wexa/vfs/jobs.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr std::uint64_t SIZE = 64 * 1024 * 1024;
constexpr int ROUNDS = 7;

s3::StorageClient client(const std::string& endpoint, const std::string& bucket) {
  return s3::StorageClient::build(bench::server_config(endpoint, bucket));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check_size(const s3::StorageClient& c, const std::string& key) {
  s3::ObjectMetadata m = runtime::io(c.stat(key));
  if (m.content_length != SIZE) throw Error(key + " has " + std::to_string(m.content_length) + " bytes");
}

}  // namespace

int main() {
  if (!bench::have_awscli()) return 1;
  testing::S3Server server;
  const std::string a = "bench-a", b = "bench-b";
  server.create_bucket(a);
  server.create_bucket(b);
  s3::StorageClient source = client(server.endpoint(), a);
  s3::StorageClient target = client(server.endpoint(), b);
  std::string body(SIZE, '\0');
  for (std::uint64_t i = 0; i < SIZE; ++i) body[i] = static_cast<char>((i * 7 + (i >> 20)) & 0xff);
  runtime::io(source.write("x", std::move(body)));

  const std::map<std::string, std::string> aws_env = {
      {"AWS_ACCESS_KEY_ID", "testing"},   {"AWS_SECRET_ACCESS_KEY", "testing"},
      {"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_CONFIG_FILE", "/dev/null"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_EC2_METADATA_DISABLED", "true"},
      {"NO_PROXY", "*"}};
  const std::string url = " --endpoint-url " + server.endpoint();

  Clock::time_point start = Clock::now();
  for (std::uint64_t offset = 0; offset < SIZE; offset += pipe::READ_RANGE) {
    s3::ReadOptions range;
    range.range = s3::ByteRange{offset, pipe::READ_RANGE};
    std::string part = runtime::io(source.read("x", range));
  }
  double ranged_reads = seconds_since(start);
  start = Clock::now();
  std::string whole = runtime::io(source.read("x"));
  double whole_read = seconds_since(start);

  std::vector<double> ours, peer;
  for (int round = 0; round < ROUNDS; ++round) {
    std::string key = "ours-" + std::to_string(round);
    start = Clock::now();
    runtime::io(vfs::jobs::transfer(source, "x", target, key, /*same_namespace=*/false));
    ours.push_back(seconds_since(start));
    check_size(target, key);

    key = "aws-" + std::to_string(round);
    std::string pipeline = "set -o pipefail; aws s3 cp s3://" + a + "/x -" + url + " | aws s3 cp - s3://" + b +
                           "/" + key + url;
    start = Clock::now();
    testing::ProcessResult r = testing::run_process({"bash", "-c", pipeline}, aws_env);
    peer.push_back(seconds_since(start));
    if (r.exit_code != 0) {
      std::fprintf(stderr, "awscli failed: %s\n", r.err.c_str());
      return 1;
    }
    check_size(target, key);
  }

  double mine = median(ours), theirs = median(peer);
  double ratio = mine / theirs;
  bool ok = ratio <= 1.0;
  std::printf("streamed copy of %llu MiB between two buckets, median of %d:\n",
              static_cast<unsigned long long>(SIZE >> 20), ROUNDS);
  std::printf("  transfer  %.3f s (%.0f MiB/s)\n", mine, static_cast<double>(SIZE >> 20) / mine);
  std::printf("  awscli    %.3f s (%.0f MiB/s)\n", theirs, static_cast<double>(SIZE >> 20) / theirs);
  std::printf("  (moto alone: %llu ranged reads %.3f s, one whole read %.3f s)\n",
              static_cast<unsigned long long>(SIZE / pipe::READ_RANGE), ranged_reads, whole_read);
  std::printf("  ratio transfer / awscli %.3f (goal <= 1.0): %s\n", ratio, ok ? "goal met" : "goal missed");
  return ok ? 0 : 1;
}
