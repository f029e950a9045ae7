// Vfs::write_detailed against moto behind the fault proxy, with a real
// catalogue: the preconditions and their strength, the trash copy of the
// replaced object, the catalogue record, and what each kind of failed write
// leaves behind.
#include "workspace_fixture.h"

namespace wexa::vfs::test {
namespace {

std::string unquoted(std::string etag) {
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  return etag;
}

class WriteTest : public WorkspaceTest {
 protected:
  WriteOutcome write(const std::shared_ptr<Vfs>& vfs, const std::string& path, std::string content,
                     WritePrecondition pre) {
    return run(vfs->write_detailed(VPath::parse(path), std::move(content), std::move(pre)));
  }
  std::string write_outcome(const std::shared_ptr<Vfs>& vfs, const std::string& path, std::string content,
                            WritePrecondition pre) {
    return outcome(vfs->write_detailed(VPath::parse(path), std::move(content), std::move(pre)));
  }

  // The write requests (PUT without a copy source) that reached the proxy for `key`.
  std::vector<Seen> puts_of(const std::string& key) const {
    std::vector<Seen> out;
    for (Seen& s : seen(*proxy, "PUT")) {
      if (s.target == "/" + bucket + "/" + key) out.push_back(std::move(s));
    }
    return out;
  }

  // The one trash key in the bucket, "" without one; more than one fails.
  std::string trash_key() {
    std::string found;
    for (const std::string& k : keys()) {
      if (k.find(".jorvo-trash/") == std::string::npos) continue;
      EXPECT_EQ(found, "") << "a second trash copy: " << k;
      found = k;
    }
    return found;
  }

