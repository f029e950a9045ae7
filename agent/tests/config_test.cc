// agent.json, the limits, workspace selection and resolution, and the Agent
// built from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "wexa/agent/agent.h"
#include "wexa/agent/config.h"
#include "wexa/error.h"
#include "wexa/testing/support.h"

namespace wexa::agent {
namespace {

using testing::TempDir;

// The Config of `text`, or the reader's message after "parsing <path>: ".
std::variant<Config, std::string> load(const std::string& text) {
  // Each call writes the text to its own agent.json in a fresh temporary directory, so no case can
  // read another case's file.
  TempDir dir;
  std::filesystem::path path = dir.path() / "agent.json";
  testing::write_file(path, text);
  try {
    return Config::load_at(path);
  } catch (const Error& e) {
    // Every reader error is expected to begin with "parsing <path>: ". A wrong prefix is recorded
    // as a failure, but the rest of the text is still returned so the case's own comparison also
    // reports.
    std::string prefix = "parsing " + path.string() + ": ";
    EXPECT_EQ(e.text().substr(0, prefix.size()), prefix);
    // std::min keeps substr in range when the message is shorter than the prefix. For example, a
    // 10-character text with a 40-character prefix yields "" instead of throwing
    // std::out_of_range.
    return e.text().substr(std::min(prefix.size(), e.text().size()));
  }
}

// A text that parses gives "(no error)", so a case that expected a refusal fails with a readable
// value.
std::string message(const std::string& text) {
  auto result = load(text);
  if (auto* m = std::get_if<std::string>(&result)) return *m;
  return "(no error)";
}

// On a refusal this records a non-fatal failure naming the input and returns a default Config,
// with no workspaces. The ASSERT_EQ on sizes in the callers then stops the test before any
// indexing.
Config parsed(const std::string& text) {
  auto result = load(text);
  if (auto* m = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << text << ": " << *m;
    return {};
  }
  return std::get<Config>(result);
}

// One workspace "a" with one mount whose JSON object ends in `tail`.
std::string one_mount(const std::string& mode) {
  // The mode value starts at column 83: the 82 characters before it run from `{"workspaces":[`
  // through `"mode":`. That is why a bare 5 or null is reported at column 83, and the 6-character
  // `"Read"` at column 88, where it ends.
  return R"({"workspaces":[{"name":"a","mounts":[{"name":"m","profile":"p","bucket":"","mode":)" + mode +
         "}]}]}";
}
// The limits value starts at column 49, after 48 characters. So in `{"grep_files":-1}` the -1 ends
// at column 64, the column its case expects.
std::string with_limits(const std::string& limits) {
  return R"({"workspaces":[{"name":"a","mounts":[],"limits":)" + limits + "}]}";
}

TEST(ConfigReader, RefusesWithMessageAndPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The seven accepted limit keys, in the order the reader lists them in its unknown-field
  // message.
  const std::string LIMIT_KEYS =
      "`max_read_bytes`, `grep_file_bytes`, `grep_total_bytes`, `grep_files`, `rm_objects`, "
      "`max_share_ttl`, `backend_concurrency`";
  // Objects are strict, refusing unknown and duplicate fields. A mode is either a lowercase string
  // or a one-key object whose value must be null. Integers must fit an unsigned 64-bit value:
  // 18446744073709551616, one past the maximum, is reported as floating point, and so is 1e3
  // although it is whole.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"workspaces\":[]}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {"{}", "missing field `workspaces` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Config with 1 element at line 1 column 2"},
      {R"({"workspaces":[]} x)", "trailing characters at line 1 column 19"},
      {R"({"workspaces":[],"x":1})", "unknown field `x`, expected `workspaces` at line 1 column 20"},
      {"{\n  \"workspaces\": [],\n  \"x\": 1\n}", "unknown field `x`, expected `workspaces` at line 3 column 5"},
      {R"({"workspaces":[],"workspaces":[]})", "duplicate field `workspaces` at line 1 column 29"},
      {R"({"workspaces":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"workspaces":[null]})", "invalid type: null, expected struct Workspace at line 1 column 19"},
      {R"({"workspaces":[{"name":"a"}]})", "missing field `mounts` at line 1 column 27"},
      {R"({"workspaces":[{"name":"a","mount":[]}]})",
       "unknown field `mount`, expected one of `name`, `mounts`, `limits` at line 1 column 34"},
      {R"({"workspaces":[{"name":5,"mounts":[]}]})",
       "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"workspaces":[{"name":"a","mounts":"x"}]})",
       "invalid type: string \"x\", expected a sequence at line 1 column 39"},
      {R"({"workspaces":[{"name":"a","mounts":[],"limits":null}]})",
       "invalid type: null, expected struct Limits at line 1 column 52"},
      {R"({"workspaces":[{"name":"a","mounts":[{"name":"m","profile":"p","mode":"read"}]}]})",
       "missing field `bucket` at line 1 column 77"},
      {R"({"workspaces":[{"name":"a","mounts":[{"name":"m","profile":"p","bucket":"","mode":"read","x":1}]}]})",
       "unknown field `x`, expected one of `name`, `profile`, `bucket`, `prefix`, `mode` at line 1 column 92"},
      // The mode.
      {one_mount(R"("Read")"), "unknown variant `Read`, expected one of `read`, `write`, `full` at line 1 column 88"},
      {one_mount("5"), "expected value at line 1 column 83"},
      {one_mount("null"), "expected value at line 1 column 83"},
      {one_mount(R"({"read":1})"), "invalid type: integer `1`, expected unit at line 1 column 91"},
      {one_mount(R"({"read":null,"write":null})"), "expected value at line 1 column 94"},
      // The limits.
      {with_limits(R"({"grep_files":-1})"), "invalid value: integer `-1`, expected usize at line 1 column 64"},
      {with_limits(R"({"max_read_bytes":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 68"},
      {with_limits(R"({"max_read_bytes":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 86"},
      {with_limits(R"({"max_read_bytes":1.5})"), "invalid type: floating point `1.5`, expected u64 at line 1 column 69"},
      {with_limits(R"({"max_read_bytes":1e3})"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 69"},
      {with_limits(R"({"max_read_bytes":"1"})"),
       "invalid type: string \"1\", expected u64 at line 1 column 69"},
      {with_limits(R"({"max_read_bytes":true})"),
       "invalid type: boolean `true`, expected u64 at line 1 column 70"},
      {with_limits(R"({"max_reads":1})"),
       "unknown field `max_reads`, expected one of " + LIMIT_KEYS + " at line 1 column 60"},
      {with_limits(R"({"grep_files":1,"grep_files":2})"), "duplicate field `grep_files` at line 1 column 76"},
      // The array forms.
      {R"({"workspaces":[["w"]]})", "invalid length 1, expected struct Workspace with 3 elements at line 1 column 20"},
      {R"({"workspaces":[["w",[["m","p","b"]]]]})",
       "invalid length 4, expected struct MountConfig with 5 elements at line 1 column 34"},
      {R"({"workspaces":[["w",[],{},1]]})", "trailing characters at line 1 column 27"},
  };
  // The input is streamed after the expectation so a failing row shows which text produced it.
  for (const Case& c : cases) EXPECT_EQ(message(c.text), c.message) << c.text;
}

TEST(ConfigReader, ReadsRecordsAndDefaults) {
  // Object and array forms are mixed in one file. In object form, prefix and limits may be
  // omitted. In array form, a mount lists name, profile, bucket, prefix and mode in that order,
  // and a workspace lists name, mounts and limits.
  Config c = parsed(R"({"workspaces":[
      {"name":"docs","mounts":[
         {"name":"m","profile":"p","bucket":"b","prefix":"/x/","mode":"full"},
         {"name":"n","profile":"q","bucket":"","mode":{"write":null}}]},
      {"name":"","mounts":[],"limits":{}},
      {"name":"g","mounts":[],"limits":{"grep_files":5}},
      ["arr",[["m","p","b","","read"],["n","p","b"," ",{"read":null}]],[1,2,3]]]})");
  // ASSERT rather than EXPECT, so the indexing below never goes out of range.
  ASSERT_EQ(c.workspaces.size(), 4u);
  const Workspace& docs = c.workspaces[0];
  EXPECT_EQ(docs.name, "docs");
  ASSERT_EQ(docs.mounts.size(), 2u);
  // The prefix keeps its slashes exactly as written.
  EXPECT_EQ(docs.mounts[0], (MountConfig{"m", "p", "b", "/x/", vfs::MountMode::Full}));
  EXPECT_EQ(docs.mounts[1], (MountConfig{"n", "q", "", "", vfs::MountMode::Write}));
  // An omitted limits field yields the default Limits.
  EXPECT_EQ(docs.limits, Limits{});
  EXPECT_EQ(c.workspaces[1].name, "");
  // An empty limits object {} also yields every default, and an empty workspace name is accepted.
  EXPECT_EQ(c.workspaces[1].limits, Limits{});
  Limits five;
  five.grep_files = 5;
  // Only the named key changes; every other limit keeps its default.
  EXPECT_EQ(c.workspaces[2].limits, five);
  const Workspace& arr = c.workspaces[3];
  EXPECT_EQ(arr.mounts[0], (MountConfig{"m", "p", "b", "", vfs::MountMode::Read}));
  // In array form the mode may be the bare string or the one-key object. A prefix of a single
  // space is kept, not trimmed.
  EXPECT_EQ(arr.mounts[1], (MountConfig{"n", "p", "b", " ", vfs::MountMode::Read}));
  Limits three;
  three.max_read_bytes = 1;
  three.grep_file_bytes = 2;
  three.grep_total_bytes = 3;
  // A limits array may be shorter than the seven fields. [1,2,3] sets max_read_bytes,
  // grep_file_bytes and grep_total_bytes, and the rest keep their defaults.
  EXPECT_EQ(arr.limits, three);

  // The shortest array form, escapes in names, and the largest integer.
  Config small = parsed(R"([[["w\u00e9\n",[],{"max_share_ttl":18446744073709551615}]]])");
  ASSERT_EQ(small.workspaces.size(), 1u);
  EXPECT_EQ(small.workspaces[0].name, "w\xC3\xA9\n");
  // 18446744073709551615 is the largest u64. It is accepted, where one more was refused above.
  EXPECT_EQ(small.workspaces[0].limits.max_share_ttl, 18446744073709551615ull);
}

// load_at treats a missing file as an empty Config, even when its parent folder is missing too. A
// directory at the path is refused with "reading <path>: " followed by the operating system's
// text.
TEST(ConfigLoad, MissingFileIsEmptyAndFolderIsAReadError) {
  TempDir dir;
  EXPECT_TRUE(Config::load_at(dir.path() / "agent.json").workspaces.empty());
  EXPECT_TRUE(Config::load_at(dir.path() / "no" / "agent.json").workspaces.empty());
  std::filesystem::create_directories(dir.path() / "agent.json");
  try {
    Config::load_at(dir.path() / "agent.json");
    // FAIL() returns from the test body, so reaching it ends the test.
    FAIL() << "a folder was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "reading " + (dir.path() / "agent.json").string() + ": Is a directory (os error 21)");
  }
}

// validate throws an Error for the first broken rule, checked in this order: max_read_bytes,
// grep_file_bytes, positivity, enumeration caps, backend_concurrency. The last three rows show the
// earlier rule winning.
TEST(Limits, ValidateBoundsInRuleOrder) {
  struct Case {
    void (*set)(Limits&);
    const char* message;  // empty: valid
  };
  // 64 MiB is 67108864 bytes, so 67108864 passes and 67108865 fails. Zero fails the same range
  // rule.
  const char* READ = "max_read_bytes must be 1..=64 MiB";
  const char* GREP_FILE = "grep_file_bytes must be 1..=64 MiB";
  // This covers grep_total_bytes, grep_files, rm_objects and max_share_ttl at zero. max_share_ttl
  // has no upper bound: UINT64_MAX passes.
  const char* POSITIVE = "workspace limits must be positive";
  // grep_files and rm_objects may reach 100000, and grep_total_bytes 1 GiB (1073741824 bytes).
  const char* ENUM = "enumeration limits must not exceed 100000 objects or 1 GiB of grep bytes";
  const char* CONC = "backend_concurrency must be 1..=64";
  const Case cases[] = {
      {[](Limits& l) { l.max_read_bytes = 1; }, ""},
      {[](Limits& l) { l.max_read_bytes = 67108864; }, ""},
      {[](Limits& l) { l.max_read_bytes = 67108865; }, READ},
      {[](Limits& l) { l.max_read_bytes = 0; }, READ},
      {[](Limits& l) { l.grep_file_bytes = 67108864; }, ""},
      {[](Limits& l) { l.grep_file_bytes = 67108865; }, GREP_FILE},
      {[](Limits& l) { l.grep_file_bytes = 0; }, GREP_FILE},
      {[](Limits& l) { l.grep_total_bytes = 0; }, POSITIVE},
      {[](Limits& l) { l.grep_files = 0; }, POSITIVE},
      {[](Limits& l) { l.rm_objects = 0; }, POSITIVE},
      {[](Limits& l) { l.max_share_ttl = 0; }, POSITIVE},
      {[](Limits& l) { l.max_share_ttl = UINT64_MAX; }, ""},
      {[](Limits& l) { l.grep_total_bytes = 1073741824; }, ""},
      {[](Limits& l) { l.grep_total_bytes = 1073741825; }, ENUM},
      {[](Limits& l) { l.grep_files = 100000; }, ""},
      {[](Limits& l) { l.grep_files = 100001; }, ENUM},
      {[](Limits& l) { l.rm_objects = 100000; }, ""},
      {[](Limits& l) { l.rm_objects = 100001; }, ENUM},
      {[](Limits& l) { l.backend_concurrency = 1; }, ""},
      {[](Limits& l) { l.backend_concurrency = 64; }, ""},
      {[](Limits& l) { l.backend_concurrency = 65; }, CONC},
      {[](Limits& l) { l.backend_concurrency = 0; }, CONC},
      // The first failing rule decides.
      {[](Limits& l) { l.max_read_bytes = 0; l.backend_concurrency = 0; }, READ},
      {[](Limits& l) { l.grep_files = 0; l.rm_objects = 100001; }, POSITIVE},
      {[](Limits& l) { l.grep_files = 100001; l.backend_concurrency = 0; }, ENUM},
  };
  // The row index identifies a failing case, since the lambdas have no printable form.
  int row = 0;
  for (const Case& c : cases) {
    // Each case starts from the defaults, which pass on their own, so only the changed fields
    // decide.
    Limits l;
    c.set(l);
    // got stays empty when validate returns, which matches the "" rows.
    std::string got;
    try {
      l.validate();
    } catch (const Error& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.message) << "row " << row;
    ++row;
  }
}

TEST(Limits, ToJsonIsSortedCompact) {
  // nlohmann::json's default object keeps its keys sorted, and dump() without an indent emits no
  // spaces. The defaults are 262144 (256 KiB) for both read caps and 16777216 (16 MiB) for
  // grep_total_bytes.
  EXPECT_EQ(Limits{}.to_json().dump(),
            R"({"backend_concurrency":8,"grep_file_bytes":262144,"grep_files":1000,)"
            R"("grep_total_bytes":16777216,"max_read_bytes":262144,"max_share_ttl":86400,"rm_objects":1000})");
}

TEST(Quoted, EscapesLikeTheMessages) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"nbsp\xC2\xA0", R"("nbsp\u{a0}")"},
      {"zwsp\xE2\x80\x8B", R"("zwsp\u{200b}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"'single'", R"("'single'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::quoted(c.in), c.out) << c.in;
}

// workspace(name) returns the one workspace whose name matches exactly, with case and spaces
// counting. No match and two matches are both refused. The name in the message goes through
// quoted, as the "a\"\n" row shows.
TEST(ConfigWorkspace, PicksTheOneExactName) {
  Config c = parsed(R"({"workspaces":[{"name":"docs","mounts":[]},{"name":"twin","mounts":[]},
                                      {"name":"twin","mounts":[]},{"name":"Docs ","mounts":[]}]})");
  // Comparing addresses shows the result refers into workspaces rather than being a copy.
  EXPECT_EQ(&c.workspace("docs"), &c.workspaces[0]);
  EXPECT_EQ(&c.workspace("Docs "), &c.workspaces[3]);
  struct Case {
    std::string name, message;
  };
  const Case refused[] = {
      {"twin", R"(unknown or ambiguous workspace "twin"; configure agent.json or run wexa-agent workspaces)"},
      {"Docs", R"(unknown or ambiguous workspace "Docs"; configure agent.json or run wexa-agent workspaces)"},
      {"", R"(unknown or ambiguous workspace ""; configure agent.json or run wexa-agent workspaces)"},
      {"a\"\n", R"(unknown or ambiguous workspace "a\"\n"; configure agent.json or run wexa-agent workspaces)"},
  };
  for (const Case& r : refused) {
    try {
      c.workspace(r.name);
      ADD_FAILURE() << r.name << " was picked";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), r.message);
    }
  }
}

