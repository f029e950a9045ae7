// The S3 client's operations against a real moto server: happy paths, absent
// keys, preconditions, listings, folders, multipart uploads, the error text
// form and the credential sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "s3_fixture.h"
#include "wexa/testing/support.h"

namespace wexa::s3::test {
namespace {

using Kind = StorageError::Kind;
using storage::BackendEntry;

// Pulls pages until next() yields nullopt. Every page before that must be non-empty. When pages is
// given, it counts the pages received.
std::vector<BackendEntry> list_all(const StorageClient& c, const std::string& key, ListOptions o = {},
                                   std::size_t* pages = nullptr) {
  Lister l = c.list(key, o);
  std::vector<BackendEntry> all;
  for (;;) {
    std::optional<std::vector<BackendEntry>> page = run(l.next());
    if (!page) break;
    EXPECT_FALSE(page->empty());
    if (pages) ++*pages;
    all.insert(all.end(), page->begin(), page->end());
  }
  return all;
}

// Appends " d" to directory entries so one string shows both path and kind, e.g. "a/b/ d".
std::vector<std::string> paths(const std::vector<BackendEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.path + (e.is_dir ? " d" : ""));
  return out;
}

TEST(S3ClientTest, WriteStatReadRoundTrip) {
  StorageClient c = fresh_client("rt");
  ObjectMetadata w = run(c.write("docs/a.txt", "hello world"));
  ASSERT_TRUE(w.etag);
  EXPECT_EQ(w.etag->front(), '"');  // as the service reports it

  ObjectMetadata m = run(c.stat("docs/a.txt"));
  EXPECT_FALSE(m.is_dir);
  EXPECT_EQ(m.content_length, 11u);
  EXPECT_EQ(m.etag, w.etag);
  ASSERT_TRUE(m.last_modified);
  // Compared with the local clock, allowing 600 seconds of skew between the test and the server.
  EXPECT_NEAR(static_cast<double>(*m.last_modified), static_cast<double>(std::time(nullptr)), 600);
  EXPECT_TRUE(m.content_type);

  EXPECT_EQ(run(c.read("docs/a.txt")), "hello world");
  struct Case {
    ByteRange range;
    std::string want;
  };
  // {offset, length} on the 11-byte body: no length reads to the end, a length of 0 gives "", and
  // {10, 100} runs past the end and yields just "d" instead of failing, unlike an offset past the
  // end.
  for (const Case& k : {Case{{0, 4}, "hell"}, Case{{6, 5}, "world"}, Case{{6, std::nullopt}, "world"},
                        Case{{3, 0}, ""}, Case{{10, 100}, "d"}}) {
    EXPECT_EQ(run(c.read("docs/a.txt", ReadOptions{k.range, std::nullopt})), k.want)
        << k.range.offset << "+" << k.range.length.value_or(0);
  }
  // A leading "/" names the same key.
  EXPECT_EQ(run(c.read("/docs/a.txt")), "hello world");
  // Empty bodies round-trip too.
  run(c.write("empty", ""));
  EXPECT_EQ(run(c.stat("empty")).content_length, 0u);
  EXPECT_EQ(run(c.read("empty")), "");
}

TEST(S3ClientTest, AbsentKeysAreNotFoundWithTheirKeysInTheText) {
  StorageClient c = fresh_client("nf");
  // Each row runs one operation on a key that does not exist.
  std::optional<StorageError> e1 = storage_failure(c.stat("no/such.txt"));
  std::optional<StorageError> e2 = storage_failure(c.read("no/such.txt"));
  std::optional<StorageError> e3 = storage_failure(c.copy("no/such.txt", "to/here.txt"));
  std::optional<StorageError> e4 = storage_failure(c.read("no/such.txt", ReadOptions{ByteRange{0, 2}, {}}));
  struct Row {
    std::optional<StorageError>* err;
    std::string operation;
    std::vector<std::string> parts;
  };
  for (const Row& r : {Row{&e1, "stat", {"path: no/such.txt"}},
                       Row{&e2, "read", {"path: no/such.txt", "NoSuchKey"}},
                       Row{&e3, "copy", {"from: no/such.txt", "to: to/here.txt"}},
                       Row{&e4, "read", {"path: no/such.txt", "range: bytes=0-1"}}}) {
    ASSERT_TRUE(*r.err) << r.operation;
    const StorageError& e = **r.err;
    EXPECT_EQ(e.kind(), Kind::NotFound) << e.message();
    EXPECT_EQ(e.status(), StorageError::Status::Permanent);
    EXPECT_EQ(e.operation(), r.operation);
    EXPECT_EQ(e.http_status(), 404);
    std::string text = e.message();
    // rfind(..., 0) == 0 is a prefix test: kind, status class, operation, then a context opening
    // with the HTTP status.
    EXPECT_EQ(text.rfind("NotFound (permanent) at " + r.operation + ", context: { status: 404, ", 0), 0u)
        << text;
    // The range text uses an inclusive end: offset 0 with length 2 shows as bytes=0-1.
    for (const std::string& p : r.parts) EXPECT_TRUE(contains(text, p)) << text;
  }
  // Deleting what is not there succeeds.
  run(c.remove("no/such.txt"));
}

TEST(S3ClientTest, ConditionalWritesAndReads) {
  StorageClient c = fresh_client("cond");
  ObjectMetadata first = run(c.write("k", "v1"));
  ASSERT_TRUE(first.etag);

  // WriteOptions pairs an if-match etag with a create-only flag, as the case names show. status is
  // read only when fails is set.
  struct Case {
    std::string name;
    std::string key;
    WriteOptions opts;
    std::optional<Kind> fails;  // none: succeeds
    int status = 0;
  };
  // moto enforces both conditions with 412, and answers an If-Match on a
  // missing key with 404.
  std::vector<Case> cases = {
      {"create-only onto existing", "k", {std::nullopt, true}, Kind::ConditionNotMatch, 412},
      {"create-only onto new", "new", {std::nullopt, true}, std::nullopt},
      {"if-match other etag", "k", {std::string("\"0123\""), false}, Kind::ConditionNotMatch, 412},
      {"if-match on missing key", "missing", {*first.etag, false}, Kind::NotFound, 404},
      {"if-match current etag", "k", {*first.etag, false}, std::nullopt},
  };
  // Order matters. Every case on "k" before the last one fails, so first.etag is still current
  // when "if-match current etag" writes v2.
  for (const Case& k : cases) {
    if (!k.fails) {
      EXPECT_NO_THROW(run(c.write(k.key, "v2", k.opts))) << k.name;
      continue;
    }
    std::optional<StorageError> e = storage_failure(c.write(k.key, "v2", k.opts));
    ASSERT_TRUE(e) << k.name;
    EXPECT_EQ(e->kind(), *k.fails) << k.name << ": " << e->message();
    EXPECT_EQ(e->http_status(), k.status) << k.name;
    EXPECT_EQ(e->operation(), "write");
  }
  EXPECT_EQ(run(c.read("k")), "v2");

  // A ranged read pinned to an etag.
  ObjectMetadata now = run(c.stat("k"));
  // Offset 1, length 1 of "v2" is "2".
  EXPECT_EQ(run(c.read("k", ReadOptions{ByteRange{1, 1}, *now.etag})), "2");
  // After the overwrite, first.etag is stale, so the pinned read must be refused.
  std::optional<StorageError> stale = storage_failure(c.read("k", ReadOptions{ByteRange{0, 1}, *first.etag}));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind(), Kind::ConditionNotMatch);
  // An etag cannot smuggle headers into the request.
  std::optional<StorageError> smuggled =
      storage_failure(c.write("k", "v3", WriteOptions{std::string("\"x\"\r\nx-amz-acl: public-read"), false}));
  ASSERT_TRUE(smuggled);
  // The write is refused before any response exists, so there is no HTTP status, and the read
  // below still finds v2.
  EXPECT_EQ(smuggled->kind(), Kind::Unexpected);
  EXPECT_FALSE(smuggled->http_status());
  EXPECT_EQ(run(c.read("k")), "v2");
  // Offset 100 lies past the end of the 2-byte object, so the server answers 416.
  std::optional<StorageError> past = storage_failure(c.read("k", ReadOptions{ByteRange{100, 5}, {}}));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->kind(), Kind::RangeNotSatisfied);
  EXPECT_EQ(past->http_status(), 416);
}

