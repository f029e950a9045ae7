// write, edit and mkdir on moto (through the fault proxy, which moto's
// If-Match and If-None-Match checks sit behind), with a real catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ops_fixture.h"
#include "tool_call.h"
#include "wexa/agent/tools/write.h"

namespace wexa::agent::tools::write {
namespace {

using nlohmann::json;
using test::error_of;
using test::failure;
using test::succeed;
using vfs::Mount;
using vfs::MountMode;

// Fixture for the write tools: each test builds a State over its own Vfs and the shared catalogue
// db, calls tools through run() or dispatch(), and checks the outcome by reading the backend
// directly and by inspecting the requests the fault proxy logged.
class WriteToolTest : public vfs::test::CatalogueOpsTest {
 protected:
  // With no mounts given, one full mount "m" is used; the pool's capabilities let a test turn off
  // the service's conditional writes to see how a write's strength changes.
  std::shared_ptr<State> state(std::vector<Mount> mounts = {}, Limits limits = {}, s3::Capabilities caps = {}) {
    if (mounts.empty()) mounts = {mount("m")};
    vfs::OperatorPool pool;
    pool.TEST_configure([caps](s3::ClientConfig& c) {
      c.layers = s3::test::quick_layers();
      c.capabilities = caps;
    });
    return std::make_shared<State>("ws", vfs::Vfs::create(std::move(mounts), std::move(pool), db), limits, db);
  }

  // Copies the state, name and args into a Routine, so the same call can be handed to succeed(),
  // failure() or error_of().
  static test::Routine call(std::shared_ptr<State> s, std::string name, Args args) {
    return [s, name, args] { return run(s, name, args); };
  }

  static Args at(std::string path) {
    Args a;
    a.path = std::move(path);
    return a;
  }
  static Args writing(std::string path, std::string content) {
    Args a = at(std::move(path));
    a.content = std::move(content);
    return a;
  }
  // The replacement text goes in new_, which dispatch() fills from the JSON key "new".
  static Args editing(std::string path, std::string old, std::string replacement) {
    Args a = at(std::move(path));
    a.old = std::move(old);
    a.new_ = std::move(replacement);
    return a;
  }

