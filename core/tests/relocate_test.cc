// The copy and move job. Storage is a real moto server behind our fault
// proxy, whose request log shows what was sent and in which order, or the
// fast listing server for enumerations of 100,000 keys; the catalogue is a
// real file under a temporary HOME, read back row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include "catalogue_support.h"
#include "ops_fixture.h"
#include "wexa/format.h"
#include "wexa/store.h"
#include "wexa/testing/list_server.h"
#include "wexa/vfs/vfs.h"
#include "wexa/write_hook.h"

namespace wexa::vfs::test {
namespace {

using s3::StorageError;
using testing::FaultProxy;
using Keys = std::vector<std::string>;
using Objects = std::map<std::string, std::string>;  // key -> content

Keys sorted(Keys keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// How a task ended: "ok", the VfsError's debug form, the StorageError's
// kind, or the text of any other error.
std::string describe(const Error& e) {
  if (const VfsError* v = e.find<VfsError>()) return v->debug();
  if (const StorageError* s = s3::storage_error(e)) return std::string(s3::kind_name(s->kind()));
  return e.text();
}

std::string outcome(awaitable<void> task) {
  try {
    run(std::move(task));
  } catch (const Error& e) {
    return describe(e);
  }
  return "ok";
}

std::string finish(Job job) { return outcome(Job::wait(std::move(job))); }

Job start(const std::shared_ptr<Vfs>& vfs, const std::string& from, const std::string& to, bool move) {
  return Vfs::relocate(vfs, VPath::parse(from), VPath::parse(to), move);
}

std::string stale_line(const std::string& ns) {
  return "core index update failed for namespace " + format::escape_line(ns) + ": backend operation did not finish\n";
}

// A workspace on fresh moto buckets, reached through the proxy, with the
// catalogue under a temporary HOME. Each bucket is a namespace of its own.
class RelocateTest : public ::testing::Test {
 protected:
  RelocateTest() : db_(Db::open_shared()), raw_(testing::catalogue_file(home_)) {
    if (!db_) throw std::runtime_error("the catalogue did not open");
    testing::S3Server& server = testing::S3Server::shared();
    moto_ = server.endpoint();
    proxy_ = std::make_unique<FaultProxy>(moto_);
  }

  std::string fresh_bucket() {
    std::string bucket = testing::S3Server::unique_bucket("relocate");
    testing::S3Server::shared().create_bucket(bucket);
    return bucket;
  }

  Mount mount(std::string name, const std::string& bucket, std::string prefix = "",
              MountMode mode = MountMode::Full) const {
    return Mount{std::move(name), profile_for(proxy_->endpoint(), bucket), "", std::move(prefix), mode};
  }

  // The namespace key of every mount of `bucket`.
  std::string ns(const std::string& bucket) const { return mount("x", bucket).namespace_key(); }

  std::shared_ptr<Vfs> workspace(std::vector<Mount> mounts, std::size_t concurrency = 8) {
    OperatorPool pool;
    pool.TEST_configure([](s3::ClientConfig& c) { c.layers = s3::test::quick_layers(); });
    std::shared_ptr<Vfs> vfs = Vfs::create(std::move(mounts), std::move(pool), db_);
    vfs->concurrency = concurrency;
    return vfs;
  }

  s3::StorageClient direct(const std::string& bucket) const {
    return s3::StorageClient::build(s3::test::config_for(moto_, bucket));
  }

  void put(const std::string& bucket, const Objects& objects) const {
    s3::StorageClient c = direct(bucket);
    for (const auto& [key, body] : objects) run(c.write(key, body));
  }

  // Every object of the bucket with its content.
  Objects stored(const std::string& bucket) const { return s3::test::contents_of(direct(bucket)); }

  // Records `objects` as if they had been written through the workspace.
  void seed(const std::string& bucket, const Objects& objects) {
    for (const auto& [key, body] : objects) run(write_hook::record_object(db_, ns(bucket), key, body.size()));
  }

  // The change rows of the bucket's namespace, "path|kind", in journal order.
  Keys changes(const std::string& bucket) {
    return raw_.rows("SELECT c.path || '|' || c.kind FROM changes c JOIN namespaces n ON n.id = c.ns"
                     " WHERE n.key = '" + ns(bucket) + "' ORDER BY c.id");
  }

  // The file rows of the bucket's namespace, "key|size", sorted.
  Keys recorded_files(const std::string& bucket) {
    return raw_.rows("SELECT d.path || o.name || '|' || o.size FROM objects o JOIN dirs d ON d.id = o.dir"
                     " JOIN namespaces n ON n.id = d.ns WHERE n.key = '" + ns(bucket) +
                     "' AND o.is_dir = 0 ORDER BY 1");
  }

  std::string indexed_at(const std::string& bucket) {
    return raw_.one("SELECT ifnull(indexed_at, 'NULL') FROM namespaces WHERE key = '" + ns(bucket) + "'");
  }

  // Gives the bucket's namespace an index ten seconds old. A mark for
  // re-indexing ages an index time; a namespace never indexed keeps none.
  void index_recently(const std::string& bucket) {
    runtime::io(db_->write([key = ns(bucket)](db::Conn& c) { store::namespace_id(c, key); }));
    raw_.exec("UPDATE namespaces SET indexed_at = " + std::to_string(format::unix_now() - 10) + " WHERE key = '" +
              ns(bucket) + "'");
  }
  // Whether the bucket's namespace is marked: its index time aged by hours.
  bool marked(const std::string& bucket) {
    std::string at = indexed_at(bucket);
    return at != "NULL" && at != "" && std::stoll(at) < format::unix_now() - 3600;
  }

  // The requests of the proxy's log that wrote or removed something.
  Keys writes() const {
    Keys out;
    for (const Seen& r : proxy_->requests()) {
      if (r.method != "GET" && r.method != "HEAD") out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  // GETs of objects (not listings): the bytes that went through the process.
  int object_reads() const {
    int n = 0;
    for (const Seen& r : proxy_->requests()) n += r.method == "GET" && !contains(r.target, "list-type");
    return n;
  }

  std::vector<Keys> deleted_parts() const {
    std::vector<Keys> out;
    for (const Seen& r : proxy_->requests()) {
      if (r.method == "POST" && contains(r.target, "?delete")) out.push_back(r.keys);
    }
    return out;
  }

  // Waits, boundedly, until `n` requests are held at the proxy.
  void wait_in_flight(int n) const {
    testing::eventually([&] { return proxy_->stats().in_flight == n; });
    ASSERT_EQ(proxy_->stats().in_flight, n);
  }

  testing::TempHome home_;
  std::optional<Db> db_;
  testing::RawDb raw_;
  std::string moto_;
  std::unique_ptr<FaultProxy> proxy_;
};

// A folder with files of 10, 20, 30 and 40 bytes, two markers (one nested),
// an implicit folder, and a trash folder that is never copied.
const Objects TREE = {
    {"team/src/a.txt", std::string(10, 'a')},
    {"team/src/imp/d.txt", std::string(40, 'd')},
    {"team/src/sub/", ""},
    {"team/src/sub/b.txt", std::string(20, 'b')},
    {"team/src/sub/deep/", ""},
    {"team/src/sub/deep/c.txt", std::string(30, 'c')},
    {"team/src/.jorvo-trash/7/old.txt", "old"},
    {"team/src-other.txt", "beside"},
};
// TREE's files, as the catalogue knew them before the job.
const Objects TREE_FILES = {
    {"team/src/a.txt", std::string(10, 'a')},
    {"team/src/imp/d.txt", std::string(40, 'd')},
    {"team/src/sub/b.txt", std::string(20, 'b')},
    {"team/src/sub/deep/c.txt", std::string(30, 'c')},
};

// What the copy of TREE's folder to the folder key `dst` holds.
Objects copied_tree(const std::string& dst) {
  return {{dst, ""},
          {dst + "a.txt", std::string(10, 'a')},
          {dst + "imp/d.txt", std::string(40, 'd')},
          {dst + "sub/", ""},
          {dst + "sub/b.txt", std::string(20, 'b')},
          {dst + "sub/deep/", ""},
          {dst + "sub/deep/c.txt", std::string(30, 'c')}};
}

Objects merged(Objects a, const Objects& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST_F(RelocateTest, CopiesAndMovesAFolderOnTheServerWithinANamespaceAndStreamedAcross) {
  struct Route {
    std::string name;
    std::string target_mount;  // docs: prefix team; shared: the same bucket, prefix pub; remote: another bucket
    std::string target_prefix;
    bool server_side;
  };
  for (const Route& route : {Route{"within one mount", "docs", "team/", true},
                             Route{"two mounts of one bucket", "shared", "pub/", true},
                             Route{"two buckets", "remote", "", false}}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(route.name + (move ? ", move" : ", copy"));
      const std::string here = fresh_bucket();
      const std::string there = route.target_mount == "remote" ? fresh_bucket() : here;
      std::shared_ptr<Vfs> vfs = workspace(
          {mount("docs", here, "team"), mount("shared", here, "pub"), mount("remote", there)});
      put(here, TREE);
      seed(here, TREE_FILES);
      const std::size_t seeded = changes(here).size();
      proxy_->reset();

      Job job = start(vfs, "/docs/src", "/" + route.target_mount + "/dst", move);
      std::shared_ptr<Progress> progress = job.progress;
      ASSERT_EQ(finish(std::move(job)), "ok");
      EXPECT_EQ(progress->total.load(), 100u);
      EXPECT_EQ(progress->done.load(), 100u);

      // Storage: the tree arrived whole, without the trash and with a marker
      // for the target folder although the source had none; a move left
      // only the trash and the neighbour behind.
      const std::string dst = route.target_prefix + "dst/";
      Objects left = TREE;
      if (move) {
        left = {{"team/src/.jorvo-trash/7/old.txt", "old"}, {"team/src-other.txt", "beside"}};
      }
      if (here == there) {
        EXPECT_EQ(stored(here), merged(left, copied_tree(dst)));
      } else {
        EXPECT_EQ(stored(here), left);
        EXPECT_EQ(stored(there), copied_tree(dst));
      }
      EXPECT_EQ(object_reads(), route.server_side ? 0 : 4);

      // A move removes files first, then markers deepest first, the source
      // folder's own last, and only once every target was written.
      if (move) {
        std::vector<Keys> parts = deleted_parts();
        ASSERT_EQ(parts.size(), 4u);
        EXPECT_EQ(sorted(parts[0]), (Keys{"team/src/a.txt", "team/src/imp/d.txt", "team/src/sub/b.txt",
                                          "team/src/sub/deep/c.txt"}));
        EXPECT_EQ(parts[1], Keys{"team/src/sub/deep/"});
        EXPECT_EQ(parts[2], Keys{"team/src/sub/"});
        EXPECT_EQ(parts[3], Keys{"team/src/"});
        Keys sent = writes();
        auto first_delete = std::find_if(sent.begin(), sent.end(),
                                         [](const std::string& w) { return w.starts_with("POST"); });
        ASSERT_NE(first_delete, sent.end());
        EXPECT_EQ(std::count_if(sent.begin(), first_delete, [](const std::string& w) { return w.starts_with("PUT"); }),
                  7);
        EXPECT_TRUE(std::all_of(first_delete, sent.end(), [](const std::string& w) { return w.starts_with("POST"); }));
      } else {
        EXPECT_TRUE(deleted_parts().empty());
      }

      // The catalogue: every target recorded as it was written (files in any
      // order, then the markers); a move's source leaves as one folder, after
      // everything else.
      Keys target_rows = changes(there);
      if (here == there) target_rows.erase(target_rows.begin(), target_rows.begin() + static_cast<std::ptrdiff_t>(seeded));
      ASSERT_EQ(target_rows.size(), 7u + (move && here == there ? 1 : 0));
      EXPECT_EQ(sorted(Keys(target_rows.begin(), target_rows.begin() + 4)),
                (Keys{dst + "a.txt|write", dst + "imp/d.txt|write", dst + "sub/b.txt|write",
                      dst + "sub/deep/c.txt|write"}));
      EXPECT_EQ(Keys(target_rows.begin() + 4, target_rows.begin() + 7),
                (Keys{dst + "|write", dst + "sub/|write", dst + "sub/deep/|write"}));
      if (move) { EXPECT_EQ(changes(here).back(), "team/src/|delete"); }

      Keys targets = {dst + "a.txt|10", dst + "imp/d.txt|40", dst + "sub/b.txt|20", dst + "sub/deep/c.txt|30"};
      Keys sources = {"team/src/a.txt|10", "team/src/imp/d.txt|40", "team/src/sub/b.txt|20",
                      "team/src/sub/deep/c.txt|30"};
      Keys expected_here = move ? Keys{} : sources;
      if (here == there) expected_here.insert(expected_here.end(), targets.begin(), targets.end());
      EXPECT_EQ(recorded_files(here), sorted(expected_here));
      if (here != there) { EXPECT_EQ(recorded_files(there), targets); }
      EXPECT_EQ(indexed_at(here), "NULL");  // nothing failed, nothing marked
    }
  }
}

TEST_F(RelocateTest, CopiesAndMovesAFile) {
  struct Case {
    std::string to;
    bool move;
    std::string target_key;
    bool other_bucket;
  };
  // On a mount without prefix, a target in folders that do not exist yet
  // gets no markers for them.
  for (const Case& c : {Case{"/plain/new/sub/b.txt", false, "new/sub/b.txt", false},
                        Case{"/docs/renamed.txt", true, "team/renamed.txt", false},
                        Case{"/remote/far.txt", true, "far.txt", true}}) {
    SCOPED_TRACE(c.to + (c.move ? " (move)" : " (copy)"));
    const std::string here = fresh_bucket();
    const std::string there = c.other_bucket ? fresh_bucket() : here;
    std::shared_ptr<Vfs> vfs = workspace({mount("docs", here, "team"), mount("plain", here), mount("remote", there)});
    const std::string body = "twelve bytes";
    put(here, {{"team/a.txt", body}});
    seed(here, {{"team/a.txt", body}});
    proxy_->reset();

    Job job = start(vfs, "/docs/a.txt", c.to, c.move);
    std::shared_ptr<Progress> progress = job.progress;
    ASSERT_EQ(finish(std::move(job)), "ok");
    EXPECT_EQ(progress->total.load(), 12u);
    EXPECT_EQ(progress->done.load(), 12u);

    Objects want_here = c.move ? Objects{} : Objects{{"team/a.txt", body}};
    if (!c.other_bucket) want_here[c.target_key] = body;
    EXPECT_EQ(stored(here), want_here);
    if (c.other_bucket) { EXPECT_EQ(stored(there), (Objects{{c.target_key, body}})); }
    for (const std::string& w : writes()) EXPECT_FALSE(w.ends_with("/")) << "a marker was written: " << w;
    EXPECT_EQ(object_reads(), c.other_bucket ? 1 : 0);

    // The seed's row, then the copy's record before the source's deletion.
    Keys journal_here = {"team/a.txt|write"};
    if (!c.other_bucket) journal_here.push_back(c.target_key + "|write");
    if (c.move) journal_here.push_back("team/a.txt|delete");
    EXPECT_EQ(changes(here), journal_here);
    if (c.other_bucket) { EXPECT_EQ(changes(there), Keys{c.target_key + "|write"}); }
    Keys want_rows = c.move ? Keys{} : Keys{"team/a.txt|12"};
    if (!c.other_bucket) want_rows.push_back(c.target_key + "|12");
    EXPECT_EQ(recorded_files(here), sorted(want_rows));
    if (c.other_bucket) { EXPECT_EQ(recorded_files(there), Keys{c.target_key + "|12"}); }
  }
}

// The job lists the sizes of the files it copies: one over the copy limit is
// copied in parts, without a CopyObject first, and a small one in one copy.
TEST_F(RelocateTest, AFileTooLargeForOneCopyIsCopiedInParts) {
  const std::string here = fresh_bucket();
  OperatorPool pool;
  pool.TEST_configure([](s3::ClientConfig& c) {
    c.layers = s3::test::quick_layers();
    small_copy_limit(c);
  });
  std::shared_ptr<Vfs> vfs = Vfs::create({mount("docs", here, "team")}, std::move(pool), db_);
  const std::string big = pattern(12 * MiB, 11);
  put(here, {{"team/src/big.bin", big}, {"team/src/small.txt", "small"}});
  proxy_->reset();
  ASSERT_EQ(finish(start(vfs, "/docs/src", "/docs/dst", /*move=*/true)), "ok");
  Objects now = stored(here);
  EXPECT_EQ(now.size(), 3u);
  EXPECT_TRUE(now["team/dst/big.bin"] == big);
  EXPECT_EQ(now["team/dst/small.txt"], "small");
  EXPECT_EQ(now.count("team/dst/"), 1u);
  Keys whole, parts;
  for (const Seen& s : proxy_->requests()) {
    if (whole_copy(s)) whole.push_back(s.target);
    if (part_copy(s)) parts.push_back(s.target.substr(0, s.target.find('?')));
  }
  EXPECT_EQ(whole, Keys{"/" + here + "/team/dst/small.txt"});
  EXPECT_EQ(parts, Keys(3, "/" + here + "/team/dst/big.bin"));
  EXPECT_EQ(pending_uploads(moto_, here), 0);
}

TEST_F(RelocateTest, RefusalsStartNoJob) {
  const std::string bucket = fresh_bucket();
  std::shared_ptr<Vfs> vfs = workspace({mount("docs", bucket, "team"), mount("w", bucket, "w", MountMode::Write),
                                        mount("r", bucket, "r", MountMode::Read)});
  struct Case {
    std::string from, to;
    bool move;
    std::string expected;
  };
  const std::string long_key(1020, 'k');  // a valid path whose backend key is too long
  for (const Case& c : {Case{"/w/a.txt", "/docs/a.txt", true, "ReadOnly"},
                        Case{"/w/", "/docs/x", true, "ReadOnly"},  // permission goes before the root
                        Case{"/docs/a.txt", "/r/a.txt", false, "ReadOnly"},
                        Case{"/nope/a", "/docs/b", false, "OutsideWorkspace"},
                        Case{"/", "/docs/b", false, "OutsideWorkspace"},
                        Case{"/docs/a.txt", "/", false, "OutsideWorkspace"},
                        Case{"/docs/" + long_key, "/docs/b", false, "InvalidPath"},
                        Case{"/docs/", "/docs/b", false, "InvalidPath"},
                        Case{"/docs/a.txt", "/w", false, "InvalidPath"}}) {
    std::string got = "a job";
    try {
      Job job = start(vfs, c.from, c.to, c.move);
    } catch (const Error& e) {
      got = describe(e);
    }
    EXPECT_EQ(got, c.expected) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(proxy_->stats().requests, 0);
  EXPECT_EQ(raw_.one("SELECT count(*) FROM namespaces"), "0");
}

TEST_F(RelocateTest, ImpossibleTargetsEndTheJobWithoutWritingAndMarkBothSides) {
  const std::string bucket = fresh_bucket();
  // `all` sees the same objects as `docs`, so its keys must be compared as
  // keys of one namespace.
  std::shared_ptr<Vfs> vfs = workspace({mount("docs", bucket, "team"), mount("all", bucket)});
  // A key of 1010 bytes, which would grow past 1024 below a longer folder name.
  const std::string long_name(1000, 'n');
  const Objects before = {{"team/a.txt", "a"}, {"team/src/x.txt", "x"}, {"team/src/sub/y.txt", "y"},
                          {"team/long/" + long_name, "l"}};
  put(bucket, before);
  struct Case {
    std::string from, to;
    std::string expected;
  };
  for (const Case& c : {Case{"/docs/a.txt", "/docs/a.txt", "InvalidPath"},
                        Case{"/docs/src/", "/docs/src/sub/", "InvalidPath"},
                        Case{"/docs/src", "/docs/src/", "InvalidPath"},
                        Case{"/docs/src", "/all/team/src/new", "InvalidPath"},
                        Case{"/docs/a.txt", "/docs/dir/", "InvalidPath"},
                        Case{"/docs/missing", "/docs/x", "NotFound"},
                        Case{"/docs/long", "/docs/a-much-longer-folder-name", "InvalidPath"}}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(c.from + " -> " + c.to + (move ? " (move)" : " (copy)"));
      index_recently(bucket);
      proxy_->reset();
      testing::StderrCapture err;
      Job job = start(vfs, c.from, c.to, move);
      std::shared_ptr<Progress> progress = job.progress;
      EXPECT_EQ(finish(std::move(job)), c.expected);
      EXPECT_EQ(writes(), Keys{});
      EXPECT_EQ(progress->total.load(), 0u);
      EXPECT_EQ(err.text(), stale_line(ns(bucket)) + stale_line(ns(bucket)));
      EXPECT_TRUE(marked(bucket));
    }
  }
  EXPECT_EQ(stored(bucket), before);
  EXPECT_EQ(changes(bucket), Keys{});
}

TEST_F(RelocateTest, AnOccupiedTargetIsAConflictAndNothingIsWritten) {
  const std::string here = fresh_bucket();
  const std::string there = fresh_bucket();
  std::shared_ptr<Vfs> vfs = workspace({mount("docs", here), mount("remote", there)});
  const Objects before_here = {{"a.txt", "new"},  {"b.txt", "old"},       {"src/x.txt", "x"},
                               {"taken/", ""},    {"implied/y.txt", "y"}};
  const Objects before_there = {{"a.txt", "there"}};
  put(here, before_here);
  put(there, before_there);
  auto etag_of = [this](const std::string& bucket, const std::string& key) {
    return run(direct(bucket).stat(key)).etag;
  };
  struct Case {
    std::string from, to;
    std::optional<std::string> etag;  // the occupant's, as the service reports it
  };
  for (const Case& c : {Case{"/docs/a.txt", "/docs/b.txt", etag_of(here, "b.txt")},
                        Case{"/docs/a.txt", "/remote/a.txt", etag_of(there, "a.txt")},
                        // A folder that is only its marker is occupied.
                        Case{"/docs/src", "/docs/taken", etag_of(here, "taken/")},
                        // An implicit folder has no etag to report.
                        Case{"/docs/src", "/docs/implied", std::nullopt}}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(c.from + " -> " + c.to + (move ? " (move)" : " (copy)"));
      proxy_->reset();
      testing::StderrCapture err;
      Job job = start(vfs, c.from, c.to, move);
      std::shared_ptr<Progress> progress = job.progress;
      EXPECT_EQ(finish(std::move(job)), VfsError::conflict(c.etag, /*changed=*/false).debug());
      EXPECT_EQ(writes(), Keys{});
      EXPECT_EQ(progress->total.load(), 0u);
      EXPECT_EQ(err.text(), stale_line(ns(here)) + stale_line(ns(c.to.starts_with("/remote/") ? there : here)));
    }
  }
  EXPECT_EQ(stored(here), before_here);
  EXPECT_EQ(stored(there), before_there);
  EXPECT_EQ(raw_.one("SELECT count(*) FROM changes"), "0");
}

TEST_F(RelocateTest, ACancelBeforeTheCopiesWritesNothing) {
  const std::string bucket = fresh_bucket();
  std::shared_ptr<Vfs> vfs = workspace({mount("docs", bucket)});
  put(bucket, {{"a.txt", "a"}});
  index_recently(bucket);
  proxy_->reset();
  proxy_->hold_next(1);  // the stat of the source
  testing::StderrCapture err;
  Job job = start(vfs, "/docs/a.txt", "/docs/b.txt", /*move=*/true);
  wait_in_flight(1);
  job.progress->request_cancel();
  proxy_->release();
  std::shared_ptr<Progress> progress = job.progress;
  EXPECT_EQ(finish(std::move(job)), "Cancelled");
  EXPECT_EQ(proxy_->stats().requests, 1);
  EXPECT_EQ(progress->total.load(), 0u);
  EXPECT_EQ(stored(bucket), (Objects{{"a.txt", "a"}}));
  EXPECT_EQ(err.text(), stale_line(ns(bucket)) + stale_line(ns(bucket)));
  EXPECT_TRUE(marked(bucket));
}

TEST_F(RelocateTest, ACancelDuringTheCopiesLetsThoseInFlightEndAndKeepsThem) {
  const std::string bucket = fresh_bucket();
  std::shared_ptr<Vfs> vfs = workspace({mount("docs", bucket)}, /*concurrency=*/2);
  Objects files;
  for (int i = 0; i < 5; ++i) files["src/f" + std::to_string(i)] = std::string(static_cast<std::size_t>(i + 1), 'x');
  Objects before = files;
  before["src/sub/"] = "";
  put(bucket, before);
  proxy_->reset();
  // The first two copies wait at the proxy while the job is cancelled.
  proxy_->hold_next(2, "PUT");
  testing::StderrCapture err;
  Job job = start(vfs, "/docs/src", "/docs/dst", /*move=*/true);
  wait_in_flight(2);
  EXPECT_EQ(job.progress->total.load(), 15u);
  job.progress->request_cancel();
  proxy_->release();
  std::shared_ptr<Progress> progress = job.progress;
  EXPECT_EQ(finish(std::move(job)), "Cancelled");

  // Steps start in list order: the two in flight were the first two files.
  // Nothing else was copied, no marker made, no source removed.
  EXPECT_EQ(stored(bucket), merged(before, {{"dst/f0", "x"}, {"dst/f1", "xx"}}));
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(progress->done.load(), 3u);
  EXPECT_EQ(sorted(changes(bucket)), (Keys{"dst/f0|write", "dst/f1|write"}));
  EXPECT_EQ(recorded_files(bucket), (Keys{"dst/f0|1", "dst/f1|2"}));
  EXPECT_EQ(err.text(), stale_line(ns(bucket)) + stale_line(ns(bucket)));
}

TEST_F(RelocateTest, AFailedMoveKeepsEverySourceAndMarksBothNamespaces) {
  struct Case {
    std::string name;
    std::string method, match;  // the request the proxy fails for good
    Keys copied;                // target files present afterwards
    bool markers;               // whether the target markers were made
  };
  for (const Case& c : {Case{"a copy fails", "PUT", "dst/b.txt", {"dst/a.txt", "dst/c.txt"}, false},
                        Case{"the removal fails", "POST", "?delete", {"dst/a.txt", "dst/b.txt", "dst/c.txt"}, true}}) {
    SCOPED_TRACE(c.name);
    const std::string here = fresh_bucket();
    const std::string there = fresh_bucket();
    std::shared_ptr<Vfs> vfs = workspace({mount("docs", here), mount("remote", there)});
    const Objects sources = {{"src/a.txt", "aa"}, {"src/b.txt", "bbb"}, {"src/c.txt", "c"}, {"src/m/", ""}};
    put(here, sources);
    seed(here, {{"src/a.txt", "aa"}, {"src/b.txt", "bbb"}, {"src/c.txt", "c"}});
    index_recently(here);
    index_recently(there);
    proxy_->reset();
    proxy_->inject(c.method, c.match, 403,
                   "<Error><Code>AccessDenied</Code><Message>refused</Message></Error>", 100);
    testing::StderrCapture err;
    Job job = start(vfs, "/docs/src", "/remote/dst", /*move=*/true);
    std::shared_ptr<Progress> progress = job.progress;
    EXPECT_EQ(finish(std::move(job)), "PermissionDenied");

    Objects want_there;
    Keys want_rows;
    for (const std::string& key : c.copied) {
      want_there[key] = sources.at("src/" + key.substr(4));
      want_rows.push_back(key + "|" + std::to_string(want_there[key].size()));
    }
    if (c.markers) want_there.insert({{"dst/", ""}, {"dst/m/", ""}});
    EXPECT_EQ(stored(there), want_there);
    EXPECT_EQ(stored(here), sources);
    EXPECT_EQ(recorded_files(there), want_rows);
    EXPECT_EQ(recorded_files(here), (Keys{"src/a.txt|2", "src/b.txt|3", "src/c.txt|1"}));
    for (const std::string& row : changes(here)) EXPECT_FALSE(row.ends_with("|delete")) << row;
    EXPECT_EQ(progress->done.load(), c.markers ? 6u : 3u);
    EXPECT_EQ(err.text(), stale_line(ns(here)) + stale_line(ns(there)));
    const std::int64_t six_hours_ago = format::unix_now() - 21600;
    for (const std::string& bucket : {here, there}) {
      std::int64_t at = std::stoll(indexed_at(bucket));
      EXPECT_LE(at, six_hours_ago) << bucket;
      EXPECT_GE(at, six_hours_ago - 120) << bucket;
    }
  }
}

// 100,000 entries on the fast listing server, which moto could not serve in
// reasonable time. The target sits behind the proxy, so every write shows.
TEST_F(RelocateTest, AFolderMayHoldOneHundredThousandEntriesAndNoMore) {
  testing::ListServerOptions o;
  o.generate = {"flat:100000@exact/", "flat:100001@over/"};
  testing::ListServer server(o);
  FaultProxy target_proxy(server.endpoint());
  Mount source{"src", profile_for(server.endpoint(), server.bucket()), "", "", MountMode::Read};
  Mount target{"dst", profile_for(target_proxy.endpoint(), server.bucket()), "", "", MountMode::Write};
  OperatorPool pool;
  pool.TEST_configure([](s3::ClientConfig& c) { c.layers = s3::test::quick_layers(); });
  std::shared_ptr<Vfs> vfs = Vfs::create({source, target}, std::move(pool), db_);
  vfs->concurrency = 2;
  testing::StderrCapture err;

  Job over = start(vfs, "/src/over", "/dst/over-copy", /*move=*/false);
  std::shared_ptr<Progress> over_progress = over.progress;
  EXPECT_EQ(finish(std::move(over)), "LimitReached");
  EXPECT_EQ(over_progress->total.load(), 0u);
  for (const Seen& r : target_proxy.requests()) EXPECT_EQ(r.method, "GET") << r.target;

  // Exactly the bound is enumerated and copying begins; the cancel then
  // spares the test 100,000 copies.
  target_proxy.reset();
  target_proxy.hold_next(2, "PUT");
  Job exact = start(vfs, "/src/exact", "/dst/exact-copy", /*move=*/false);
  testing::eventually([&] { return target_proxy.stats().in_flight == 2; });
  ASSERT_EQ(target_proxy.stats().in_flight, 2);
  std::shared_ptr<Progress> progress = exact.progress;
  EXPECT_EQ(progress->total.load(), 100000u);
  progress->request_cancel();
  target_proxy.release();
  EXPECT_EQ(finish(std::move(exact)), "Cancelled");
  EXPECT_EQ(progress->done.load(), 2u);
  EXPECT_EQ(raw_.one("SELECT count(*) FROM changes"), "2");
  const std::string marks = stale_line(source.namespace_key()) + stale_line(target.namespace_key());
  EXPECT_EQ(err.text(), marks + marks);
}

}  // namespace
}  // namespace wexa::vfs::test