// Only the name differs between profiles built here, so lookup by name alone decides which one a
// mount gets.
profile::Profile profile_named(std::string name) {
  profile::Profile p;
  p.name = std::move(name);
  p.endpoint = "http://127.0.0.1:9";
  p.bucket = "bucket";
  p.access_key_id = "key";
  p.secret_access_key = "secret";
  return p;
}

// A successful resolve is reported as "(no error)"; the Vfs it returns is discarded.
std::string resolve_error(const Workspace& w, const std::vector<profile::Profile>& profiles) {
  try {
    w.resolve(profiles, std::nullopt);
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

// resolve checks the limits first, then each mount's profile by exact name in mount order, then
// the file system's own rules. Profile errors are prefixed with the quoted workspace name.
TEST(WorkspaceResolve, LimitsThenProfilesThenMounts) {
  MountConfig docs{"docs", "p", "", "docs", vfs::MountMode::Write};
  MountConfig logs{"logs", "missing", "b", "", vfs::MountMode::Read};
  MountConfig other{"other", "also-missing", "b", "", vfs::MountMode::Read};
  std::vector<profile::Profile> profiles = {profile_named("p"), profile_named("twin"), profile_named("twin")};

  Workspace w{"ws \"1\"", {docs, logs, other}, {}};
  // docs resolves, logs fails, and other's also-missing is never reported, because the first
  // failing mount ends the lookup.
  EXPECT_EQ(resolve_error(w, profiles), R"(workspace "ws \"1\"": unknown or ambiguous profile "missing")");
  w.mounts = {MountConfig{"t", "twin", "", "", vfs::MountMode::Read}};
  // "twin" names two profiles, so it is refused as ambiguous even though it exists.
  EXPECT_EQ(resolve_error(w, profiles), R"(workspace "ws \"1\"": unknown or ambiguous profile "twin")");
  w.mounts = {docs};
  EXPECT_EQ(resolve_error(w, {}), R"(workspace "ws \"1\"": unknown or ambiguous profile "p")");

  // A bad limit wins over a missing profile.
  w.mounts = {logs};
  w.limits.backend_concurrency = 0;
  // A limit refusal carries no workspace prefix.
  EXPECT_EQ(resolve_error(w, profiles), "backend_concurrency must be 1..=64");

  // The file system's own refusals pass unchanged.
  w.limits = {};
  w.mounts = {MountConfig{"a/b", "p", "", "", vfs::MountMode::Read}};
  // A slash in a mount name and a repeated mount name are refused with the file system's bare
  // texts.
  EXPECT_EQ(resolve_error(w, profiles), "invalid mount name");
  w.mounts = {docs, docs};
  EXPECT_EQ(resolve_error(w, profiles), "duplicate mount");

  // Mounts get their profile whole and their texts as written.
  w.mounts = {docs, MountConfig{"raw", "p", " b ", " /x/ ", vfs::MountMode::Full}};
  // mounts() returns the mounts in configured order, so index 0 is docs and index 1 is raw.
  std::shared_ptr<vfs::Vfs> fs = w.resolve(profiles, std::nullopt);
  std::vector<const vfs::Mount*> mounts = fs->mounts();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0]->name, "docs");
  // The mount holds the whole matching profile, equal to profiles[0] field for field.
  EXPECT_EQ(mounts[0]->profile, profiles[0]);
  EXPECT_EQ(mounts[0]->mode, vfs::MountMode::Write);
  EXPECT_EQ(mounts[1]->bucket, " b ");
  EXPECT_EQ(mounts[1]->prefix, " /x/ ");
  EXPECT_EQ(mounts[1]->mode, vfs::MountMode::Full);

  Workspace empty{"empty", {}, {}};
  // A workspace with no mounts resolves even with no profiles at all.
  EXPECT_TRUE(empty.resolve({}, std::nullopt)->mounts().empty());
}