  // The outcome of a write that runs in the background while the test acts
  // at the proxy.
  runtime::JoinHandle<WriteOutcome> start(const std::shared_ptr<Vfs>& vfs, const std::string& path,
                                          std::string content, WritePrecondition pre) {
    return runtime::spawn(vfs->write_detailed(VPath::parse(path), std::move(content), std::move(pre)));
  }
};

TEST_F(WriteTest, RefusedPathsSendNothing) {
  std::shared_ptr<Vfs> vfs = workspace_of({mount("m"), mount("ro", "", MountMode::Read)});
  struct Case {
    VPath path;
    std::string expected;
  };
  for (const Case& c : {Case{VPath::parse("/m/"), "InvalidPath"}, Case{VPath::parse("/m"), "InvalidPath"},
                        Case{VPath::parse("/m/dir/"), "InvalidPath"}, Case{VPath::parse("/ro/a.txt"), "ReadOnly"},
                        Case{VPath::parse("/nope/a.txt"), "OutsideWorkspace"}, Case{VPath(), "OutsideWorkspace"}}) {
    EXPECT_EQ(outcome(vfs->write_detailed(c.path, "x", Overwrite{})), c.expected) << c.path;
  }
  EXPECT_EQ(proxy->stats().requests, 0);
  EXPECT_EQ(keys(), Keys{});
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

TEST_F(WriteTest, AFailedPreconditionWritesNothing) {
  put("a.txt", "old");
  const std::string etag = etag_of("a.txt");
  std::shared_ptr<Vfs> vfs = workspace_of({mount("m")});
  struct Case {
    std::string name;
    std::string path;
    WritePrecondition pre;
    std::string expected;
  };
  for (const Case& c : {Case{"create-only onto an object", "/m/a.txt", CreateOnly{}, conflict(etag, false)},
                        Case{"another etag", "/m/a.txt", IfMatch{"\"0123\""}, conflict(etag, true)},
                        Case{"if-match on a missing object", "/m/b.txt", IfMatch{etag}, conflict(std::nullopt, true)}}) {
    SCOPED_TRACE(c.name);
    proxy->reset();
    EXPECT_EQ(write_outcome(vfs, c.path, "new", c.pre), c.expected);
    EXPECT_EQ(seen(*proxy, "PUT").size(), 0u);  // no write and no trash copy
    EXPECT_EQ(keys(), Keys{"a.txt"});
    EXPECT_EQ(body_of("a.txt"), "old");
  }
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_FALSE(marked(mount("m")));
}

TEST_F(WriteTest, IfMatchIgnoresQuotesAndSendsTheEtagAsGiven) {
  std::shared_ptr<Vfs> vfs = workspace_of({mount("m", "", MountMode::Write)});
  put("a.txt", "v0");
  for (bool quoted : {true, false}) {
    SCOPED_TRACE(quoted ? "quoted" : "bare");
    std::string given = quoted ? etag_of("a.txt") : unquoted(etag_of("a.txt"));
    ASSERT_EQ(etag_of("a.txt").front(), '"');  // moto reports etags in quotes
    proxy->reset();
    WriteOutcome out = write(vfs, "/m/a.txt", std::string("v1") + (quoted ? "q" : "b"), IfMatch{given});
    EXPECT_EQ(out.etag, etag_of("a.txt"));
    EXPECT_FALSE(out.weak);
    std::vector<Seen> sent = puts_of("a.txt");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].if_match_value, given);
  }
  EXPECT_EQ(body_of("a.txt"), "v1b");
}

TEST_F(WriteTest, TheServicesConditionalWritesDecideTheStrength) {
  struct Case {
    std::string name;
    bool service_can;  // both kinds of conditional write, or neither
    std::string key;
    bool exists;
    WritePrecondition pre;  // an IfMatch gets the object's etag
    bool weak;
    std::string if_match;  // sent, "" for none; "*" stands for the current etag
    std::string if_none_match;
  };
  for (const Case& c : {Case{"if-match, strong", true, "a1", true, IfMatch{}, false, "*", ""},
                        Case{"if-match, weak", false, "a2", true, IfMatch{}, true, "", ""},
                        Case{"create-only, strong", true, "b1", false, CreateOnly{}, false, "", "*"},
                        Case{"create-only, weak", false, "b2", false, CreateOnly{}, true, "", ""},
                        Case{"overwrite of an object", false, "c1", true, Overwrite{}, false, "", ""},
                        Case{"overwrite of nothing", false, "c2", false, Overwrite{}, false, "", ""}}) {
    SCOPED_TRACE(c.name);
    bool can = c.service_can;
    std::shared_ptr<Vfs> vfs = workspace_of({mount("m", "", MountMode::Write)}, [can](s3::ClientConfig& cfg) {
      cfg.capabilities.write_with_if_match = can;
      cfg.capabilities.write_with_if_none_match = can;
    });
    if (c.exists) put(c.key, "old");
    std::string etag = c.exists ? etag_of(c.key) : "";
    WritePrecondition pre = std::holds_alternative<IfMatch>(c.pre) ? WritePrecondition(IfMatch{etag}) : c.pre;
    proxy->reset();
    WriteOutcome out = write(vfs, "/m/" + c.key, "new", pre);
    EXPECT_EQ(out.weak, c.weak);
    EXPECT_EQ(out.trash, std::nullopt);
    EXPECT_EQ(body_of(c.key), "new");
    std::vector<Seen> sent = puts_of(c.key);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].if_match_value, c.if_match == "*" ? etag : c.if_match);
    EXPECT_EQ(sent[0].if_none_match, c.if_none_match);
    EXPECT_EQ(proxy->requests().size(), 2u);  // the stat and the write
  }
}

