#include "wexa/vfs/path.h"

#include <gtest/gtest.h>

#include <sstream>

#include "wexa/vfs/errors.h"

namespace wexa::vfs {
namespace {

using Kind = VfsError::Kind;

// The VfsError kind a call refused with; none when it succeeded or failed untyped.
template <class F>
std::optional<Kind> refusal(F f) {
  try {
    f();
  } catch (const Error& e) {
    return vfs_kind(e);
  }
  return std::nullopt;
}

Profile make_profile(std::string endpoint, std::string region, std::string bucket, std::string root = "") {
  Profile p;
  p.name = "main";
  p.endpoint = std::move(endpoint);
  p.region = std::move(region);
  p.bucket = std::move(bucket);
  p.root = std::move(root);
  return p;
}

Mount make_mount(std::string name, std::string prefix, std::string bucket = "",
                 Profile profile = make_profile("https://s3.example.com", "eu-1", "b1")) {
  Mount m;
  m.name = std::move(name);
  m.profile = std::move(profile);
  m.bucket = std::move(bucket);
  m.prefix = std::move(prefix);
  m.mode = MountMode::Write;
  return m;
}

TEST(VPathTest, ParseSplitsMountAndKey) {
  struct Case { std::string in, mount, key, text; };
  const Case cases[] = {
      {"/", "", "", "/"},
      {"/docs", "docs", "", "/docs/"},
      {"/docs/", "docs", "", "/docs/"},
      {"/docs/a/b.txt", "docs", "a/b.txt", "/docs/a/b.txt"},
      {"/docs/a/", "docs", "a/", "/docs/a/"},
      {"/docs/cafe\u0301.txt", "docs", "caf\u00e9.txt", "/docs/caf\u00e9.txt"},
      {"/Cafe\u0301/x", "Caf\u00e9", "x", "/Caf\u00e9/x"},
      {"/.jorvo-trash/x", ".jorvo-trash", "x", "/.jorvo-trash/x"},
      {"/docs/.jorvo-trash2", "docs", ".jorvo-trash2", "/docs/.jorvo-trash2"},
      {"/docs/x.jorvo-trash/y", "docs", "x.jorvo-trash/y", "/docs/x.jorvo-trash/y"},
      {"/docs/.Jorvo-trash/", "docs", ".Jorvo-trash/", "/docs/.Jorvo-trash/"},
      {"/docs/a b /c", "docs", "a b /c", "/docs/a b /c"},
      {"/docs/...", "docs", "...", "/docs/..."},
      {"/docs/\u00a0nbsp", "docs", "\u00a0nbsp", "/docs/\u00a0nbsp"},  // U+00A0 is past the C1 controls
  };
  for (const Case& c : cases) {
    VPath p = VPath::parse(c.in);
    EXPECT_EQ(p.mount(), c.mount) << c.in;
    EXPECT_EQ(p.key(), c.key) << c.in;
    EXPECT_EQ(p.str(), c.text) << c.in;
    EXPECT_EQ(p.is_root(), c.mount.empty()) << c.in;
    EXPECT_EQ(VPath::parse(p.str()), p) << c.in;  // the text form parses back to the same path
  }
  EXPECT_EQ(VPath::parse("/docs"), VPath::parse("/docs/"));
  EXPECT_EQ(VPath::parse("/"), VPath());
  std::ostringstream out;
  out << VPath::parse("/docs") << ' ' << VPath();
  EXPECT_EQ(out.str(), "/docs/ /");
}

TEST(VPathTest, ParseRefusesMalformedPathsWithInvalidPath) {
  const std::string bad[] = {
      "", "docs/a", " /docs", "/docs/a\\b", "\\docs",
      "//", "///", "/docs//a", "/docs/a//", "/docs//", "/./a", "/../a", "/docs/./a", "/docs/../a",
      "/docs/a/..", "/docs/a\tb", "/docs/a\nb", "/docs/a\x1f", "/docs/a\x7f", std::string("/docs/a\0b", 9),
      "/docs/a\u0080", "/docs/a\u0085b", "/docs/a\u009f", "/do\x01" "cs/a",
      "/docs/.jorvo-trash", "/docs/.jorvo-trash/x", "/docs/x/.jorvo-trash/", "/docs/x/.jorvo-trash/y",
      "/docs/\xff", "/docs/\xc3", "/docs/\xed\xa0\x80", "/docs/\xc0\xaf",  // not UTF-8
  };
  for (const std::string& in : bad) {
    try {
      VPath::parse(in);
      ADD_FAILURE() << "accepted: " << in;
    } catch (const Error& e) {
      EXPECT_TRUE(is_vfs(e, Kind::InvalidPath)) << in;
      EXPECT_EQ(e.text(), "invalid workspace path") << in;
    }
  }
}

TEST(VPathTest, KeyBoundIsMeasuredInBytesAfterNormalisation) {
  struct Case { std::string key; bool ok; };
  std::string nfd_e = "e\u0301";  // three bytes, two once composed
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      {std::string(MAX_KEY_BYTES, 'k'), true},
      {std::string(MAX_KEY_BYTES + 1, 'k'), false},
      {repeat(nfd_e, MAX_KEY_BYTES / 2), true},       // 1536 bytes given, 1024 after NFC
      {repeat(nfd_e, MAX_KEY_BYTES / 2 + 1), false},  // 1026 after NFC
      {std::string(MAX_KEY_BYTES - 1, 'k') + "/", true},
      {repeat("\u20ac", 341) + "k", true},             // 1023 + 1 bytes
      {repeat("\u20ac", 341) + "\u00e9", false},       // 1023 + 2 bytes
  };
  for (const Case& c : cases) {
    std::optional<Kind> got = refusal([&] { VPath::parse("/docs/" + c.key); });
    if (c.ok) {
      EXPECT_EQ(got, std::nullopt) << c.key.size();
    } else {
      EXPECT_EQ(got, Kind::InvalidPath) << c.key.size();
    }
  }
  EXPECT_EQ(VPath::parse("/docs/" + repeat(nfd_e, 512)).key(), repeat("\u00e9", 512));
}

TEST(MountModeTest, DebugNames) {
  EXPECT_EQ(debug(MountMode::Read), "Read");
  EXPECT_EQ(debug(MountMode::Write), "Write");
  EXPECT_EQ(debug(MountMode::Full), "Full");
  EXPECT_EQ(static_cast<int>(MountMode::Full), 2);
  std::ostringstream out;
  out << MountMode::Write;
  EXPECT_EQ(out.str(), "Write");
}

TEST(MountTest, PrefixIsTrimmedAndGetsOneSlash) {
  struct Case { std::string_view configured, normalised; };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"   ", ""},
      {"  /photos/2024//  ", "photos/2024/"},
      {"photos", "photos/"},
      {"a//b", "a//b/"},
      {"\u3000p\u00a0", "p/"},  // Unicode white space is trimmed too
      {" / p / ", " p /"},      // only the outer white space goes
  };
  for (const Case& c : cases) EXPECT_EQ(path::prefix(c.configured), c.normalised) << c.configured;
}

