// The delete job against moto behind the fault proxy, with a real catalogue:
// the checks before the start, the trash copies, the removal mount by mount,
// the catalogue record, cancellation and the re-index marks of a failed job.
#include <set>

#include "workspace_fixture.h"

namespace wexa::vfs::test {
namespace {

// The two parts surround the printed namespace key in the stderr line written for each re-index
// mark; tests count whole lines or just the start.
const std::string MARK_LINE = "core index update failed for namespace ";
const std::string MARK_CAUSE = ": backend operation did not finish";

// A namespace key as the mark's line shows it, line feeds escaped.
std::string as_printed(const std::string& ns) {
  // For example, a key of "a", line feed, "b" comes out as "a", backslash, "n", "b".
  std::string out;
  for (char c : ns) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::vector<VPath> paths_of(const std::vector<std::string>& texts) {
  std::vector<VPath> out;
  for (const std::string& t : texts) out.push_back(VPath::parse(t));
  return out;
}

// The stamp folder of a trash key "{prefix}.jorvo-trash/{stamp}/...".
std::string stamp_of(const std::string& trash_key) {
  // For "team/.jorvo-trash/S/a.txt" the start lands just after the marker, and the substring runs
  // to the next slash, giving "S".
  std::size_t at = trash_key.find(".jorvo-trash/") + std::string(".jorvo-trash/").size();
  return trash_key.substr(at, trash_key.find('/', at) - at);
}

class DeleteTest : public WorkspaceTest {
 protected:
  Mount docs() { return mount("docs", "team"); }

  // "docs" maps bucket prefix "team" and allows deletes. "w" is a Write-mode mount, so deleting
  // there is refused as ReadOnly. `delete_max_size` caps the keys per DeleteObjects request.
  std::shared_ptr<Vfs> workspace(std::optional<std::size_t> delete_max_size = 1000) {
    return workspace_of({docs(), mount("w", "w", MountMode::Write)}, [delete_max_size](s3::ClientConfig& c) {
      c.capabilities.delete_max_size = delete_max_size;
    });
  }

  // The keys of each DeleteObjects request, in arrival order.
  std::vector<Keys> removals() const {
    std::vector<Keys> out;
    // Each removal arrives at the proxy as a POST, with the keys it carried recorded in
    // `Seen::keys`.
    for (const Seen& s : seen(*proxy, "POST")) out.push_back(s.keys);
    return out;
  }

  // Keeps the keys under a trash folder. `of` picks another bucket, as the mount-order test does
  // with its second bucket.
  Keys trash_keys(const std::string& of = "") const {
    Keys out;
    for (const std::string& k : keys(of)) {
      if (k.find(".jorvo-trash/") != std::string::npos) out.push_back(k);
    }
    return out;
  }
};

TEST_F(DeleteTest, ARefusedRequestStartsNothing) {
  std::shared_ptr<Vfs> vfs = workspace();
  put("team/a.txt", "a");
  put("w/x", "x");
  struct Case {
    std::vector<VPath> paths;
    std::string expected;
  };
  // Paths are checked one after another and the first bad one decides the error, so the same three
  // paths in a different order give a different error.
  for (const Case& c : {Case{{VPath()}, "OutsideWorkspace"}, Case{paths_of({"/docs/"}), "InvalidPath"},
                        Case{paths_of({"/docs"}), "InvalidPath"}, Case{paths_of({"/w/x"}), "ReadOnly"},
                        Case{paths_of({"/nope/a"}), "OutsideWorkspace"},
                        // The first path is fine; the second decides.
                        Case{paths_of({"/docs/a.txt", "/docs/", "/w/x"}), "InvalidPath"},
                        Case{paths_of({"/docs/a.txt", "/w/x", "/docs/"}), "ReadOnly"}}) {
    // `got` is left as "started" only if `delete_exact` returns, and no expected value is
    // "started".
    std::string got = "started";
    try {
      Job job = Vfs::delete_exact(vfs, c.paths);
      got = "started";
    } catch (const Error& e) {
      const VfsError* v = e.find<VfsError>();
      got = v ? v->debug() : e.text();
    }
    EXPECT_EQ(got, c.expected) << c.paths.back();
  }
  // A refused request sends no request, changes no key and records nothing in the catalogue.
  EXPECT_EQ(proxy->stats().requests, 0);
  EXPECT_EQ(keys(), (Keys{"team/a.txt", "w/x"}));
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

TEST_F(DeleteTest, AnEmptyListSucceedsWithoutARequest) {
  Job job = Vfs::delete_exact(workspace(), {});
  std::shared_ptr<Progress> progress = job.progress;
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");
  // With nothing to delete, both counters stay at zero and the job still ends "ok".
  EXPECT_EQ(progress->total.load(), 0u);
  EXPECT_EQ(progress->done.load(), 0u);
  EXPECT_EQ(proxy->stats().requests, 0);
}

TEST_F(DeleteTest, OneFileGoesToTheTrashThenAway) {
  put("team/a.txt", "a");
  Job job = Vfs::delete_exact(workspace(), paths_of({"/docs/a.txt"}));
  std::shared_ptr<Progress> progress = job.progress;
  // `total` is known as soon as the job is created, before it runs.
  EXPECT_EQ(progress->total.load(), 1u);
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");

  Keys left = keys();
  ASSERT_EQ(left.size(), 1u);
  const std::string stamp = stamp_of(left[0]);
  EXPECT_EQ(left[0], "team/.jorvo-trash/" + stamp + "/a.txt");
  EXPECT_EQ(body_of(left[0]), "a");
  // The receipt gives the trash copy as a workspace path under "/docs", while the bucket key is
  // under "team".
  EXPECT_EQ(progress->trash_receipts(), Keys{"/docs/.jorvo-trash/" + stamp + "/a.txt"});
  EXPECT_EQ(progress->done.load(), 1u);
  EXPECT_EQ(changes(), std::vector<std::string>{"team/a.txt|delete"});
  // Every path was recorded in the catalogue, so no re-index mark is left.
  EXPECT_FALSE(marked(docs()));
}

TEST_F(DeleteTest, AFolderGoesWithAllItsObjectsMarkerLast) {
  for (std::string k : {"team/dir/", "team/dir/a", "team/dir/b"}) put(k, k.back() == '/' ? "" : k);
  Job job = Vfs::delete_exact(workspace(), paths_of({"/docs/dir/", "/docs/dir/a", "/docs/dir/b"}));
  std::shared_ptr<Progress> progress = job.progress;
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");

  Keys copies = trash_keys();
  EXPECT_EQ(keys(), copies);  // nothing else left
  ASSERT_EQ(copies.size(), 3u);
  std::set<std::string> stamps;
  std::set<std::string> copied;
  for (const std::string& k : copies) {
    stamps.insert(stamp_of(k));
    // 13 is the length of ".jorvo-trash/". The next slash ends the stamp, so
    // "team/.jorvo-trash/S/dir/a" yields "dir/a".
    copied.insert(k.substr(k.find('/', k.find(".jorvo-trash/") + 13) + 1));
  }
  EXPECT_EQ(stamps.size(), 3u);  // one trash folder per object
  EXPECT_EQ(copied, (std::set<std::string>{"dir/", "dir/a", "dir/b"}));
  EXPECT_EQ(progress->trash_receipts().size(), 3u);
  // The objects go in one request and the folder marker after them in its own request.
  EXPECT_EQ(removals(), (std::vector<Keys>{{"team/dir/a", "team/dir/b"}, {"team/dir/"}}));
  EXPECT_EQ(progress->done.load(), 3u);
  EXPECT_EQ(changes(), (std::vector<std::string>{"team/dir/|delete", "team/dir/a|delete", "team/dir/b|delete"}));
  EXPECT_FALSE(marked(docs()));
}

// The job does not know the sizes of what it deletes: an object over the copy
// limit gets its trash copy in parts once the service refuses the one copy.
TEST_F(DeleteTest, AnObjectTooLargeForOneCopyGoesToTheTrashInParts) {
  const std::string body = pattern(12 * MiB, 5);
  put("team/big.bin", body);
  put("team/small.txt", "s");
  std::shared_ptr<Vfs> vfs = workspace_of({docs()}, small_copy_limit);
  // Whole-object copies into the trash are refused with the copy-too-large error, which makes the
  // job fall back to copying in parts.
  proxy->inject("PUT", "/" + bucket + "/team/.jorvo-trash/", 400, COPY_SOURCE_TOO_LARGE);
  Job job = Vfs::delete_exact(vfs, paths_of({"/docs/big.bin"}));
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");
  Keys copies = trash_keys();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(keys(), (Keys{copies[0], "team/small.txt"}));
  EXPECT_TRUE(body_of(copies[0]) == body);
  std::vector<Seen> puts = seen(*proxy, "PUT");
  // One whole copy is refused, then three part copies succeed, and no multipart upload is left
  // pending.
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), whole_copy), 1);  // the one refused
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), part_copy), 3);
  EXPECT_EQ(pending_uploads(moto, bucket), 0);

  // A small object still takes one copy request, and nothing more.
  proxy->reset();
  job = Vfs::delete_exact(vfs, paths_of({"/docs/small.txt"}));
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");
  puts = seen(*proxy, "PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(whole_copy(puts[0]));
  // No HEAD request is sent: the job does not look up object sizes before copying.
  EXPECT_EQ(seen(*proxy, "HEAD").size(), 0u);
}

