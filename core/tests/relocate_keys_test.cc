// Folder copies and moves whose source holds keys that name no workspace
// path: moto behind our fault proxy, whose log shows that nothing was
// written, and a real catalogue under a temporary HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "ops_fixture.h"

namespace wexa::vfs::test {
namespace {

using Objects = std::map<std::string, std::string>;  // key -> content

class RelocateKeysTest : public CatalogueOpsTest {
 protected:
  // Every object of the bucket with its size, listed straight from moto.
  Objects stored() const {
    s3::StorageClient c = direct();
    s3::Lister lister = c.list("/", s3::ListOptions{true, std::nullopt, std::nullopt});
    Objects out;
    while (std::optional<std::vector<storage::BackendEntry>> page = run(lister.next())) {
      for (const storage::BackendEntry& e : *page) out[e.path] = std::to_string(e.size.value_or(0)) + " bytes";
    }
    return out;
  }

  // Every object of `of` (the fixture's bucket when empty) with its content.
  Objects contents(const std::string& of = "") const {
    return s3::test::contents_of(s3::StorageClient::build(s3::test::config_for(moto, of.empty() ? bucket : of)));
  }

  // The requests of the proxy's log that wrote or removed something.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const Seen& r : proxy->requests()) {
      if (r.method != "GET" && r.method != "HEAD") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
};

// How the job ended: "ok" or the VfsError's debug form with its detail
// (else the error text).
std::string finish(Job job) {
  try {
    run(Job::wait(std::move(job)));
  } catch (const Error& e) {
    if (const VfsError* v = e.find<VfsError>()) {
      return v->detail().empty() ? v->debug() : v->debug() + ": " + v->detail();
    }
    return e.text();
  }
  return "ok";
}

TEST_F(RelocateKeysTest, AKeyWithoutAWorkspacePathStopsTheJobBeforeAnyCopy) {
  std::shared_ptr<Vfs> vfs = workspace_with({mount("m"), mount("p", "pre")});
  // Each bad key sits in a folder of its own beside ordinary files that list
  // before and after it.
  struct Bad {
    std::string key;   // below the folder
    std::string json;  // as the refusal shows it: JSON-escaped
    std::string why;   // the refusal's reason
  };
  const std::vector<Bad> bad = {
      {"./x.txt", "./x.txt", R"(it has a "." segment)"},
      {"../x.txt", "../x.txt", R"(it has a ".." segment)"},
      {"/y.txt", "/y.txt", "it has an empty segment"},
      {"sub//y.txt", "sub//y.txt", "it has an empty segment"},
      {"sub/./", "sub/./", R"(it has a "." segment)"},  // a folder marker
      // Decomposed: the path would name its composed twin.
      {"cafe\xCC\x81.txt", R"(cafe\u0301.txt)", "its Unicode is decomposed (not NFC)"},
      {"tab\there.txt", R"(tab\there.txt)", "it holds a control character"},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string folder = "src" + std::to_string(i) + "/";
    put_literal(moto, bucket, folder + "a.txt", "aaaa");
    put_literal(moto, bucket, folder + bad[i].key, "bad");
    put_literal(moto, bucket, folder + "z.txt", "zz");
  }
  const Objects before = stored();
  ASSERT_EQ(before.size(), 3 * bad.size()) << "moto did not keep every key as given";
  for (std::size_t i = 0; i < bad.size(); ++i) {
    for (const std::string to : {"/m/copy", "/p/copy"}) {
      for (bool move : {false, true}) {
        SCOPED_TRACE(nlohmann::json(bad[i].key).dump() + " to " + to + (move ? " (move)" : " (copy)"));
        proxy->reset();
        testing::StderrCapture err;  // the job's re-index lines
        const std::string from = "/m/src" + std::to_string(i);
        Job job = Vfs::relocate(vfs, VPath::parse(from), VPath::parse(to + std::to_string(i)), move);
        std::shared_ptr<Progress> progress = job.progress;
        const std::string shown = "\"src" + std::to_string(i) + "/" + bad[i].json + "\"";
        EXPECT_EQ(finish(std::move(job)), "InvalidPath: folder " + from + "/ holds the key " + shown +
                                              ", which no workspace path can name: " + bad[i].why +
                                              "; nothing was changed");
        EXPECT_EQ(writes(), std::vector<std::string>{});
        EXPECT_EQ(progress->total.load(), 0u);
      }
    }
  }
  EXPECT_EQ(stored(), before);
}

// Keys ending in "/" are folder markers, but other tools may store bytes in
// them. Those bytes go where a file's would; an empty marker stays a marker.
TEST_F(RelocateKeysTest, FolderKeysThatHoldBytesKeepThemThroughCopyMoveAndTrash) {
  const std::string far_bucket = testing::S3Server::unique_bucket("far");
  testing::S3Server::shared().create_bucket(far_bucket);
  Mount far{"far", profile_for(proxy->endpoint(), far_bucket), "", "", MountMode::Full};
  std::shared_ptr<Vfs> vfs = workspace_with({mount("m"), far});
  // The folder's own marker holds bytes too.
  auto tree = [](const std::string& root) {
    return Objects{{root, "own bytes"},
                   {root + "a.txt", "aaaa"},
                   {root + "empty/", ""},
                   {root + "marker/", "marker bytes"},
                   {root + "marker/in.txt", "in"}};
  };
  struct Case {
    std::string to;  // the target folder's path
    bool move;
  };
  const Case cases[] = {
      {"/m/copy", false},
      {"/m/moved", true},
      {"/far/copy", false},  // streamed: another bucket
      {"/far/moved", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.to + (c.move ? " (move)" : " (copy)"));
    const std::string src = "src" + std::to_string(i) + "/";
    for (const auto& [key, body] : tree(src)) put_literal(moto, bucket, key, body);
    const Objects before = contents();
    const std::string to = c.to + std::to_string(i);
    ASSERT_EQ(finish(Vfs::relocate(vfs, VPath::parse("/m/" + src), VPath::parse(to), c.move)), "ok");

    const bool far_side = to.starts_with("/far/");
    const std::string dst = to.substr(far_side ? 5 : 3) + "/";
    Objects here = before;
    if (c.move) {
      for (const auto& [key, body] : tree(src)) here.erase(key);
    }
    Objects there = contents(far_side ? far_bucket : "");
    for (const auto& [key, body] : tree(dst)) {
      EXPECT_EQ(there.count(key), 1u) << key;
      EXPECT_EQ(there[key], body) << key;
    }
    if (!far_side) {
      for (const auto& [key, body] : tree(dst)) here[key] = body;
    }
    EXPECT_EQ(contents(), here);
  }

  // rm: the trash copy of each key, each in a stamp folder of its own.
  const std::string src = "gone/";
  for (const auto& [key, body] : tree(src)) put_literal(moto, bucket, key, body);
  std::vector<VPath> paths;
  for (const auto& [key, body] : tree(src)) paths.push_back(VPath::parse("/m/" + key));
  std::reverse(paths.begin(), paths.end());  // what lies inside a folder before the folder
  const Objects before = contents();
  ASSERT_EQ(finish(Vfs::delete_exact(vfs, paths)), "ok");
  Objects trashed;
  Objects left;
  for (const auto& [key, body] : contents()) {
    if (!key.starts_with(".jorvo-trash/")) {
      left[key] = body;
      continue;
    }
    std::string_view rest = std::string_view(key).substr(std::strlen(".jorvo-trash/"));
    trashed[std::string(rest.substr(rest.find('/') + 1))] = body;
  }
  EXPECT_EQ(trashed, tree(src));
  Objects want = before;
  for (const auto& [key, body] : tree(src)) want.erase(key);
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace wexa::vfs::test