TEST(S3ClientTest, ListingMergesFoldersAndFilesInKeyOrder) {
  StorageClient c = fresh_client("list");
  // Includes an explicit folder marker "a/b/", a doubled slash, special characters and a non-ASCII
  // path segment.
  const std::vector<std::string> keys = {"a/1.txt", "a/b/", "a/b/c.txt", "a/c.txt", "a/sp ace+%~=&.txt",
                                         "a/\xC3\xBC/x", "a//double", "z.txt"};
  for (const auto& k : keys) run(c.write(k, "x"));

  // A non-recursive listing at the top folds everything under a/ into one "a/" directory entry.
  EXPECT_EQ(paths(list_all(c, "/")), (std::vector<std::string>{"a/ d", "z.txt"}));
  // Byte order: "a//" comes first because '/' sorts before '1', and the non-ASCII folder comes
  // last. "a/b/" appears once, even though both its marker and a/b/c.txt exist.
  EXPECT_EQ(paths(list_all(c, "a/")),
            (std::vector<std::string>{"a// d", "a/1.txt", "a/b/ d", "a/c.txt", "a/sp ace+%~=&.txt",
                                      "a/\xC3\xBC/ d"}));
  // A recursive listing returns every key, markers included, in byte order.
  std::vector<BackendEntry> tree = list_all(c, "/", ListOptions{true, std::nullopt, std::nullopt});
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> got;
  for (const auto& e : tree) got.push_back(e.path);
  EXPECT_EQ(got, sorted);
  for (const auto& e : tree) {
    EXPECT_EQ(e.is_dir, e.path.back() == '/') << e.path;
    // Each object holds the single byte "x".
    EXPECT_EQ(e.size, 1u) << e.path;
    EXPECT_TRUE(e.etag && e.etag->front() == '"') << e.path;
    EXPECT_TRUE(e.last_modified) << e.path;
  }

  // Start after a key, and small pages pulled one by one.
  std::vector<BackendEntry> after = list_all(c, "/", ListOptions{true, std::string("a/c.txt"), std::nullopt});
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().path, "a/sp ace+%~=&.txt");
  std::size_t pages = 0;
  // 8 keys at 3 per page come back as 3 + 3 + 2, so 3 pages.
  std::vector<BackendEntry> paged = list_all(c, "/", ListOptions{true, std::nullopt, 3}, &pages);
  EXPECT_EQ(paged.size(), keys.size());
  EXPECT_EQ(pages, 3u);
  std::size_t dir_pages = 0;
  // 6 entries under "a/" at 2 per page make 3 pages.
  EXPECT_EQ(list_all(c, "a/", ListOptions{false, std::nullopt, 2}, &dir_pages).size(), 6u);
  EXPECT_EQ(dir_pages, 3u);

  // Without the capability a start-after listing is refused.
  ClientConfig cfg = config_for(testing::S3Server::shared().endpoint(), c.bucket());
  // With list_start_after turned off, the first next() fails with Unsupported.
  cfg.capabilities.list_start_after = false;
  StorageClient serial = StorageClient::build(cfg);
  std::optional<StorageError> e =
      storage_failure(serial.list("/", ListOptions{true, std::string("a"), std::nullopt}).next());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Unsupported);
  EXPECT_EQ(e->operation(), "list");
}