// Recording the folder would take the objects still under it out of the
// catalogue as well.
TEST_F(DeleteTest, AMarkerWhoseFolderStillHoldsObjectsIsLeftToTheReindex) {
  put("team/dir/", "");
  put("team/dir/keep", "k");
  testing::StderrCapture err;
  Job job = Vfs::delete_exact(workspace(), paths_of({"/docs/dir/"}));
  std::shared_ptr<Progress> progress = job.progress;
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");
  Keys copies = trash_keys();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with("/dir/")) << copies[0];
  EXPECT_EQ(keys(), (Keys{copies[0], "team/dir/keep"}));
  EXPECT_EQ(progress->done.load(), 1u);
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_TRUE(marked(docs()));
  // Only the marker was removed and nothing was recorded, so the namespace gets one mark for the
  // re-index.
  EXPECT_EQ(count_of(err.text(), MARK_LINE), 1u);
}

TEST_F(DeleteTest, MountsGoOneAfterAnotherInNameOrder) {
  const std::string other = testing::S3Server::unique_bucket("ops");
  testing::S3Server::shared().create_bucket(other);
  Mount a = mount("a");
  // Mount "b" reaches a second bucket through the same proxy, so its removal can be held on its
  // own.
  Mount b{"b", profile_for(proxy->endpoint(), other), "", "", MountMode::Full};
  std::shared_ptr<Vfs> vfs = workspace_of({a, b});
  put("y", "y");
  run(s3::StorageClient::build(s3::test::config_for(moto, other)).write("x", "x"));

  // The second mount's removal waits at the proxy while the test looks.
  proxy->hold_next(1, "POST", "/" + other + "?");
  Job job = Vfs::delete_exact(vfs, paths_of({"/b/x", "/a/y"}));
  wait_for_log([&](const std::vector<Seen>& l) {
    return std::any_of(l.begin(), l.end(), [&](const Seen& s) { return s.method == "POST" && contains(s.target, other); });
  });
  // Although "/b/x" was listed first, mount "a" is already finished and recorded: mounts run one
  // at a time in name order.
  EXPECT_EQ(keys(), trash_keys());  // a is done ...
  EXPECT_EQ(changes(), std::vector<std::string>{"y|delete"});  // ... and recorded
  EXPECT_EQ(keys(other).size(), 2u);  // b's object and its trash copy
  proxy->release();
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "ok");

  EXPECT_EQ(removals(), (std::vector<Keys>{{"y"}, {"x"}}));
  EXPECT_EQ(keys(other), trash_keys(other));
  EXPECT_EQ(changes(), (std::vector<std::string>{"y|delete", "x|delete"}));
}