TEST(MountTest, BackendKeyJoinsPrefixAndKey) {
  struct Case { std::string prefix, path, key; };
  const Case cases[] = {
      {"p", "/docs/a/b.txt", "p/a/b.txt"},
      {"/p/", "/docs/a/", "p/a/"},
      {"p", "/docs", "p/"},
      {"", "/docs", ""},
      {"", "/docs/a", "a"},
      {" x/y ", "/docs/cafe\u0301", "x/y/caf\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_mount("docs", c.prefix).backend_key(VPath::parse(c.path)), c.key) << c.path;
  }
}

TEST(MountTest, BackendKeyRefusals) {
  Mount docs = make_mount("docs", "p");
  std::string max_key(MAX_KEY_BYTES, 'k');
  struct Case { const char* what; std::string path; std::optional<Kind> kind; };
  const Case cases[] = {
      {"another mount", "/photos/a", Kind::OutsideWorkspace},
      {"the root", "/", Kind::OutsideWorkspace},
      {"a mount name differing only in case", "/Docs/a", Kind::OutsideWorkspace},
      {"a 1024-byte key makes 1026 bytes under p/", "/docs/" + max_key, Kind::InvalidPath},
      {"a 1023-byte key makes 1025 bytes", "/docs/" + max_key.substr(1), Kind::InvalidPath},
      {"a 1022-byte key makes exactly 1024 bytes", "/docs/" + max_key.substr(2), std::nullopt},
  };
  for (const Case& c : cases) {
    VPath path = VPath::parse(c.path);
    EXPECT_EQ(refusal([&] { docs.backend_key(path); }), c.kind) << c.what;
  }
  // Without a prefix the whole bound is the key's.
  EXPECT_EQ(make_mount("docs", "").backend_key(VPath::parse("/docs/" + max_key)), max_key);
}

TEST(MountTest, VirtualPathOfBackendKeys) {
  struct Case { std::string prefix, key, path; };
  const Case cases[] = {
      {"p", "p/a/b.txt", "/docs/a/b.txt"},
      {"p", "p/a/", "/docs/a/"},
      {"p", "p/", "/docs/"},
      {"p", "//p/a", "/docs/a"},
      {"p/q", "p/q/caf\u00e9", "/docs/caf\u00e9"},
      {"", "a/b", "/docs/a/b"},
      {"", "", "/docs/"},
      {"", "///a", "/docs/a"},
  };
  for (const Case& c : cases) {
    Mount m = make_mount("docs", c.prefix);
    VPath p = m.virtual_path(c.key);
    EXPECT_EQ(p.str(), c.path) << c.key;
    EXPECT_EQ(p.mount(), "docs") << c.key;
  }
}

TEST(MountTest, VirtualPathRefusals) {
  Mount m = make_mount("docs", "p/");
  // Keys outside the prefix are a plain error: callers drop such entries.
  for (std::string_view key : {"q/x", "p", "", "pa/x", "P/x"}) {
    try {
      m.virtual_path(key);
      ADD_FAILURE() << "accepted: " << key;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "outside mount prefix") << key;
      EXPECT_FALSE(e.has<VfsError>()) << key;
    }
  }
  const std::string invalid[] = {
      "p//x", "p/a//", "p/.jorvo-trash/x", "p/a/.jorvo-trash", "p/a\x01", "p/a\\b", "p/./a", "p/..",
      "p/" + std::string(MAX_KEY_BYTES + 1, 'k'), "p/\xff",
      // A decomposed key would come back as its composed twin, which is
      // another object.
      "p/cafe\u0301.txt", "p/cafe\u0301/", "p/x/cafe\u0301/y.txt",
  };
  for (const std::string& key : invalid) {
    EXPECT_EQ(refusal([&] { m.virtual_path(key); }), Kind::InvalidPath) << key;
  }
  // The bound is the workspace key's here: 1024 bytes after the prefix still make a path.
  EXPECT_EQ(m.virtual_path("p/" + std::string(MAX_KEY_BYTES, 'k')).key().size(), MAX_KEY_BYTES);
}