TEST_F(WriteTest, OnlyAFullMountKeepsTheReplacedObjectInTheTrash) {
  std::shared_ptr<Vfs> vfs = workspace_of({mount("full", "f"), mount("w", "w", MountMode::Write)});
  put("f/a.txt", "old f");
  put("w/a.txt", "old w");

  WriteOutcome full = write(vfs, "/full/a.txt", "new f", Overwrite{});
  std::string copy = trash_key();
  ASSERT_TRUE(copy.starts_with("f/.jorvo-trash/")) << copy;
  ASSERT_TRUE(copy.ends_with("/a.txt")) << copy;
  EXPECT_EQ(body_of(copy), "old f");
  EXPECT_EQ(full.trash, "/full/" + copy.substr(2));

  WriteOutcome partial = write(vfs, "/w/a.txt", "new w", Overwrite{});
  EXPECT_EQ(partial.trash, std::nullopt);
  WriteOutcome fresh = write(vfs, "/full/b.txt", "new b", Overwrite{});
  EXPECT_EQ(fresh.trash, std::nullopt);

  EXPECT_EQ(keys(), (Keys{copy, "f/a.txt", "f/b.txt", "w/a.txt"}));
  EXPECT_EQ(body_of("f/a.txt"), "new f");
  EXPECT_EQ(body_of("w/a.txt"), "new w");
}

// The write knows the replaced object's size from its stat: one over the copy
// limit goes to the trash in parts, without a CopyObject first.
TEST_F(WriteTest, AnObjectTooLargeForOneCopyGoesToTheTrashInParts) {
  const std::string old = pattern(12 * MiB, 9);
  put("a.bin", old);
  std::shared_ptr<Vfs> vfs = workspace_of({mount("m")}, small_copy_limit);
  proxy->reset();
  WriteOutcome out = write(vfs, "/m/a.bin", "new", Overwrite{});
  std::string copy = trash_key();
  ASSERT_TRUE(out.trash.has_value());
  EXPECT_EQ(*out.trash, "/m/" + copy);
  EXPECT_TRUE(body_of(copy) == old);
  EXPECT_EQ(body_of("a.bin"), "new");
  std::vector<Seen> puts = seen(*proxy, "PUT");
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), whole_copy), 0);
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), part_copy), 3);
  EXPECT_EQ(pending_uploads(moto, bucket), 0);
}

TEST_F(WriteTest, TheCatalogueRecordsTheContentLength) {
  std::shared_ptr<Vfs> vfs = workspace_of({mount("m", "p")});
  write(vfs, "/m/a.txt", "hello", CreateOnly{});
  write(vfs, "/m/d/empty.txt", "", CreateOnly{});
  EXPECT_EQ(raw_.rows("SELECT d.path, o.name, o.size FROM objects o JOIN dirs d ON d.id = o.dir "
                      "WHERE o.is_dir = 0 ORDER BY o.name"),
            (std::vector<std::string>{"p/|a.txt|5", "p/d/|empty.txt|0"}));
  EXPECT_EQ(changes(), (std::vector<std::string>{"p/a.txt|write", "p/d/empty.txt|write"}));
  EXPECT_FALSE(marked(mount("m", "p")));
}