TEST_F(DeleteTest, ACancelBeforeTheCopiesStartTouchesNothing) {
  put("team/a.txt", "a");
  put("team/b.txt", "b");
  std::shared_ptr<Vfs> vfs = workspace();
  testing::StderrCapture err;
  std::optional<Job> job;
  {
    // The cancel is requested while the runtime cannot start the job, so the job sees the cancel
    // before its first request.
    RuntimeStall stall;  // the job's task cannot start before the cancel
    job = Vfs::delete_exact(vfs, paths_of({"/docs/a.txt", "/docs/b.txt"}));
    job->progress->request_cancel();
  }
  std::shared_ptr<Progress> progress = job->progress;
  EXPECT_EQ(outcome(Job::wait(std::move(*job))), "Cancelled");
  EXPECT_EQ(proxy->stats().requests, 0);
  EXPECT_EQ(keys(), (Keys{"team/a.txt", "team/b.txt"}));
  EXPECT_EQ(progress->trash_receipts(), Keys{});
  // One mark per requested path, even on one namespace.
  EXPECT_EQ(count_of(err.text(), MARK_LINE + as_printed(docs().namespace_key()) + MARK_CAUSE), 2u) << err.text();
  EXPECT_TRUE(marked(docs()));
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

TEST_F(DeleteTest, ACancelDuringTheRemovalLetsThePartsInFlightFinish) {
  const Keys files = {"team/a", "team/b", "team/c", "team/d"};
  for (const std::string& k : files) put(k, k);
  // One key per removal and two at a time means two removals are held in flight when the cancel
  // comes.
  std::shared_ptr<Vfs> vfs = workspace(/*delete_max_size=*/1);
  vfs->concurrency = 2;
  testing::StderrCapture err;
  proxy->hold_next(2, "POST");
  Job job = Vfs::delete_exact(vfs, paths_of({"/docs/a", "/docs/b", "/docs/c", "/docs/d"}));
  std::shared_ptr<Progress> progress = job.progress;
  wait_for_log([](const std::vector<Seen>& l) {
    return std::count_if(l.begin(), l.end(), [](const Seen& s) { return s.method == "POST"; }) == 2;
  });
  progress->request_cancel();
  proxy->release();
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "Cancelled");

  std::vector<Keys> parts = removals();  // the two in flight may arrive in either order
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<Keys>{{"team/a"}, {"team/b"}}));
  EXPECT_EQ(progress->done.load(), 2u);
  Keys left = keys();
  // All four trash copies were made before the removals began. The two removals in flight
  // finished, but nothing was recorded, and each of the four paths is marked.
  EXPECT_EQ(left.size(), 6u);  // c, d and four trash copies
  EXPECT_TRUE(std::find(left.begin(), left.end(), "team/c") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "team/d") != left.end());
  EXPECT_EQ(progress->trash_receipts().size(), 4u);
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(count_of(err.text(), MARK_LINE), 4u);
  EXPECT_TRUE(marked(docs()));
}

TEST_F(DeleteTest, AFailedCopyRemovesNothingAndMarksTheNamespace) {
  put("team/a.txt", "a");
  testing::StderrCapture err;
  Job job = Vfs::delete_exact(workspace(), paths_of({"/docs/a.txt", "/docs/missing.txt"}));
  std::shared_ptr<Progress> progress = job.progress;
  // The copy of the missing file fails, so nothing is removed. The copy of a.txt that was already
  // made stays, and both paths are marked.
  EXPECT_EQ(outcome(Job::wait(std::move(job))), "NotFound");
  EXPECT_EQ(removals(), std::vector<Keys>{});
  Keys copies = trash_keys();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(keys(), (Keys{"team/.jorvo-trash/" + stamp_of(copies[0]) + "/a.txt", "team/a.txt"}));
  EXPECT_EQ(progress->trash_receipts(), Keys{"/docs/.jorvo-trash/" + stamp_of(copies[0]) + "/a.txt"});
  EXPECT_EQ(progress->done.load(), 0u);
  EXPECT_EQ(count_of(err.text(), MARK_LINE), 2u);
  EXPECT_TRUE(marked(docs()));
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace wexa::vfs::test
