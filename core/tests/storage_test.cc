// Live storage: whether something exists at a key, against moto (a
// permission failure from a moto that checks signatures); listings of a
// folder or a subtree, serial and sharded, against moto and, where many keys
// are needed, the fast listing server, through the fault proxy.
#include "wexa/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "ops_fixture.h"
#include "wexa/runtime.h"
#include "wexa/testing/list_server.h"
#include "wexa/testing/support.h"

namespace wexa::vfs::test {
namespace {

TEST_F(OpsTest, OccupiedAnswersFromStatOrAOneKeyListing) {
  s3::StorageClient c = direct();
  run(c.create_dir("only-marker/"));
  run(c.write("full/deep/a.txt", "a"));
  run(c.write("f.txt", "f"));
  struct Case {
    std::string key;
    bool is_dir;
    bool want;
  };
  const Case cases[] = {
      {"only-marker/", true, true},  // the folder's own marker counts
      {"full/", true, true},         // something below, however deep
      {"empty/", true, false},
      {"full/deep/a.txt/", true, false},
      {"f.txt", false, true},
      {"missing.txt", false, false},
      {"full/", false, false},  // a folder is no file
  };
  s3::StorageClient through = proxied();
  for (const Case& k : cases) {
    proxy->reset();
    EXPECT_EQ(run(storage::occupied(through, k.key, k.is_dir)), k.want) << k.key;
    std::vector<Seen> requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1u) << k.key;
    if (k.is_dir) {
      EXPECT_TRUE(contains(requests[0].target, "max-keys=1")) << requests[0].target;
    }
  }
}

TEST(OccupiedTest, APermissionFailureIsAnErrorNotAbsence) {
  testing::S3Server server;
  testing::require_python_module("botocore", "botocore");
  const std::string bucket = "signed-bucket";
  testing::ProcessResult r = testing::run_process(
      {"python3", std::string(WEXA_SOURCE_DIR) + "/testing/moto_iam.py", server.endpoint(), bucket});
  ASSERT_EQ(r.exit_code, 0) << "moto_iam.py failed: " << r.err;
  std::istringstream words(r.out);
  std::string key_id, secret;
  words >> key_id >> secret;
  s3::ClientConfig cfg = s3::test::config_for(server.endpoint(), bucket);
  cfg.access_key_id = key_id;
  cfg.secret_access_key = "not-" + secret;
  s3::StorageClient wrong = s3::StorageClient::build(cfg);
  for (bool is_dir : {false, true}) {
    std::optional<s3::StorageError> e =
        storage_failure(storage::occupied(wrong, is_dir ? "dir/" : "a.txt", is_dir));
    ASSERT_TRUE(e) << is_dir;
    EXPECT_EQ(e->kind(), Kind::PermissionDenied) << e->message();
  }
}

}  // namespace
}  // namespace wexa::vfs::test

// ---------------------------------------------------------------------------
// Live listings.