TEST(S3ClientTest, RootScopesEveryKey) {
  std::string bucket;
  StorageClient plain = fresh_client("root", &bucket);
  ClientConfig cfg = config_for(testing::S3Server::shared().endpoint(), bucket);
  // Spaces and the leading '/' are trimmed and the trailing '/' is kept: "  /team/docs/ " becomes
  // "team/docs/".
  cfg.root = "  /team/docs/ ";
  StorageClient rooted = StorageClient::build(cfg);
  EXPECT_EQ(rooted.root(), "team/docs/");

  run(rooted.write("a.txt", "A"));
  EXPECT_EQ(run(plain.read("team/docs/a.txt")), "A");
  // "/" under a root names the root itself, so this writes its marker, which is listed below as "/
  // d".
  run(rooted.create_dir("/"));  // the root's own marker
  run(rooted.create_dir("sub"));
  run(plain.write("team/other.txt", "outside"));

  // Entries come back relative to the root. team/other.txt lies outside the root and is not
  // listed.
  EXPECT_EQ(paths(list_all(rooted, "/")), (std::vector<std::string>{"/ d", "a.txt", "sub/ d"}));
  EXPECT_TRUE(run(rooted.stat("/")).is_dir);
  std::optional<StorageError> e = storage_failure(rooted.stat("missing.txt"));
  ASSERT_TRUE(e);
  // The context names the key relative to the root. It is followed either by another field or by
  // the closing brace.
  EXPECT_TRUE(contains(e->message(), "path: missing.txt, ") || contains(e->message(), "path: missing.txt }"))
      << e->message();
}

