#include "wexa/profile.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "wexa/testing/support.h"

namespace wexa::profile {
namespace {

namespace fs = std::filesystem;
using wexa::testing::TempHome;

// Object members as written: a key and its raw JSON value, duplicates allowed.
using Members = std::vector<std::pair<std::string, std::string>>;

const Members FULL = {
    {"name", R"("prod")"},
    {"endpoint", R"("https://s3.example.com")"},
    {"region", R"(" eu-west-1")"},
    {"bucket", R"("data")"},
    {"access_key_id", R"("AKIA")"},
    {"secret_access_key", R"("s3cr/t+")"},
    {"root", R"("/r")"},
    {"virtual_host_style", "true"},
    {"icon", R"("aws")"},
    {"shared_thumbnails", "true"},
};

Profile full_profile() {
  Profile p;
  p.name = "prod";
  p.endpoint = "https://s3.example.com";
  p.region = " eu-west-1";  // kept exactly as read
  p.bucket = "data";
  p.access_key_id = "AKIA";
  p.secret_access_key = "s3cr/t+";
  p.root = "/r";
  p.virtual_host_style = true;
  p.icon = "aws";
  p.shared_thumbnails = true;
  return p;
}

const Members REQUIRED(FULL.begin(), FULL.begin() + 6);

std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  }
  return out + "}";
}

Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& [k, v] : members) {
    if (k == key) v = value;
  }
  return members;
}

Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return members;
}

Members plus(Members members, const std::string& key, const std::string& value) {
  members.emplace_back(key, value);
  return members;
}

// A valid profile next to the one under test: a bad one must take it down too.
std::string list_with(const std::string& element) { return "[" + object(FULL) + ", " + element + "]"; }

class ProfileLoadTest : public ::testing::Test {
 protected:
  std::vector<Profile> load_text(const std::string& text) {
    wexa::testing::write_file(home_.app_support() / "profiles.json", text);
    return load();
  }

  TempHome home_;
};

TEST_F(ProfileLoadTest, StatePathLiesInApplicationSupport) {
  EXPECT_EQ(state_path("agent.json"), home_.path() / "Library/Application Support/jorvo/agent.json");
  EXPECT_EQ(state_path("profiles.json"), home_.app_support() / "profiles.json");
}

TEST(ProfileStatePathTest, EmptyHomeFallsBackToTheUserRecords) {
  wexa::testing::ScopedEnv home("HOME", "");
  passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir) << "this test needs a user record with a home folder";
  EXPECT_EQ(state_path("agent.json"),
            fs::path(pw->pw_dir) / "Library" / "Application Support" / "jorvo" / "agent.json");
}

TEST_F(ProfileLoadTest, ReadsEveryFieldInFileOrder) {
  Members second = with(with(REQUIRED, "name", R"("prod")"), "endpoint", R"("")");
  std::vector<Profile> got = load_text("[" + object(FULL) + ",\n " + object(second) + "]\n");
  Profile defaults = full_profile();
  defaults.endpoint = "";
  defaults.root = "";
  defaults.virtual_host_style = false;
  defaults.icon.reset();
  defaults.shared_thumbnails = false;
  // Two profiles of the same name are both kept; choosing is the caller's business.
  EXPECT_EQ(got, (std::vector<Profile>{full_profile(), defaults}));
}