namespace wexa::vfs::test {
namespace {

using storage::BatchStream;

// What a listing stream delivered, item by item: "1000" for a batch of 1000
// entries, "error" for an error; `paths` holds every entry in arrival order.
struct Drained {
  std::vector<std::string> items;
  std::vector<std::string> paths;
  std::optional<Error> error;
};

awaitable<Drained> drain(BatchStream stream) {
  Drained out;
  for (;;) {
    std::optional<storage::BatchItem> item = co_await stream.recv();
    if (!item) break;
    if (!item->ok()) {
      out.items.push_back("error");
      out.error = item->error();
      continue;  // read on: nothing may follow an error
    }
    out.items.push_back(std::to_string(item->value().size()));
    for (const storage::Entry& e : item->value()) out.paths.push_back(e.path.str());
  }
  co_return out;
}

Drained drained(BatchStream stream) { return run(drain(std::move(stream))); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Writes one small object per key, a few dozen at a time.
awaitable<void> put_all(s3::StorageClient client, std::vector<std::string> keys) {
  constexpr std::size_t WAVE = 32;
  for (std::size_t at = 0; at < keys.size(); at += WAVE) {
    std::vector<runtime::JoinHandle<s3::ObjectMetadata>> wave;
    for (std::size_t i = at; i < std::min(keys.size(), at + WAVE); ++i) {
      wave.push_back(runtime::spawn(client.write(keys[i], "x")));
    }
    for (auto& h : wave) {
      s3::ObjectMetadata m = co_await h.join();
      (void)m;
    }
  }
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%05d", i);
    keys.push_back(prefix + name);
  }
  return keys;
}

s3::Capabilities serial_caps() {
  s3::Capabilities caps;
  caps.list_start_after = false;
  return caps;
}

struct Mode {
  const char* name;
  s3::Capabilities caps;
};
const Mode MODES[] = {{"sharded", {}}, {"serial", serial_caps()}};

TEST_F(OpsTest, ListingsHideTheKeyItselfTheRootEntryAndTheCacheFolder) {
  s3::StorageClient c = direct();
  run(c.create_dir("only/marker/"));
  for (const char* key : {".jorvo-cache/thumbs/1.png", "x/.jorvo-cache/y", "top.txt", "r/", "r/in.txt"}) {
    run(c.write(key, "k"));
  }
  s3::ClientConfig rooted = s3::test::config_for(moto, bucket);
  rooted.root = "r";
  for (const Mode& m : MODES) {
    s3::StorageClient through = proxied(m.caps);
    // A folder whose only object is its own marker lists nothing at all.
    EXPECT_TRUE(drained(storage::list_dir(through, "only/marker/")).items.empty()) << m.name;
    EXPECT_TRUE(drained(storage::list_tree(through, "only/marker/")).items.empty()) << m.name;

    Drained top = drained(storage::list_dir(through, "/"));
    EXPECT_EQ(sorted(top.paths), (std::vector<std::string>{"only/", "r/", "top.txt", "x/"})) << m.name;
    Drained all = drained(storage::list_tree(through, "/"));
    EXPECT_EQ(sorted(all.paths), (std::vector<std::string>{"only/marker/", "r/", "r/in.txt", "top.txt",
                                                           "x/.jorvo-cache/y"}))
        << m.name;

    // Under a client root, the root's own marker lists as "/".
    rooted.capabilities = m.caps;
    s3::StorageClient inside = s3::StorageClient::build(rooted);
    EXPECT_EQ(drained(storage::list_dir(inside, "/")).paths, (std::vector<std::string>{"in.txt"})) << m.name;
  }
}

TEST_F(OpsTest, SerialListingsSendFullBatchesAndDropTheBatchAFailureInterrupts) {
  run(put_all(direct(), numbered("many/", 2500)));
  s3::StorageClient serial = proxied(serial_caps());

  Drained level = drained(storage::list_dir(serial, "many/"));
  EXPECT_EQ(level.items, (std::vector<std::string>{"1000", "1000", "500"}));
  EXPECT_EQ(level.paths, numbered("many/", 2500));
  Drained tree = drained(storage::list_tree(serial, "many/"));
  EXPECT_EQ(tree.items, (std::vector<std::string>{"1000", "1000", "500"}));

  // The second page fails (permanently, so no retry hides it): the first
  // batch stays valid, and the entries gathered after it are not sent.
  proxy->inject("GET", "continuation-token", 403,
                "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
                "<Message>denied</Message></Error>");
  Drained cut = drained(storage::list_dir(serial, "many/"));
  EXPECT_EQ(cut.items, (std::vector<std::string>{"1000", "error"}));
  ASSERT_TRUE(cut.error);
  const s3::StorageError* e = s3::storage_error(*cut.error);
  ASSERT_NE(e, nullptr) << cut.error->text();
  EXPECT_EQ(e->kind(), Kind::PermissionDenied);
}

// The fast listing server behind the fault proxy, with enough keys for
// sharded listings to split.
class ShardedListTest : public ::testing::Test {
 protected:
  static constexpr int KEYS = 20'000;

  void SetUp() override {
    testing::ListServerOptions o;
    o.generate = {"flat:" + std::to_string(KEYS) + "@f/", "tree:2,4,3@t/"};
    server = std::make_unique<testing::ListServer>(o);
    proxy = std::make_unique<testing::FaultProxy>(server->endpoint());
  }

  s3::StorageClient client(s3::Capabilities caps = {}) const {
    s3::ClientConfig c = s3::test::config_for(proxy->endpoint(), server->bucket());
    c.capabilities = caps;
    return s3::StorageClient::build(c);
  }