TEST(S3ClientTest, FoldersCopiesAndDeletes) {
  StorageClient c = fresh_client("ops");
  // A directory name with or without a trailing '/' produces the same kind of marker, checked
  // through the "d/" and "e/" stats below.
  run(c.create_dir("d"));
  run(c.create_dir("e/"));
  for (const char* k : {"d/", "e/"}) {
    ObjectMetadata m = run(c.stat(k));
    EXPECT_TRUE(m.is_dir) << k;
    EXPECT_EQ(m.content_length, 0u) << k;
  }
  run(c.write("src.txt", "payload"));
  run(c.copy("src.txt", "d/copy.txt"));
  EXPECT_EQ(run(c.read("d/copy.txt")), "payload");

  run(c.remove("src.txt"));
  EXPECT_EQ(storage_failure(c.stat("src.txt"))->kind(), Kind::NotFound);

  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) {
    // Names with spaces, '&' and angle brackets must survive escaping in the batch-delete request.
    many.push_back("bulk/" + std::to_string(i) + " & <x>");
    run(c.write(many.back(), "b"));
  }
  run(c.remove_batch(many));
  EXPECT_TRUE(list_all(c, "bulk/").empty());
  // An empty batch must complete without error.
  run(c.remove_batch({}));
  EXPECT_EQ(c.capabilities().delete_max_size, 1000u);
}

TEST(S3ClientTest, WriterUploadsInPartsOrInOnePut) {
  std::string bucket;
  StorageClient c = fresh_client("mp", &bucket);
  const std::size_t chunk = 5 * 1024 * 1024;  // S3's smallest part
  std::string data;
  data.reserve(3 * chunk + 123);
  // Letters cycle with period 23, so a misplaced or repeated 5 MiB part changes the content. The
  // total is 3 chunks plus 123 bytes.
  for (std::size_t i = 0; data.size() < 3 * chunk + 123; ++i) data.push_back(static_cast<char>('a' + i % 23));

  struct Case {
    std::string key;
    std::size_t size;
    std::size_t piece;
  };
  // "big" spans more than three 5 MiB parts and is fed 1 MiB at a time. "exact" is two full parts.
  // "small" fits one PUT. "none" writes nothing, yet close still creates an empty object.
  for (const Case& k : {Case{"big", data.size(), 1024 * 1024}, Case{"exact", 2 * chunk, chunk},
                        Case{"small", 1000, 100}, Case{"none", 0, 1}}) {
    Writer w = c.writer(k.key, chunk, 2);
    // The last piece is clipped with min so it never reads past k.size.
    for (std::size_t off = 0; off < k.size; off += k.piece) {
      run(w.write(data.substr(off, std::min(k.piece, k.size - off))));
    }
    ObjectMetadata m = run(w.close());
    EXPECT_TRUE(m.etag) << k.key;
    std::string back = run(c.read(k.key));
    EXPECT_EQ(back.size(), k.size) << k.key;
    EXPECT_TRUE(back == data.substr(0, k.size)) << k.key;
    // Multipart etags carry the part count; plain ones do not.
    EXPECT_EQ(contains(*m.etag, "-"), k.size >= chunk) << k.key << " " << *m.etag;
  }
  // "?uploads" on the bucket lists the multipart uploads still in progress.
  const std::string uploads = testing::S3Server::shared().endpoint() + "/" + bucket + "?uploads";
  EXPECT_FALSE(contains(raw_get(uploads).second, "<Upload>"));  // nothing left half-uploaded

  // A writer dropped half-way aborts its upload in the background.
  {
    Writer dropped = c.writer("dropped", chunk, 2);
    run(dropped.write(data.substr(0, chunk + 10)));
    EXPECT_TRUE(contains(raw_get(uploads).second, "<Upload>"));
  }
  std::string listed;
  testing::eventually([&] {
    listed = raw_get(uploads).second;
    return !contains(listed, "<Upload>");
  });
  EXPECT_FALSE(contains(listed, "<Upload>")) << listed;
  // No upload was ever completed, so the key must not exist.
  EXPECT_EQ(storage_failure(c.stat("dropped"))->kind(), Kind::NotFound);
}