// create validates the limits itself, since the Vfs handed to it was resolved separately.
TEST(AgentCreate, RefusesBadLimitsAndSetsConcurrency) {
  Workspace w{"ws", {MountConfig{"docs", "p", "", "", vfs::MountMode::Read}}, {}};
  std::vector<profile::Profile> profiles = {profile_named("p")};

  Limits bad;
  bad.rm_objects = 0;
  try {
    // w's own limits are the defaults, so resolve succeeds and the refusal comes from create.
    Agent::create("ws", w.resolve(profiles, std::nullopt), bad, std::nullopt);
    FAIL() << "bad limits were taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "workspace limits must be positive");
  }

  // These are both bounds of backend_concurrency and one value between them.
  for (std::uint64_t n : {1u, 3u, 64u}) {
    Limits limits;
    limits.backend_concurrency = n;
    Agent agent = Agent::create("ws", w.resolve(profiles, std::nullopt), limits, std::nullopt);
    State& st = *agent.state();
    EXPECT_EQ(st.workspace_name, "ws");
    EXPECT_EQ(st.limits, limits);
    // backend_concurrency n becomes the Vfs concurrency and the size of both permit pools, with
    // all n permits free at the start.
    EXPECT_EQ(st.vfs->concurrency, n);
    EXPECT_EQ(st.backend_permits.available(), n);
    EXPECT_EQ(st.request_permits.available(), n);
    // Every storage client of the pool shares one HTTP limit of n.
    vfs::StorageClient client = st.vfs->pool().get(*st.vfs->mounts()[0]);
    ASSERT_TRUE(client.http_limit().has_value()) << n;
    EXPECT_EQ(client.http_limit()->available(), n);
    // client_mu guards st.client. Before any client has identified itself, it reads as "unknown"
    // with an empty version.
    std::lock_guard<std::mutex> lock(st.client_mu);
    EXPECT_EQ(st.client.name, "unknown");
    EXPECT_EQ(st.client.version, "");
  }
}

// next_id returns consecutive decimal strings starting at "1" for each new agent state.
TEST(AgentState, JobIdsCountFromOne) {
  Agent agent = Agent::create("ws", Workspace{"ws", {}, {}}.resolve({}, std::nullopt), Limits{}, std::nullopt);
  EXPECT_EQ(next_id(*agent.state()), "1");
  EXPECT_EQ(next_id(*agent.state()), "2");
  EXPECT_EQ(next_id(*agent.state()), "3");
}

TEST(AgentInfo, ServerInformation) {
  // Both sides are parsed JSON, so key order and whitespace in the literal do not matter.
  EXPECT_EQ(Agent::get_info(), nlohmann::json::parse(R"({
      "capabilities": {"tools": {}},
      "serverInfo": {"name": "wexa-agent", "version": "0.1.0"},
      "instructions": "Workspace paths are /<mount>/<key>; call mounts first to see mounts, modes and limits."})"));
}

}  // namespace
}  // namespace wexa::agent