  static void expect_each_once(const Drained& d, std::size_t want, const std::string& label) {
    EXPECT_FALSE(d.error) << label << ": " << d.error->text();
    EXPECT_EQ(d.paths.size(), want) << label;
    std::set<std::string> unique(d.paths.begin(), d.paths.end());
    EXPECT_EQ(unique.size(), d.paths.size()) << label << ": a key came twice";
    for (const std::string& p : d.items) EXPECT_LE(std::stoul(p), 1000u) << label;
  }

  std::unique_ptr<testing::ListServer> server;
  std::unique_ptr<testing::FaultProxy> proxy;
};

TEST_F(ShardedListTest, AFullPageSplitsAndEveryKeyComesOnce) {
  Drained level = drained(storage::list_dir(client(), "f/"));
  expect_each_once(level, KEYS, "list_dir");
  // The split shards opened their listings after a key.
  EXPECT_GT(proxy->stats().start_after_seen, 0);

  proxy->reset();
  Drained tree = drained(storage::list_tree(client(), "/"));
  expect_each_once(tree, KEYS + 16 * 3, "list_tree");
  EXPECT_GT(proxy->stats().start_after_seen, 0);

  // One level of a tree: its folders, each once.
  Drained dirs = drained(storage::list_dir(client(), "t/"));
  EXPECT_EQ(sorted(dirs.paths), (std::vector<std::string>{"t/dir-0/", "t/dir-1/", "t/dir-2/", "t/dir-3/"}));
}

TEST_F(ShardedListTest, AServerIgnoringStartAfterDeliversNoKeyTwice) {
  proxy->strip_start_after(true);
  expect_each_once(drained(storage::list_dir(client(), "f/")), KEYS, "list_dir");
  expect_each_once(drained(storage::list_tree(client(), "f/")), KEYS, "list_tree");
  EXPECT_GT(proxy->stats().start_after_seen, 0);
}

// At the bucket root, keys that begin with "/" sort before every other key,
// and split points taken from them begin with "/" too: a shard that started
// after such a point with its "/" lost would skip the keys in between.
TEST(ShardedRootTest, KeysWithALeadingSlashListLikeTheSerialListing) {
  testing::ListServerOptions o;
  o.generate = {"flat:3000@/", "flat:700@Data/", "flat:700@zz/"};
  testing::ListServer server(o);
  testing::FaultProxy proxy(server.endpoint());
  std::vector<std::string> want;
  for (const Mode& m : {MODES[1], MODES[0]}) {
    proxy.reset();
    s3::ClientConfig c = s3::test::config_for(proxy.endpoint(), server.bucket());
    c.capabilities = m.caps;
    Drained all = drained(storage::list_tree(s3::StorageClient::build(c), "/"));
    EXPECT_FALSE(all.error) << m.name << ": " << all.error->text();
    std::vector<std::string> got = sorted(all.paths);
    if (want.empty()) {
      want = got;
      ASSERT_EQ(want.size(), 4400u);
      EXPECT_EQ(want.front(), "/file-0000");
      continue;
    }
    EXPECT_GT(proxy.stats().start_after_seen, 0) << m.name;
    EXPECT_EQ(got.size(), want.size()) << m.name;
    EXPECT_EQ(got, want) << m.name;
  }
}

TEST_F(ShardedListTest, DroppingTheStreamStopsTheListing) {
  const int pages = KEYS / 1000;
  for (const Mode& m : MODES) {
    proxy->reset();
    {
      BatchStream stream = storage::list_dir(client(m.caps), "f/");
      std::optional<storage::BatchItem> first = run(stream.recv());
      ASSERT_TRUE(first && first->ok()) << m.name;
    }
    // Wait until no request is in flight and none has come for a while.
    int seen = -1;
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(50ms);
      testing::FaultProxy::Stats s = proxy->stats();
      quiet = (s.requests == seen && s.in_flight == 0) ? quiet + 1 : 0;
      seen = s.requests;
    }
    // What the buffers and the pulls in flight held when the consumer left;
    // nowhere near the whole listing.
    EXPECT_LT(seen, pages) << m.name;
    if (std::string(m.name) == "serial") {
      EXPECT_LE(seen, 5) << m.name;
    }
  }
}

}  // namespace
}  // namespace wexa::vfs::test