TEST(S3ClientTest, PresignedUrlFetchesTheObject) {
  std::string bucket;
  StorageClient c = fresh_client("presign", &bucket);
  const std::string key = "share/a b+c%d~e=f&g.txt";
  run(c.write(key, "shared"));
  std::string url = c.presign_read(key, 60s);
  // The 60-second lifetime shows up in the URL as X-Amz-Expires=60.
  EXPECT_TRUE(contains(url, "X-Amz-Expires=60")) << url;
  auto [status, body] = raw_get(url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "shared");
}

TEST(S3ClientTest, BuildRefusesBadSettings) {
  struct Case {
    std::string endpoint, bucket;
  };
  // Missing host, a scheme other than http(s), a blank bucket and a host with a space must each
  // fail at build with ConfigInvalid.
  for (const Case& k : {Case{"http://", "b"}, Case{"ftp://host", "b"}, Case{"http://h:9000", "  "},
                        Case{"http://bad host", "b"}}) {
    ClientConfig cfg = config_for(k.endpoint, k.bucket);
    try {
      StorageClient::build(cfg);
      ADD_FAILURE() << k.endpoint << " built";
    } catch (const Error& e) {
      ASSERT_TRUE(storage_error(e)) << e.text();
      EXPECT_EQ(storage_error(e)->kind(), Kind::ConfigInvalid) << e.text();
      EXPECT_EQ(storage_error(e)->operation(), "build");
    }
  }
  // Surrounding spaces, the trailing '/' and https's default port 443 are all dropped. A blank
  // region falls back to us-east-1.
  ClientConfig cfg = config_for(" https://s3.example.com:443/ ", " b ");
  cfg.region = " ";
  StorageClient c = StorageClient::build(cfg);
  EXPECT_EQ(c.region(), "us-east-1");
  EXPECT_EQ(c.endpoint(), "https://s3.example.com");
  EXPECT_EQ(c.bucket(), "b");
  // With no endpoint, it is derived from the region.
  EXPECT_EQ(StorageClient::build(config_for("", "b")).endpoint(), "https://s3.us-east-1.amazonaws.com");
}

