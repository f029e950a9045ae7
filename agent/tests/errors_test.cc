// The client's error object: the mapping of every internal error, and the
// redaction of storage texts before they leave.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wexa/agent/errors.h"
#include "wexa/s3/error.h"
#include "wexa/vfs/errors.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent {
namespace {

using nlohmann::json;
using s3::StorageError;
using vfs::VfsError;
using Kind = StorageError::Kind;

// The compact dump puts keys in sorted order, so whole objects can be compared as strings.
std::string dumped(const ToolError& e) { return e.json().dump(); }

// The storage error always carries the text "Boom: it broke" and a path, and a status only when
// one is given. Two general contexts are then wrapped around it, so the mapping must find the
// storage error beneath them.
Error storage(Kind kind, std::string operation, std::optional<int> status, bool temporary = false) {
  StorageError e(kind, std::move(operation), "Boom: it broke");
  if (status) e.with_context("status", std::to_string(*status));
  e.with_context("path", "a/x.txt");
  if (temporary) e.temporary();
  return Error::of(std::move(e)).context("stat /m/a/x.txt").context("running stat");
}

// create adds fields by exact code: "Conflict" gets current_etag null and "BackendError" gets
// retryable false. Lowercase "conflict" gets neither. conflict_case prints the etag as given, or
// null. Its flag picks the changed-since-read text (true) or the already-exists text (false).
TEST(ToolErrorTest, ConstructorsGiveTheirKeysInSortedOrder) {
  struct Case {
    ToolError error;
    std::string json;
  } cases[] = {
      {ToolError::create("Conflict", "m"), R"({"code":"Conflict","current_etag":null,"message":"m"})"},
      {ToolError::create("BackendError", "m"), R"({"code":"BackendError","message":"m","retryable":false})"},
      {ToolError::create("conflict", "m"), R"({"code":"conflict","message":"m"})"},
      {ToolError::conflict_case(std::nullopt, true),
       R"({"code":"Conflict","current_etag":null,"message":"changed since read; current_etag is null"})"},
      {ToolError::conflict_case("\"e1\"", true),
       R"({"code":"Conflict","current_etag":"\"e1\"","message":"changed since read; current_etag is \"e1\""})"},
      {ToolError::conflict_case("e2", false),
       R"({"code":"Conflict","current_etag":"e2","message":"already exists; pass overwrite:true or if_match"})"},
      {ToolError::too_large(5000000),
       R"({"code":"TooLarge","message":"file exceeds the configured read cap","size":5000000,"suggested_tool":"share"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumped(c.error), c.json);
}

// Each VfsError maps to a fixed code and message. A restore conflict drops its path, giving a null
// etag and a generic message.
TEST(ToolErrorTest, EachVfsKindMapsUnderAnyContext) {
  struct Case {
    VfsError error;
    std::string json;
  } cases[] = {
      {VfsError::outside_workspace(), R"({"code":"OutsideWorkspace","message":"path is outside this workspace"})"},
      {VfsError::cancelled(), R"({"code":"Cancelled","message":"job cancelled; partial work remains"})"},
      {VfsError::read_only(), R"({"code":"ReadOnly","message":"mount does not permit this operation"})"},
      {VfsError::invalid_path(),
       R"({"code":"InvalidPath","message":"use /<mount>/<key>; traversal, empty segments and reserved trash paths are refused"})"},
      {VfsError::invalid_argument(), R"({"code":"InvalidArgument","message":"invalid argument"})"},
      {VfsError::conflict("e9", true),
       R"({"code":"Conflict","current_etag":"e9","message":"changed since read; current_etag is e9"})"},
      {VfsError::conflict(std::nullopt, false),
       R"({"code":"Conflict","current_etag":null,"message":"already exists; pass overwrite:true or if_match"})"},
      {VfsError::restore_conflict("/m/a (1).txt"),
       R"({"code":"Conflict","current_etag":null,"message":"the original path is occupied"})"},
      {VfsError::index_unavailable(),
       R"({"code":"IndexUnavailable","message":"index unavailable; open Wexa to index the mount, or use ls with fresh:true"})"},
      {VfsError::limit_reached(),
       R"({"code":"LimitReached","message":"live enumeration exceeds 100000 entries; use glob or a narrower path"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dumped(ToolError::from(Error::of(c.error))), c.json);
    // Two added context layers must not change the result.
    EXPECT_EQ(dumped(ToolError::from(Error::of(c.error).context("a").context("b"))), c.json);
  }
}

// The code follows the storage kind. A 400 from stat, write or create_dir is read as a rejected
// key, giving InvalidPath, while read and list stay BackendError. retryable appears only on
// BackendError and follows the temporary flag.
TEST(ToolErrorTest, EachStorageKindMaps) {
  const std::string rejected =
      "the storage provider rejected this key (HTTP 400). Keys may be at most 1024 bytes, and some "
      "providers also limit each path segment to 255 bytes or refuse some characters; use a shorter "
      "name";
  ASSERT_EQ(rejected.size(), 189u);
  struct Case {
    Error error;
    std::string code;
    std::optional<bool> retryable;
  } cases[] = {
      {storage(Kind::NotFound, "read", 404), "NotFound", std::nullopt},
      {storage(Kind::AlreadyExists, "write", 409), "Conflict", std::nullopt},
      {storage(Kind::ConditionNotMatch, "write", 412), "Conflict", std::nullopt},
      {storage(Kind::Unexpected, "stat", 400), "InvalidPath", std::nullopt},
      {storage(Kind::Unexpected, "write", 400), "InvalidPath", std::nullopt},
      {storage(Kind::Unexpected, "create_dir", 400), "InvalidPath", std::nullopt},
      {storage(Kind::Unexpected, "read", 400), "BackendError", false},
      {storage(Kind::Unexpected, "list", 400), "BackendError", false},
      {storage(Kind::Unexpected, "stat", 500, true), "BackendError", true},
      {storage(Kind::RateLimited, "read", 429, true), "BackendError", true},
      {storage(Kind::Conflict, "write", 409), "BackendError", false},
      {storage(Kind::PermissionDenied, "stat", 403), "BackendError", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    json j = ToolError::from(c.error).json();
    EXPECT_EQ(j["code"], c.code);
    if (c.retryable) {
      EXPECT_EQ(j["retryable"], *c.retryable);
    } else {
      EXPECT_FALSE(j.contains("retryable"));
    }
  }
  // A missing object gets a fixed message that omits the path.
  EXPECT_EQ(ToolError::from(storage(Kind::NotFound, "copy", 404)).json()["message"],
            "workspace object not found");
  EXPECT_EQ(ToolError::from(storage(Kind::Unexpected, "write", 400)).json()["message"], rejected);
  // The kind's name twice, and the context phrases of the general error never.
  EXPECT_EQ(ToolError::from(storage(Kind::RateLimited, "read", 429, true)).json()["message"],
            "RateLimited: RateLimited (temporary) at read, context: { status: 429, path: a/x.txt } "
            "=> Boom: it broke");
}

TEST(ToolErrorTest, EverythingElseIsAnOpaqueBackendError) {
  const std::string opaque = R"({"code":"BackendError","message":"operation failed","retryable":false})";
  // Any error that is neither a storage, file system nor tool error maps to this opaque object,
  // its text withheld. A ToolError passes through unchanged.
  EXPECT_EQ(dumped(ToolError::from(Error("no such table: x").context("reading"))), opaque);
  EXPECT_EQ(dumped(ToolError::from(std::runtime_error("json"))), opaque);
  ToolError own = ToolError::create("NotFound", "no job");
  EXPECT_EQ(dumped(ToolError::from(own)), dumped(own));
}

// --- redaction -------------------------------------------------------------

vfs::Mount mount(std::string name, std::string prefix, std::string bucket = "") {
  // Every profile field holds a distinct string so each one's redaction can be checked separately.
  vfs::Mount m;
  m.name = std::move(name);
  m.prefix = std::move(prefix);
  m.bucket = std::move(bucket);
  m.profile.name = "p";
  m.profile.endpoint = "https://store.example:9000/";
  m.profile.bucket = "prof-bucket";
  m.profile.access_key_id = "AKIDKEY";
  m.profile.secret_access_key = "s3cr3t/data+x";
  m.profile.root = "rootdir";
  return m;
}

std::shared_ptr<vfs::Vfs> workspace(std::vector<vfs::Mount> mounts) {
  return vfs::Vfs::create(std::move(mounts), vfs::OperatorPool(), std::nullopt);
}

// A BackendError with the given retryable flag is redacted. redact returns a new ToolError, and
// its json is what gets checked.
json redacted(const vfs::Vfs& v, const std::string& message, bool retryable = false) {
  ToolError e = ToolError::create("BackendError", message);
  e.json()["retryable"] = retryable;
  return e.redact(v).json();
}

// replace_backend_text replaces non-overlapping matches from left to right, case-sensitively. It
// matches the raw needle and its percent-encoded form in all-upper or all-lower hex, but not mixed
// case like %C3%a4. An empty needle changes nothing.
TEST(RedactTest, ReplaceBackendTextFindsEveryForm) {
  struct Case {
    std::string text, needle, out;
  } cases[] = {
      {"a b.txt and a%20b.txt", "a b.txt", "X and X"},
      {"ä %C3%A4 %c3%a4 %C3%a4", "ä", "X X X %C3%a4"},
      {"d/x d%2Fx d%2fx", "d/x", "X X X"},
      {"aaa", "aa", "Xa"},
      {"Bucket bucket", "bucket", "Bucket X"},
      {"unchanged", "", "unchanged"},
      {"$1 \\0", "$1", "X \\0"},
  };
  for (const Case& c : cases) EXPECT_EQ(errors::replace_backend_text(c.text, c.needle, "X"), c.out) << c.text;
  // The replacement is inserted literally: $0 and \1 are not expanded.
  EXPECT_EQ(errors::replace_backend_text("k", "k", "$0\\1"), "$0\\1");
}

// The first three-digit ASCII status wins, whether after "status:", "status=", "status code" or in
// parentheses; extra spaces are allowed. In "(200) then status: 503" that is 200. Two digits or
// non-ASCII digits give none.
TEST(RedactTest, ProviderStatusTakesTheFirstAsciiStatus) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"status: 503", 503},        {"status=503", 503},
      {"status code 503", 503},    {"failed (404) here", 404},
      {"(200) then status: 503", 200}, {"no status here", std::nullopt},
      {"status: 50", std::nullopt}, {"status: \xd9\xa5\xd9\xa0\xd9\xa3", std::nullopt},  // Arabic-Indic 503
      {"status:  429", 429},
  };
  for (const Case& c : cases) EXPECT_EQ(errors::provider_status(c.text), c.status) << c.text;
}

// Only the exact code "BackendError" with a string message is rewritten. Other codes, a lowercase
// spelling, or a numeric message come back unchanged.
TEST(RedactTest, OnlyBackendErrorsWithTextMessagesChange) {
  auto v = workspace({mount("alpha", "")});
  for (const char* code : {"Conflict", "NotFound", "InvalidArgument", "backenderror"}) {
    ToolError e = ToolError::create(code, "bucket prof-bucket at https://store.example:9000/");
    EXPECT_EQ(dumped(e.redact(*v)), dumped(e)) << code;
  }
  ToolError odd = ToolError::create("BackendError", "x");
  // json() gives mutable access, which lets the message become an integer here.
  odd.json()["message"] = 42;
  EXPECT_EQ(dumped(odd.redact(*v)), dumped(odd));
}

// Keys become /<mount>/<key without prefix>. data/x.txt falls under beta's "data/" prefix and
// becomes /beta/x.txt, the bare prefix becomes /beta/, and other keys go to alpha with its empty
// prefix. Percent-encoded keys are decoded. Endpoint, host, buckets, key id, secret (even encoded)
// and root become [redacted]. The port after "port" is kept.
TEST(RedactTest, KeysPrefixesAndConnectionStrings) {
  auto v = workspace({mount("alpha", ""), mount("beta", "data/", "mount-bucket")});
  struct Case {
    std::string message, out;
  } cases[] = {
      {"path: data/x.txt, from: other/y.txt }", "path: /beta/x.txt, from: /alpha/other/y.txt }"},
      {"saw data/report", "saw /beta/report"},
      {"saw data", "saw /beta/"},
      {"path: a b.txt } a%20b.txt", "path: /alpha/a b.txt } /alpha/a b.txt"},
      {"path: dä } d%C3%A4 d%c3%a4", "path: /alpha/dä } /alpha/dä /alpha/dä"},
      {"endpoint: https://store.example:9000/, host store.example:9000",
       "endpoint: [redacted], host [redacted]"},
      {"Failed to connect to store.example port 9000", "Failed to connect to [redacted] port 9000"},
      {"bucket: mount-bucket prof-bucket AKIDKEY s3cr3t%2Fdata%2Bx rootdir",
       "bucket: [redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"operation failed", "operation failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(*v, c.message)["message"], c.out) << c.message;
}

TEST(RedactTest, RewritesNeverRewriteEachOther) {
  // Keys and prefixes that also occur inside the secret strings and inside
  // each other's replacements.
  vfs::Mount a = mount("a", "ke/");
  // The secret and the profile bucket both contain "ke", so a rewrite must not reach into their
  // text.
  a.profile.secret_access_key = "xake/secret";
  a.profile.bucket = "bucket-ke";
  vfs::Mount data = mount("data", "");
  // data has an empty prefix, so any key outside "ke/" maps under /data/.
  auto v = workspace({a, data});
  struct Case {
    std::string what, message, out;
  } cases[] = {
      // A one-letter key: its letters inside a connection string stay part of the run.
      {"key inside a run", "to: a, in bucket-ke xake/secret",
       "to: /data/a, in [redacted] [redacted]"},
      {"key next to a run", "to: a}abucket-ke", "to: /data/a}/data/a[redacted]"},
      // "ke/x" is the key; the prefix "ke" inside it is not rewritten again.
      {"key over prefix", "path: ke/x } ke/x", "path: /a/x } /a/x"},
      // The key "ke/x/y" wins over the shorter key "ke/x" at the same place.
      {"longer over shorter", "from: ke/x, to: ke/x/y } ke/x/y", "from: /a/x, to: /a/x/y } /a/x/y"},
      // Replaced text is not searched again: "/data/" written for one key holds "a".
      {"no rescan", "to: data, from: a", "to: /data/data, from: /data/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(*v, c.message)["message"], c.out) << c.what;
}

TEST(RedactTest, PaddedPrefixStillMatches) {
  // Spaces and slashes around a prefix are ignored: "  /data/  " still matches data/x.txt.
  auto v = workspace({mount("alpha", "  /data/  ")});
  EXPECT_EQ(redacted(*v, "path: data/x.txt, also data/y")["message"], "path: /alpha/x.txt, also /alpha/y");
}

// Wording about key length or an invalid name gives InvalidPath with no retryable field, even when
// "timeout" also appears. A timeout or a 5xx status is retryable. A 4xx status is not, even when
// the error was retryable before. Text with no such wording keeps the prior flag.
TEST(RedactTest, WordingClassifies) {
  auto v = workspace({mount("alpha", "")});
  struct Case {
    std::string message;
    bool before;
    std::string code;
    std::optional<bool> retryable;
  } cases[] = {
      {"Key Too Long, and a timeout", true, "InvalidPath", std::nullopt},
      {"InvalidObjectName", false, "InvalidPath", std::nullopt},
      {"operation timed out", false, "BackendError", true},
      {"status code 503", false, "BackendError", true},
      {"failed (404)", true, "BackendError", false},
      {"no wording here", true, "BackendError", true},
      {"no wording here", false, "BackendError", false},
  };
  for (const Case& c : cases) {
    json j = redacted(*v, c.message, c.before);
    EXPECT_EQ(j["code"], c.code) << c.message;
    if (c.retryable) {
      EXPECT_EQ(j["retryable"], *c.retryable) << c.message;
    } else {
      EXPECT_FALSE(j.contains("retryable")) << c.message;
    }
  }
}

TEST(RedactTest, RedactingTwiceChangesNothing) {
  auto v = workspace({mount("alpha", ""), mount("beta", "data/")});
  // A first pass writes "/beta/x.txt"; a second one would read "beta" as a key.
  ToolError e = ToolError::create("BackendError", "path: data/x.txt, path: beta/x.txt status: 500");
  // redact marks its result as redacted and leaves e unmarked. A second redact returns the marked
  // error unchanged.
  ToolError once = e.redact(*v);
  EXPECT_TRUE(once.redacted());
  EXPECT_FALSE(e.redacted());
  EXPECT_EQ(dumped(once.redact(*v)), dumped(once));
  // Raw beta/x.txt is a key under alpha's empty prefix, so it becomes /alpha/beta/x.txt.
  EXPECT_EQ(once.json()["message"], "path: /beta/x.txt, path: /alpha/beta/x.txt status: 500");
}

TEST(RedactTest, StorageErrorsThroughBothSteps) {
  // Each mapped storage error, on mounts with and without a prefix.
  auto v = workspace({mount("alpha", ""), mount("beta", "data/", "mount-bucket")});
  for (Kind kind : {Kind::Unexpected, Kind::Unsupported, Kind::ConfigInvalid, Kind::PermissionDenied,
                    Kind::IsADirectory, Kind::NotADirectory, Kind::RateLimited, Kind::IsSameFile,
                    Kind::RangeNotSatisfied, Kind::Conflict}) {
    // The provider text, endpoint, bucket and path all carry values that must be hidden or
    // rewritten.
    StorageError s(kind, "read", "AccessDenied: AKIDKEY may not read mount-bucket");
    s.with_context("status", "403").with_context("endpoint", "https://store.example:9000/");
    s.with_context("bucket", "mount-bucket").with_context("path", "data/d ä/x+%.txt");
    // from() first formats the message with every context, then redact() rewrites it. In x+%.txt,
    // "%.t" is not a valid escape and "+" stays a plus, so that segment passes unchanged.
    json j = ToolError::from(Error::of(std::move(s))).redact(*v).json();
    std::string kind_name(s3::kind_name(kind));
    EXPECT_EQ(j["message"], kind_name + ": " + kind_name +
                                " (permanent) at read, context: { status: 403, endpoint: [redacted], "
                                "bucket: [redacted], path: /beta/d ä/x+%.txt } => AccessDenied: "
                                "[redacted] may not read [redacted]");
    // None of these errors was marked temporary, so retryable stays false after redaction.
    EXPECT_EQ(j["retryable"], false);
  }
}

}  // namespace
}  // namespace wexa::agent