  // These helpers go through direct() rather than the tools, so they can set up or inspect objects
  // behind the agent's back; etag() gives an empty string when stat returns no etag.
  void put(const std::string& key, const std::string& body) { vfs::test::run(direct().write(key, body)); }
  std::string body(const std::string& key) { return vfs::test::run(direct().read(key)); }
  std::string etag(const std::string& key) { return vfs::test::run(direct().stat(key)).etag.value_or(""); }
  // Only the PUTs the proxy has seen since its last reset().
  std::vector<vfs::test::Seen> puts() { return vfs::test::seen(*proxy, "PUT"); }
};

TEST_F(WriteToolTest, WriteChoosesItsPreconditionFromIfMatchAndOverwrite) {
  put("w/a", "old");
  std::shared_ptr<State> s = state();
  const std::string first = etag("w/a");
  // Resetting here lets the next check prove that conflicting arguments are refused before any
  // request reaches storage.
  proxy->reset();

  Args both = writing("/m/w/a", "new");
  both.if_match = first;
  both.overwrite = true;
  EXPECT_EQ(failure(call(s, "write", both)), "InvalidArgument: choose if_match or overwrite, not both");
  EXPECT_TRUE(proxy->requests().empty());

  // Create-only onto an object: refused, the object stays.
  EXPECT_EQ(error_of(call(s, "write", writing("/m/w/a", "new"))),
            (json{{"code", "Conflict"}, {"current_etag", first}, {"message", "already exists; pass overwrite:true or if_match"}}));
  // An etag the object does not have also gives Conflict, and the object keeps its old body.
  Args stale = writing("/m/w/a", "new");
  stale.if_match = "\"0000\"";
  EXPECT_EQ(error_of(call(s, "write", stale)).at("code"), "Conflict");
  EXPECT_EQ(body("w/a"), "old");

  // overwrite false beside if_match is an If-Match write. On a full mount the
  // replaced version goes to the trash.
  Args guarded = writing("/m/w/a", "new!");
  guarded.if_match = first;
  guarded.overwrite = false;
  proxy->reset();
  Output out = succeed(call(s, "write", guarded));
  bool sent_if_match = false;
  // It is enough for any logged PUT to carry the original etag as If-Match.
  for (const vfs::test::Seen& p : puts()) sent_if_match = sent_if_match || p.if_match_value == first;
  EXPECT_TRUE(sent_if_match);
  EXPECT_EQ(body("w/a"), "new!");
  EXPECT_EQ(out.data.at("path"), "/m/w/a");
  EXPECT_EQ(out.data.at("bytes"), 4);
  EXPECT_EQ(out.data.at("etag"), etag("w/a"));
  EXPECT_EQ(out.data.at("strength"), "strong");
  ASSERT_EQ(out.data.at("trash").size(), 1u) << out.data;
  EXPECT_TRUE(out.data.at("trash")[0].get<std::string>().starts_with("/m/.jorvo-trash/")) << out.data;
  // The etag appears as a JSON string, so its own quotes are escaped in the text.
  EXPECT_EQ(out.text, "wrote /m/w/a 4 B etag=" + json(etag("w/a")).dump() + " strength=strong");

  // A first write keeps nothing; empty content is an empty object.
  Output empty = succeed(call(s, "write", writing("/m/w/empty", "")));
  EXPECT_EQ(empty.data.at("bytes"), 0);
  EXPECT_EQ(empty.data.at("trash"), json::array());
  EXPECT_EQ(body("w/empty"), "");

  // Without conditional writes at the service, only the file system's own
  // check guards the write.
  s3::Capabilities plain;
  plain.write_with_if_match = false;
  plain.write_with_if_none_match = false;
  std::shared_ptr<State> weak = state({mount("m", "", MountMode::Write)}, {}, plain);
  EXPECT_EQ(succeed(call(weak, "write", writing("/m/w/b", "b"))).data.at("strength"), "weak");
  Args replace = writing("/m/w/b", "bb");
  replace.if_match = etag("w/b");
  Output replaced = succeed(call(weak, "write", replace));
  EXPECT_EQ(replaced.data.at("strength"), "weak");
  EXPECT_EQ(replaced.data.at("trash"), json::array());  // a write mount keeps no trash
  Args over = writing("/m/w/b", "ccc");
  over.overwrite = true;
  // overwrite:true asks for no precondition, so it is strong even without conditional writes.
  EXPECT_EQ(succeed(call(weak, "write", over)).data.at("strength"), "strong");
}

// In each case an earlier step fails first, so its error is the one returned: "folder" also has a
// bad if_match, "if_match" also has an empty old, and "too large" and "binary" also have an empty
// old.
TEST_F(WriteToolTest, EditRefusesInTheOrderOfItsSteps) {
  put("e/dir/x", "x");
  put("e/t", "one aa aaaa");
  // One byte over max_read_bytes, which is set to 64 below.
  put("e/big", std::string(65, 'a'));
  // The explicit length of 4 keeps the trailing NUL byte in the body.
  put("e/bin", std::string("one\0", 4));
  Limits limits;
  limits.max_read_bytes = 64;
  std::shared_ptr<State> s = state({}, limits);
  const std::string current = etag("e/t");
  struct Case {
    const char* name;
    Args args;
    json expected;
  };
  // Takes Args by value, changes the copy with f, and returns it, so each case can be built in a
  // single expression.
  auto with = [](Args a, std::function<void(Args&)> f) {
    f(a);
    return a;
  };
  auto plain = [](const char* code, const char* message) { return json{{"code", code}, {"message", message}}; };
  // "not unique": in "one aa aaaa", "aa" is counted without overlap, once in "aa" and twice in
  // "aaaa", which gives 3.
  const Case cases[] = {
      {"folder", with(editing("/m/e/dir", "x", "y"), [](Args& a) { a.if_match = "nope"; }),
       plain("InvalidArgument", "edit requires a file")},
      {"if_match", with(editing("/m/e/t", "", "y"), [](Args& a) { a.if_match = "nope"; }),
       json{{"code", "Conflict"}, {"current_etag", current}, {"message", "changed since read; current_etag is " + current}}},
      {"too large", editing("/m/e/big", "", "y"),
       json{{"code", "TooLarge"}, {"message", "file exceeds the configured read cap"}, {"size", 65}, {"suggested_tool", "share"}}},
      {"binary", editing("/m/e/bin", "", "y"), plain("InvalidArgument", "binary files cannot be edited; use share")},
      {"old absent", with(at("/m/e/t"), [](Args& a) { a.new_ = "y"; }), plain("InvalidArgument", "missing old")},
      {"new absent", with(at("/m/e/t"), [](Args& a) { a.old = ""; }), plain("InvalidArgument", "missing new")},
      {"old empty", editing("/m/e/t", "", "y"), plain("InvalidArgument", "old must not be empty")},
      {"not found", editing("/m/e/t", "zz", "y"), plain("NotFound", "old text was not found")},
      {"not unique", editing("/m/e/t", "aa", "y"),
       json{{"code", "InvalidArgument"}, {"count", 3}, {"message", "old text is not unique; use replace_all:true"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call(s, "edit", c.args)), c.expected) << c.name;
  // None of the refused edits changed the file.
  EXPECT_EQ(body("e/t"), "one aa aaaa");
}

TEST_F(WriteToolTest, EditReplacesUnderTheEtagItRead) {
  Limits limits;
  limits.max_read_bytes = 64;
  std::shared_ptr<State> s = state({}, limits);

  // aa occurs twice in aaaa.
  put("e/a", "aaaa");
  // Without replace_all, two matches are refused, and the error reports the count.
  EXPECT_EQ(error_of(call(s, "edit", editing("/m/e/a", "aa", "b"))).at("count"), 2);
  Args all = editing("/m/e/a", "aa", "b");
  all.replace_all = true;
  Output out = succeed(call(s, "edit", all));
  EXPECT_EQ(body("e/a"), "bb");
  EXPECT_EQ(out.data.at("replacements"), 2);
  EXPECT_EQ(out.data.at("bytes"), 2);
  EXPECT_EQ(out.text, "edited /m/e/a 2 B etag=" + json(etag("e/a")).dump() + " strength=strong");
  // replace_all with only one match reports a single replacement.
  Args single = editing("/m/e/a", "bb", "c");
  single.replace_all = true;
  EXPECT_EQ(succeed(call(s, "edit", single)).data.at("replacements"), 1);
  EXPECT_EQ(body("e/a"), "c");

  // if_match is compared without its quotes, on either side.
  put("e/q", "quoted");
  const std::string quoted = etag("e/q");
  ASSERT_TRUE(quoted.starts_with('"')) << quoted;
  // Removes the outer quotes from the stored etag.
  const std::string bare = quoted.substr(1, quoted.size() - 2);
  // All three forms are accepted: no quotes, a doubled leading quote, and the quoted etag as
  // stored.
  for (const std::string& given : {bare, "\"\"" + bare + "\"", quoted}) {
    Args guarded = editing("/m/e/q", "quoted", "quoted");  // old equal to new still writes
    guarded.if_match = given;
    proxy->reset();
    Output same = succeed(call(s, "edit", guarded));
    int guarded_puts = 0;
    // Exactly one PUT carries If-Match, even though the edit changes no bytes.
    for (const vfs::test::Seen& p : puts()) guarded_puts += p.if_match ? 1 : 0;
    EXPECT_EQ(guarded_puts, 1) << given;
    EXPECT_EQ(same.data.at("etag"), etag("e/q")) << given;
    EXPECT_EQ(same.data.at("replacements"), 1);
  }

  // The cap: a file of exactly max_read_bytes is edited; one byte more is
  // refused before it is read, and so is a result that grows past it.
  put("e/cap", std::string(64, 'x'));
  // Replacing all 64 bytes with "y" leaves 1 byte.
  EXPECT_EQ(succeed(call(s, "edit", editing("/m/e/cap", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "y")))
                .data.at("bytes"),
            1);
  put("e/over", std::string(65, 'x'));
  proxy->reset();
  // The size, 65, comes before any read: the proxy logs no GET.
  EXPECT_EQ(error_of(call(s, "edit", editing("/m/e/over", "x", "y"))).at("size"), 65);
  EXPECT_TRUE(vfs::test::seen(*proxy, "GET").empty());
  // 62 bytes; replacing "ab" with "abcde" adds 3 and makes 65, one byte over the cap. It is
  // refused with no PUT, and the file stays as it was.
  put("e/grow", std::string(60, 'x') + "ab");
  proxy->reset();
  EXPECT_EQ(error_of(call(s, "edit", editing("/m/e/grow", "ab", "abcde"))),
            (json{{"code", "TooLarge"}, {"message", "file exceeds the configured read cap"}, {"size", 65},
                  {"suggested_tool", "share"}}));
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(body("e/grow"), std::string(60, 'x') + "ab");
}

TEST_F(WriteToolTest, AnEditRacingAnotherWriteIsAConflict) {
  put("r/a", "first");
  std::shared_ptr<State> s = state({mount("m", "", MountMode::Write)});  // no trash copy: the one PUT is the edit's
  proxy->reset();
  // Holds the next PUT, which is the edit's own, until release().
  proxy->hold_next(1, "PUT");
  std::future<json> editing_now =
      std::async(std::launch::async, [&] { return error_of(call(s, "edit", editing("/m/r/a", "first", "mine"))); });
  // Once the edit's PUT waits in the proxy, it has read "first" and its etag.
  while (puts().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This direct write changes the etag the edit read, so the held If-Match PUT fails after
  // release().
  put("r/a", "theirs");
  proxy->release();
  json e = editing_now.get();
  EXPECT_EQ(e.value("code", ""), "Conflict") << e;
  EXPECT_EQ(body("r/a"), "theirs");
}

TEST_F(WriteToolTest, AFileWithoutAnEtagCannotBeEditedSafely) {
  put("n/a", "text");
  std::shared_ptr<State> s = state();
  // HEAD answers now arrive without an etag.
  proxy->strip_head_etag(true);
  Args guarded = editing("/m/n/a", "text", "new");
  guarded.if_match = etag("n/a");
  // With if_match given, the missing etag is reported as a Conflict with a null current_etag.
  EXPECT_EQ(error_of(call(s, "edit", guarded)),
            (json{{"code", "Conflict"}, {"current_etag", nullptr}, {"message", "changed since read; current_etag is null"}}));
  // The search for old still runs and fails with NotFound before the missing etag matters.
  EXPECT_EQ(failure(call(s, "edit", editing("/m/n/a", "absent", "new"))), "NotFound: old text was not found");
  // A matching edit without if_match is refused because there is no etag to guard its PUT with.
  EXPECT_EQ(failure(call(s, "edit", editing("/m/n/a", "text", "new"))),
            "BackendError: backend supplied no etag; safe edit is unavailable");
  EXPECT_EQ(body("n/a"), "text");
}

TEST_F(WriteToolTest, MkdirMakesOneMarkerAndOneJournalRow) {
  // "m" stores under the prefix "pre/"; "r" is a read-only mount used for the refusal below.
  std::shared_ptr<State> s = state({mount("m", "pre/"), mount("r", "", MountMode::Read)});
  // Counts journal rows of kind 'write' through the raw connection.
  auto writes = [&] { return raw->one("SELECT count(*) FROM changes WHERE kind = 'write'"); };
  const std::string before = writes();
  ASSERT_EQ(before, "0");
  struct Case {
    const char* path;
    const char* marker;
  };
  // The third case repeats /m/a; it still succeeds and still adds one journal row.
  const Case cases[] = {{"/m/a", "pre/a/"}, {"/m/b/", "pre/b/"}, {"/m/a", "pre/a/"}};
  int made = 0;
  for (const Case& c : cases) {
    Output out = succeed(call(s, "mkdir", at(c.path)));
    // The path comes back as it was given, trailing slash included, while the marker key always
    // ends in "/".
    EXPECT_EQ(out.data, (json{{"path", c.path}})) << c.path;
    EXPECT_EQ(out.text, std::string("created directory ") + c.path);
    EXPECT_TRUE(vfs::test::run(direct().stat(c.marker)).is_dir) << c.marker;
    EXPECT_EQ(writes(), std::to_string(++made)) << c.path;
  }
  // Only the start is checked: the mount root itself is an InvalidPath.
  EXPECT_EQ(failure(call(s, "mkdir", at("/m"))).substr(0, 13), "InvalidPath: ");
  EXPECT_EQ(failure(call(s, "mkdir", at("/"))), "OutsideWorkspace: path is outside this workspace");
  EXPECT_EQ(failure(call(s, "mkdir", at("/r/x"))), "ReadOnly: mount does not permit this operation");
  // None of the three refusals added a journal row.
  EXPECT_EQ(writes(), std::to_string(made));
}

TEST_F(WriteToolTest, TheDispatcherRoutesTheContentTools) {
  put("d/a.txt", "hit\n");
  std::shared_ptr<State> s = state();
  // Goes through dispatch() with raw JSON arguments, as a client would, instead of filling Args.
  auto dispatched = [s](std::string name, json arguments) -> test::Routine {
    return [s, name, arguments] { return dispatch(s, name, arguments); };
  };
  EXPECT_EQ(succeed(dispatched("mkdir", {{"path", "/m/z"}})).text, "created directory /m/z");
  EXPECT_EQ(succeed(dispatched("write", {{"path", "/m/d/b.txt"}, {"content", "hit"}})).data.at("bytes"), 3);
  EXPECT_EQ(succeed(dispatched("edit", {{"path", "/m/d/b.txt"}, {"old", "hit"}, {"new", "hot"}})).data.at("replacements"), 1);
  // The write told the catalogue of its namespace, but nothing indexed it:
  // grep lists storage, and so finds the file put there behind the agent's back.
  Output found = succeed(dispatched("grep", {{"path", "/m/d"}, {"pattern", "h.t"}}));
  EXPECT_EQ(found.data.at("source"), "live");
  // Drops grep's first line and keeps the rest from its line feed: one line per match, including
  // a.txt, which was written directly.
  EXPECT_EQ(found.text.substr(found.text.find('\n')), "\n/m/d/a.txt:1:hit\n/m/d/b.txt:1:hot");
}

}  // namespace
}  // namespace wexa::agent::tools::write