TEST(StorageErrorTest, TextForm) {
  struct Case {
    StorageError err;
    std::string want;
  };
  // Text form: "Kind (permanent|temporary) at op", then optional ", context: { k: v, ... }", " =>
  // message" and ", source: ...", each shown only when present.
  std::vector<Case> cases = {
      {StorageError(Kind::NotFound, "stat"), "NotFound (permanent) at stat"},
      {StorageError(Kind::RateLimited, "read", "SlowDown: Please reduce your request rate.")
           .temporary()
           .with_context("status", "429")
           .with_context("path", "a/b.txt"),
       "RateLimited (temporary) at read, context: { status: 429, path: a/b.txt } => SlowDown: Please "
       "reduce your request rate."},
      {StorageError(Kind::Unexpected, "write", "sending the request failed")
           .temporary()
           .with_context("path", "k")
           .with_source("Connection refused (curl 7)"),
       "Unexpected (temporary) at write, context: { path: k } => sending the request failed, source: "
       "Connection refused (curl 7)"},
      {StorageError(Kind::Conflict, "copy").with_context("from", "x/1").with_context("to", "y/2"),
       "Conflict (permanent) at copy, context: { from: x/1, to: y/2 }"},
      {StorageError(Kind::ConfigInvalid, "build").with_source("boom"), "ConfigInvalid (permanent) at build, source: boom"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.err.message(), k.want);
    // Carried in the general error, under context phrases.
    Error wrapped = Error::of(k.err).context("reading /m/x");
    EXPECT_EQ(wrapped.text(), "reading /m/x: " + k.want);
    ASSERT_TRUE(storage_error(wrapped));
    EXPECT_EQ(storage_kind(wrapped), k.err.kind());
  }
  // http_status is read from the "status" context field: "400" gives 400.
  StorageError with_status = StorageError(Kind::Unexpected, "write").with_context("status", "400");
  EXPECT_EQ(with_status.http_status(), 400);
  std::set<std::string> names;
  // Walks kinds by integer value from 0 up to Conflict. The set must hold exactly these thirteen
  // names, so each value in that range has its own name.
  for (int k = 0; k <= static_cast<int>(Kind::Conflict); ++k) {
    names.insert(std::string(kind_name(static_cast<Kind>(k))));
  }
  EXPECT_EQ(names, (std::set<std::string>{"Unexpected", "Unsupported", "ConfigInvalid", "NotFound",
                                          "PermissionDenied", "IsADirectory", "NotADirectory",
                                          "AlreadyExists", "RateLimited", "IsSameFile",
                                          "ConditionNotMatch", "RangeNotSatisfied", "Conflict"}));
}

// Credential sources, in a clean environment. Secrets are compared, never printed.
class CredentialsTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Each variable is cleared for the test's lifetime, together with a temporary home, so the
  // machine's own AWS settings cannot leak in.
  testing::ScopedEnv id{"AWS_ACCESS_KEY_ID", std::nullopt};
  testing::ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", std::nullopt};
  testing::ScopedEnv token{"AWS_SESSION_TOKEN", std::nullopt};
  testing::ScopedEnv profile{"AWS_PROFILE", std::nullopt};
  testing::ScopedEnv creds_file{"AWS_SHARED_CREDENTIALS_FILE", std::nullopt};
  testing::ScopedEnv config_file{"AWS_CONFIG_FILE", std::nullopt};

  // False for nullopt. An absent session token must compare equal to "".
  static bool same(const std::optional<Credentials>& c, const std::string& id, const std::string& secret,
                   const std::string& token) {
    return c && c->access_key_id == id && c->secret_access_key == secret && c->session_token == token;
  }
};

TEST_F(CredentialsTest, SourcesInOrder) {
  // With the environment cleared and an empty home, no source yields credentials.
  EXPECT_FALSE(load_default_credentials());

  // The default section has spaces around '=' and the work section has none; both forms must
  // parse.
  testing::write_file(home.path() / ".aws/credentials",
                      "[default]\naws_access_key_id = FILE_DEFAULT\naws_secret_access_key = s1\n"
                      "[work]\naws_access_key_id=FILE_WORK\naws_secret_access_key=s2\naws_session_token=t2\n");
  // The config file names its sections "[profile name]", unlike the credentials file.
  testing::write_file(home.path() / ".aws/config",
                      "[profile cfgonly]\naws_access_key_id = CFG\naws_secret_access_key = s3\n");
  EXPECT_TRUE(same(load_default_credentials(), "FILE_DEFAULT", "s1", ""));
  {
    testing::ScopedEnv p("AWS_PROFILE", "work");
    EXPECT_TRUE(same(load_default_credentials(), "FILE_WORK", "s2", "t2"));
  }
  {
    testing::ScopedEnv p("AWS_PROFILE", "cfgonly");
    // A profile found only in the config file is still used.
    EXPECT_TRUE(same(load_default_credentials(), "CFG", "s3", ""));
  }
  {
    testing::TempDir other;
    testing::write_file(other.path() / "c", "[default]\naws_access_key_id=ELSEWHERE\naws_secret_access_key=s4\n");
    // The variable replaces the home credentials file. AWS_CONFIG_FILE below does the same for the
    // config file.
    testing::ScopedEnv f("AWS_SHARED_CREDENTIALS_FILE", (other.path() / "c").string());
    EXPECT_TRUE(same(load_default_credentials(), "ELSEWHERE", "s4", ""));
    testing::write_file(other.path() / "cfg", "[profile p]\naws_access_key_id=CFG2\naws_secret_access_key=s6\n");
    testing::ScopedEnv g("AWS_CONFIG_FILE", (other.path() / "cfg").string());
    testing::ScopedEnv p("AWS_PROFILE", "p");
    EXPECT_TRUE(same(load_default_credentials(), "CFG2", "s6", ""));
  }
  // The environment goes before the files.
  testing::ScopedEnv i("AWS_ACCESS_KEY_ID", "ENV");
  testing::ScopedEnv s("AWS_SECRET_ACCESS_KEY", "s5");
  testing::ScopedEnv t("AWS_SESSION_TOKEN", "t5");
  EXPECT_TRUE(same(load_default_credentials(), "ENV", "s5", "t5"));
}