TEST_F(ProfileLoadTest, AcceptedShapes) {
  Profile required_only = full_profile();
  required_only.root = "";
  required_only.virtual_host_style = false;
  required_only.icon.reset();
  required_only.shared_thumbnails = false;
  Profile no_icon = full_profile();
  no_icon.icon.reset();
  Profile escaped = required_only;
  escaped.name = "caf\u00e9\n";
  struct Case { const char* what; std::string element; Profile want; };
  const Case cases[] = {
      {"optional fields absent", object(REQUIRED), required_only},
      {"icon null reads as absent", object(with(FULL, "icon", "null")), no_icon},
      {"unknown keys of any type, repeated", object(plus(plus(plus(plus(FULL, "extra", R"({"a": [1, {"b": null}]})"),
                                                                   "extra", "1.5e300"), "extra", "null"), "x", "[]")),
       full_profile()},
      {"keys are case-sensitive", "{\"Name\": 1, " + object(REQUIRED).substr(1), required_only},
      {"escapes in keys and values",
       R"({"n\u0061me": "caf\u00e9\n", )" + object(without(REQUIRED, "name")).substr(1), escaped},
      {"array of the six texts",
       R"(["prod", "https://s3.example.com", " eu-west-1", "data", "AKIA", "s3cr/t+"])", required_only},
      {"array of all ten values",
       R"(["prod", "https://s3.example.com", " eu-west-1", "data", "AKIA", "s3cr/t+", "/r", true, "aws", true])",
       full_profile()},
      {"array with a null icon",
       R"(["prod", "https://s3.example.com", " eu-west-1", "data", "AKIA", "s3cr/t+", "/r", true, null, true])",
       no_icon},
  };
  for (const Case& c : cases) {
    std::vector<Profile> got = load_text(list_with(c.element));
    ASSERT_EQ(got.size(), 2u) << c.what << ": " << c.element;
    EXPECT_EQ(got[1], c.want) << c.what;
  }
  EXPECT_EQ(load_text(" \r\n\t[ " + object(FULL) + " ] \r\n\t").size(), 1u);
}

TEST_F(ProfileLoadTest, MissingOrUnreadableFileGivesNothing) {
  EXPECT_TRUE(load().empty());  // not even the folder exists
  fs::create_directories(home_.app_support() / "profiles.json");
  EXPECT_TRUE(load().empty());  // a folder in its place
  fs::remove(home_.app_support() / "profiles.json");
  wexa::testing::write_file(home_.app_support() / "profiles.json", "[" + object(FULL) + "]");
  fs::permissions(home_.app_support() / "profiles.json", fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_TRUE(load().empty());  // root reads it anyway
  }
}

TEST_F(ProfileLoadTest, AnyFaultEmptiesTheWholeList) {
  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty file", ""},
      {"only white space", " \n\t\r "},
      {"empty list", "[]"},
      {"object at the top", "{}"},
      {"a profile object at the top", object(FULL)},
      {"scalar at the top", "\"[]\""},
      {"null at the top", "null"},
      {"byte-order mark", "\xEF\xBB\xBF" + list_with(object(FULL))},
      {"trailing comma in the list", "[" + object(FULL) + ",]"},
      {"trailing comma in an object", "[" + object(FULL).substr(0, object(FULL).size() - 1) + ",}]"},
      {"line comment", "// profiles\n" + list_with(object(FULL))},
      {"block comment", "[/* a */" + object(FULL) + "]"},
      {"text after the list", list_with(object(FULL)) + " x"},
      {"second list", list_with(object(FULL)) + "[]"},
      {"unclosed list", "[" + object(FULL)},
      {"form feed between tokens", "[\f" + object(FULL) + "]"},
      {"no-break space between tokens", "[\u00a0" + object(FULL) + "]"},
      {"scalar element", list_with("1")},
      {"null element", list_with("null")},
      {"string element", list_with("\"prod\"")},
      {"invalid UTF-8 in a string", list_with(object(with(REQUIRED, "bucket", "\"d\xff\""))) },
      {"raw control character in a string", list_with(object(with(REQUIRED, "bucket", "\"a\tb\"")))},
      {"lone surrogate escape", list_with(object(with(REQUIRED, "bucket", R"("\ud800")")))},
      {"single quotes", list_with(object(with(REQUIRED, "bucket", "'data'")))},
      {"number overflow in an unknown key", list_with(object(plus(REQUIRED, "x", "1e999")))},
      {"virtual_host_style null", list_with(object(with(FULL, "virtual_host_style", "null")))},
      {"virtual_host_style as a string", list_with(object(with(FULL, "virtual_host_style", R"("true")")))},
      {"shared_thumbnails as a number", list_with(object(with(FULL, "shared_thumbnails", "1")))},
      {"icon as a number", list_with(object(with(FULL, "icon", "7")))},
      {"icon as an object", list_with(object(with(FULL, "icon", "{}")))},
      {"name as a number", list_with(object(with(FULL, "name", "1")))},
      {"bucket as a list", list_with(object(with(FULL, "bucket", R"(["data"])")))},
      {"region as an object", list_with(object(with(FULL, "region", "{}")))},
      {"root as a boolean", list_with(object(with(FULL, "root", "false")))},
      {"array of five", list_with(R"(["a", "b", "c", "d", "e"])")},
      {"array of eleven", list_with(R"(["a", "b", "c", "d", "e", "f", "", false, null, false, 1])")},
      {"empty array", list_with("[]")},
      {"array with a null text", list_with(R"(["a", "b", null, "d", "e", "f"])")},
      {"array with a null root", list_with(R"(["a", "b", "c", "d", "e", "f", null])")},
      {"array with a string boolean", list_with(R"(["a", "b", "c", "d", "e", "f", "", "true"])")},
      {"array with a nested array", list_with(R"(["a", "b", "c", "d", "e", ["f"]])")},
  };
  for (const auto& field : FULL) {
    bad.emplace_back(field.first + " twice", list_with(object(plus(FULL, field.first, field.second))));
    if (field.first != "icon") {
      bad.emplace_back(field.first + " null", list_with(object(with(FULL, field.first, "null"))));
    }
  }
  for (const auto& field : REQUIRED) {
    bad.emplace_back(field.first + " missing", list_with(object(without(FULL, field.first))));
  }
  for (size_t cut = 1; cut < 40; cut += 7) {
    std::string text = list_with(object(FULL));
    bad.emplace_back("truncated", text.substr(0, text.size() - cut));
  }
  wexa::testing::StderrCapture err;
  for (const auto& [what, text] : bad) EXPECT_TRUE(load_text(text).empty()) << what << ": " << text;
  EXPECT_EQ(err.text(), "");
  // The same file without its fault loads.
  EXPECT_EQ(load_text(list_with(object(FULL))).size(), 2u);
}

}  // namespace
}  // namespace wexa::profile
