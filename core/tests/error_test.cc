/*
 * Checks the Error chain and the VfsError kinds carried in it. context() wraps outward, and text()
 * and what() join the links outermost first with ": ". A typed cause made with Error::of or
 * fail_with stays findable through has, find and vfs::is_vfs under any number of contexts. The
 * last test pins each kind's fixed message and debug form.
 */
#include "wexa/error.h"

#include <gtest/gtest.h>

#include "wexa/db.h"
#include "wexa/vfs/errors.h"

namespace wexa {
namespace {

using vfs::VfsError;
using Kind = VfsError::Kind;

TEST(ErrorTest, AChainPrintsOutermostFirstJoinedByColons) {
  Error e = Error("No such file or directory").context("creating /x").context("opening the catalogue");
  EXPECT_EQ(e.text(), "opening the catalogue: creating /x: No such file or directory");
  EXPECT_STREQ(e.what(), e.text().c_str());
  EXPECT_EQ(e.innermost(), "No such file or directory");
  // One link for each context plus the innermost message.
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(ErrorTest, ATypedCauseIsFoundUnderAnyContext) {
  // The conflict keeps the etag with its quotes, together with changed set to true.
  Error e = Error::of(VfsError::conflict("\"abc\"", true)).context("writing /m/a").context("write tool");
  ASSERT_TRUE(e.has<VfsError>());
  EXPECT_EQ(e.find<VfsError>()->kind(), Kind::Conflict);
  EXPECT_EQ(e.find<VfsError>()->current_etag(), "\"abc\"");
  EXPECT_TRUE(vfs::is_vfs(e, Kind::Conflict));
  EXPECT_FALSE(e.has<db::SqliteError>());
  // Only the VfsError's message is printed; the etag and the changed flag appear only in its debug
  // form.
  EXPECT_EQ(e.text(), "write tool: writing /m/a: precondition conflict");
  // with_context keeps the cause too.
  try {
    // The lambda throws, and with_context prefixes "outer" while keeping the typed cause findable
    // in what it throws.
    with_context("outer", [] { fail_with(VfsError::read_only()); });
  } catch (const Error& err) {
    EXPECT_EQ(err.text(), "outer: mount permissions refuse this operation");
    EXPECT_TRUE(vfs::is_vfs(err, Kind::ReadOnly));
  }
  // A plain text error holds no VfsError, so no kind is found.
  EXPECT_FALSE(vfs::vfs_kind(Error("plain")).has_value());
}

TEST(VfsErrorTest, EveryKindDisplaysItsFixedMessage) {
  struct Case { VfsError e; const char* message; const char* debug; };
  const Case cases[] = {
      {VfsError::outside_workspace(), "outside workspace", "OutsideWorkspace"},
      {VfsError::cancelled(), "job cancelled; partial work remains", "Cancelled"},
      {VfsError::read_only(), "mount permissions refuse this operation", "ReadOnly"},
      {VfsError::invalid_path(), "invalid workspace path", "InvalidPath"},
      {VfsError::invalid_argument(), "invalid argument", "InvalidArgument"},
      {VfsError::conflict("\"e1\"", true), "precondition conflict",
       "Conflict { current_etag: Some(\"\\\"e1\\\"\"), changed: true }"},
      {VfsError::conflict(std::nullopt, false), "precondition conflict",
       "Conflict { current_etag: None, changed: false }"},
      {VfsError::restore_conflict("/m/a (1)"), "original path is occupied",
       "RestoreConflict { suggested: \"/m/a (1)\" }"},
      {VfsError::index_unavailable(), "index unavailable; open Wexa to index this mount",
       "IndexUnavailable"},
      {VfsError::limit_reached(),
       "live enumeration exceeds 100000 entries; use glob or a narrower path", "LimitReached"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.message) << c.debug;
    EXPECT_EQ(c.e.debug(), c.debug);
    // Wrapping without context adds nothing, so the text is the bare message.
    EXPECT_EQ(Error::of(c.e).text(), c.message);
  }
}

}  // namespace
}  // namespace wexa