TEST_F(CredentialsTest, SessionTokenIsSignedAndSecretsStayOutOfErrors) {
  testing::ScopedEnv i("AWS_ACCESS_KEY_ID", "ENVKEY");
  testing::ScopedEnv s("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
  testing::ScopedEnv t("AWS_SESSION_TOKEN", "ENVTOKEN");
  ClientConfig cfg = config_for(testing::S3Server::shared().endpoint(), "no-such-bucket-for-creds");
  // A blank key id sends the client to the environment, so the token header is added and also
  // signed.
  cfg.access_key_id = "";
  StorageClient c = StorageClient::build(cfg);
  PreparedRequest p = c.prepare("GET", "k", {}, {}, std::string(EMPTY_SHA256));
  bool has_token = false;
  for (const auto& [k, v] : p.headers) has_token |= (k == "x-amz-security-token" && v == "ENVTOKEN");
  EXPECT_TRUE(has_token);
  EXPECT_TRUE(contains(p.signature.canonical_request, "x-amz-security-token"));

  std::optional<StorageError> e = storage_failure(c.read("k"));
  ASSERT_TRUE(e);
  std::string text = e->message();
  // The bucket does not exist, so the read fails, and none of the three environment values may
  // appear in the error.
  EXPECT_FALSE(contains(text, "ENVSECRET") || contains(text, "ENVTOKEN") || contains(text, "ENVKEY"));

  // A blank key id in the profile falls back to the usual sources even with a secret set.
  cfg.secret_access_key = "PROFILESECRET";
  PreparedRequest q = StorageClient::build(cfg).prepare("GET", "k", {}, {}, std::string(EMPTY_SHA256));
  // The authorization header is taken as the last header prepare appends. Its Credential scope
  // names the environment key.
  EXPECT_TRUE(contains(q.headers.back().second, "Credential=ENVKEY/"));
  // With a key id the profile's pair is used, and nothing else.
  cfg.access_key_id = "PROFILEKEY";
  PreparedRequest r = StorageClient::build(cfg).prepare("GET", "k", {}, {}, std::string(EMPTY_SHA256));
  EXPECT_TRUE(contains(r.headers.back().second, "Credential=PROFILEKEY/"));
  // The environment token is ignored once the config supplies a key id.
  for (const auto& [k, v] : r.headers) EXPECT_NE(k, "x-amz-security-token");
}

TEST_F(CredentialsTest, NoCredentialIsAConfigError) {
  ClientConfig cfg = config_for(testing::S3Server::shared().endpoint(), "b-none");
  // The fixture has cleared every source, so stat fails with ConfigInvalid and presign_read throws
  // at once.
  cfg.access_key_id = "";
  StorageClient c = StorageClient::build(cfg);
  std::optional<StorageError> e = storage_failure(c.stat("k"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::ConfigInvalid);
  EXPECT_THROW(c.presign_read("k", 60s), Error);
}

}  // namespace
}  // namespace wexa::s3::test