TEST(MountTest, NamespaceKeyJoinsTrimmedPartsWithLineFeeds) {
  struct Case { const char* what; Profile profile; std::string bucket, key; };
  const Case cases[] = {
      {"plain", make_profile("https://e", "r1", "b1", "root"), "", "https://e\nr1\nb1\nroot"},
      {"blank region stays empty", make_profile("https://e", "  ", "b1"), "", "https://e\n\nb1\n"},
      {"blank override uses the profile's bucket", make_profile("e", "r", "b1"), "   ", "e\nr\nb1\n"},
      {"override", make_profile("e", "r", "b1"), " b2 ", "e\nr\nb2\n"},
      {"all trimmed", make_profile(" https://e\t", "\u3000r ", " b1 ", " /x "), "", "https://e\nr\nb1\n/x"},
      {"all blank", make_profile("", "", ""), "", "\n\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_mount("docs", "", c.bucket, c.profile).namespace_key(), c.key) << c.what;
  }
  // Prefixes and names do not take part.
  EXPECT_EQ(make_mount("a", "x/").namespace_key(), make_mount("b", "y/").namespace_key());
}

TEST(MountTest, OverlapsWhenOnePrefixContainsTheOther) {
  struct Case { Mount a, b; bool overlap; };
  const Case cases[] = {
      {make_mount("a", ""), make_mount("b", "x/"), true},
      {make_mount("a", "x"), make_mount("b", "/x/y/"), true},
      {make_mount("a", "x/"), make_mount("b", "xy/"), false},
      {make_mount("a", "x/"), make_mount("b", "y/"), false},
      {make_mount("a", "x/"), make_mount("a", "x/"), true},
      {make_mount("a", "", "b1"), make_mount("b", "", "b2"), false},
      {make_mount("a", "", " b1 "), make_mount("b", "", ""), true},  // same bucket once trimmed
      {make_mount("a", "", "", make_profile("https://e", "r", "b1")),
       make_mount("b", "", "", make_profile("https://e", "r", "b1", "root")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.overlaps(c.b), c.overlap) << c.a.prefix << " | " << c.b.prefix;
    EXPECT_EQ(c.b.overlaps(c.a), c.overlap) << c.b.prefix << " | " << c.a.prefix;
  }
}

}  // namespace
}  // namespace wexa::vfs