// The client retries a write that got a 5xx; when the first attempt had in
// fact landed, the retry's condition fails against the write's own result.
TEST_F(WriteTest, ARefusalAfterTheWriteHadLandedIsASuccess) {
  struct Case {
    std::string name;
    bool exists;
    bool if_match;
  };
  for (const Case& c : {Case{"if-match", true, true}, Case{"create-only", false, false}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Vfs> vfs = workspace_of({mount("m", "p")});
    const std::string key = "p/" + c.name;
    if (c.exists) put(key, "old");
    WritePrecondition pre = c.if_match ? WritePrecondition(IfMatch{etag_of(key)}) : WritePrecondition(CreateOnly{});
    proxy->reset();
    proxy->forward_then_answer("PUT", "/" + bucket + "/" + key, 503);
    WriteOutcome out = write(vfs, "/m/" + c.name, "new", pre);
    EXPECT_EQ(body_of(key), "new");
    EXPECT_EQ(out.etag, etag_of(key));
    std::vector<int> statuses;
    for (const Seen& s : puts_of(key)) statuses.push_back(s.status);
    EXPECT_EQ(statuses, (std::vector<int>{503, 412}));
    if (c.exists) {
      ASSERT_TRUE(out.trash.has_value());
      EXPECT_EQ(body_of("p/" + out.trash->substr(3)), "old");  // "/m/" + the key below the prefix
    } else {
      EXPECT_EQ(out.trash, std::nullopt);
    }
  }
  EXPECT_EQ(changes(), (std::vector<std::string>{"p/if-match|write", "p/create-only|write"}));
  EXPECT_FALSE(marked(mount("m", "p")));
}

// After a time-out, a 5xx or a 429 the write may have landed: the trash copy
// may be all that is left of the replaced object.
TEST_F(WriteTest, AnOpenOutcomeKeepsTheTrashCopyAndMarksTheNamespace) {
  struct Case {
    std::string name;
    int status;  // what the client gets for its forwarded write; 0: no answer
    std::string expected;
  };
  for (const Case& c : {Case{"time-out", 0, "timed out"}, Case{"5xx", 503, "SlowDown"},
                        Case{"throttled", 429, "RateLimited"}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Vfs> vfs = workspace_of({mount("m", c.name)}, [](s3::ClientConfig& cfg) {
      cfg.layers.max_retries = 0;
      cfg.layers.operation_timeout = 3s;
    });
    const std::string key = c.name + "/a.txt";
    put(key, "old");
    WritePrecondition pre = IfMatch{etag_of(key)};
    proxy->reset();
    proxy->forward_then_answer("PUT", "/" + bucket + "/" + key, c.status);
    testing::StderrCapture err;
    std::string got;
    try {
      write(vfs, "/m/a.txt", "new", pre);
      got = "ok";
    } catch (const Error& e) {
      got = e.text();
    }
    EXPECT_TRUE(contains(got, c.expected)) << got;
    EXPECT_EQ(count_of(err.text(), "core index update failed for namespace"), 1u) << err.text();
    EXPECT_TRUE(marked(mount("m", c.name)));
    Keys held;
    for (const std::string& k : keys()) {
      if (k.starts_with(c.name + "/.jorvo-trash/")) held.push_back(k);
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(body_of(held[0]), "old");
  }
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// The first attempt lands and its answer is a 5xx; the retry is refused. On a
// bucket whose etags are no MD5 of the content (SSE-KMS, SSE-C) a stat cannot
// tell that the write landed, so the trash copy may be all that is left of
// the replaced object, whatever the refusal.
TEST_F(WriteTest, ARefusedRetryKeepsTheTrashCopy) {
  const std::string kms_etag = "\"kms-0f1e2d3c\"";
  struct Case {
    std::string name;
    int retry_status;  // injected for the retry; 0: moto's own answer (412)
    std::string expected;  // "*" stands for a conflict with the replaced etag
  };
  for (const Case& c : {Case{"condition", 0, "*"}, Case{"permission", 403, "PermissionDenied"}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Vfs> vfs = workspace_of({mount("m", c.name)});
    const std::string key = c.name + "/a.txt";
    const std::string target = "/" + bucket + "/" + key;
    put(key, "old");
    WritePrecondition pre = IfMatch{etag_of(key)};
    proxy->reset();
    proxy->hold_next(1, "PUT", target);
    proxy->forward_then_answer("PUT", target, 503);
    if (c.retry_status) {
      proxy->inject("PUT", target, c.retry_status, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    }
    runtime::JoinHandle<WriteOutcome> writing = start(vfs, "/m/a.txt", "new", pre);
    wait_for_log([&](const std::vector<Seen>& log) {
      return std::any_of(log.begin(), log.end(), [&](const Seen& s) { return s.method == "PUT" && s.target == target; });
    });
    // Only the stat after the refusal sees the encrypted bucket's etag.
    proxy->replace_head_etag(kms_etag);
    proxy->release();
    EXPECT_EQ(outcome(writing.join()), c.expected == "*" ? conflict(kms_etag, true) : c.expected);
    proxy->replace_head_etag("");
    std::vector<int> statuses;
    for (const Seen& s : puts_of(key)) statuses.push_back(s.status);
    EXPECT_EQ(statuses, (std::vector<int>{503, c.retry_status ? c.retry_status : 412}));
    EXPECT_EQ(body_of(key), "new");
    Keys held;
    for (const std::string& k : keys()) {
      if (k.starts_with(c.name + "/.jorvo-trash/")) held.push_back(k);
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(body_of(held[0]), "old");
    EXPECT_TRUE(marked(mount("m", c.name)));
  }
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

TEST_F(WriteTest, ARefusedWriteTakesItsTrashCopyBackAndMarksTheNamespace) {
  struct Case {
    std::string name;
    int status;
    std::string code;
    WritePrecondition pre;  // an IfMatch gets the object's etag
    std::string expected;   // "*" stands for a conflict with the object's etag
  };
  for (const Case& c : {Case{"condition, if-match", 412, "PreconditionFailed", IfMatch{}, "*"},
                        // Nothing is at the key afterwards either.
                        Case{"condition, create-only", 412, "PreconditionFailed", CreateOnly{},
                             conflict(std::nullopt, false)},
                        Case{"permission", 403, "AccessDenied", IfMatch{}, "PermissionDenied"}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Vfs> vfs = workspace_of({mount("m")});
    const bool if_match = std::holds_alternative<IfMatch>(c.pre);
    const std::string key = if_match ? "a.txt" : "b.txt";
    put("a.txt", "old");
    const std::string etag = etag_of("a.txt");
    WritePrecondition pre = if_match ? WritePrecondition(IfMatch{etag}) : c.pre;
    proxy->reset();
    proxy->inject("PUT", "/" + bucket + "/" + key, c.status,
                  "<Error><Code>" + c.code + "</Code><Message>refused</Message></Error>");
    EXPECT_EQ(write_outcome(vfs, "/m/" + key, "new", pre), c.expected == "*" ? conflict(etag, true) : c.expected);
    EXPECT_EQ(keys(), Keys{"a.txt"});  // no trash copy left
    EXPECT_EQ(body_of("a.txt"), "old");
    EXPECT_TRUE(marked(mount("m")));
    raw_.exec("UPDATE namespaces SET indexed_at = NULL");
  }
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// Between the stat and the write another writer changes or removes the
// object; the service refuses the If-Match, with 412 or (for a missing key) 404.
TEST_F(WriteTest, AnObjectChangedOrGoneBeforeTheWriteIsAConflict) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "changed");
    std::shared_ptr<Vfs> vfs = workspace_of({mount("m")});
    put("a.txt", "old");
    WritePrecondition pre = IfMatch{etag_of("a.txt")};
    proxy->reset();
    proxy->hold_next(1, "PUT", "/" + bucket + "/a.txt");
    runtime::JoinHandle<WriteOutcome> writing = start(vfs, "/m/a.txt", "new", pre);
    wait_for_log([&](const std::vector<Seen>& log) {
      return std::any_of(log.begin(), log.end(),
                         [&](const Seen& s) { return s.method == "PUT" && s.target == "/" + bucket + "/a.txt"; });
    });
    if (gone) run(direct().remove("a.txt"));
    else put("a.txt", "theirs");
    std::optional<std::string> now = gone ? std::nullopt : std::optional<std::string>(etag_of("a.txt"));
    proxy->release();
    EXPECT_EQ(outcome(writing.join()), conflict(now, true));
    std::vector<Seen> sent = puts_of("a.txt");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, gone ? 404 : 412);
    EXPECT_EQ(keys(), gone ? Keys{} : Keys{"a.txt"});  // the trash copy is gone again
    EXPECT_TRUE(marked(mount("m")));
    raw_.exec("UPDATE namespaces SET indexed_at = NULL");
  }
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace wexa::vfs::test
