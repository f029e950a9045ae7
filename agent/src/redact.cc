// Redaction of the storage texts a BackendError carries, before they leave
// the process.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa/agent/errors.h"
#include "wexa/text.h"
#include "wexa/vfs/path.h"

namespace wexa::agent {

namespace errors {

// Builds the three spellings a storage text may carry the needle in: as given, then
// percent-encoded with uppercase hex, then the same with lowercase hex. Only the unreserved bytes
// A-Z, a-z, 0-9 and - . _ ~ are kept as they are, and each other byte is escaped on its own, so "a
// b/c" gives "a%20b%2Fc" and "a%20b%2fc".
std::vector<std::string> backend_text_forms(std::string_view needle) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string upper;
  for (char ch : needle) {
    auto b = static_cast<unsigned char>(ch);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      upper += ch;
    } else {
      upper += '%';
      upper += HEX[b >> 4];
      upper += HEX[b & 0xF];
    }
  }
  // Only the escapes change case: the needle's own letters stay as they are.
  std::string lower = upper;
  // A '%' in the encoded form always starts an escape, because a literal '%' was itself encoded as
  // %25. The bound keeps both hex digits inside the string, and skipping two past the escape stops
  // its digits from being rescanned.
  for (std::size_t i = 0; i + 2 < lower.size(); ++i) {
    if (lower[i] != '%') continue;
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (is_hex(lower[i + 1]) && is_hex(lower[i + 2])) {
      for (std::size_t j = i + 1; j <= i + 2; ++j) {
        if (lower[j] >= 'A' && lower[j] <= 'F') lower[j] = static_cast<char>(lower[j] - 'A' + 'a');
      }
      i += 2;
    }
  }
  // For a needle made only of unreserved bytes, all three forms are equal; callers only ever take
  // the first form that matches.
  return {std::string(needle), std::move(upper), std::move(lower)};
}

// Scans left to right and, at each position, replaces the first form that matches there, then
// resumes after it, so replacements never overlap. For example, "x/a%2Fb/" with needle "a/b" and
// replacement "R" gives "x/R/".
std::string replace_backend_text(std::string_view text, std::string_view needle,
                                 std::string_view replacement) {
  // An empty form would match at every position without advancing the scan.
  if (needle.empty()) return std::string(text);
  std::vector<std::string> forms = backend_text_forms(needle);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Alternation order decides between forms matching at the same place.
    bool hit = false;
    for (const std::string& form : forms) {
      if (text.substr(pos, form.size()) == form) {
        out += replacement;
        pos += form.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[pos++];
  }
  return out;
}

// Takes the first three digits that follow "status", "status code" (with '=', ':' or spaces) or
// "(", so "status code: 503" and "(404)" both give a status. Callers pass lowercased text, so
// "Status" matches too.
std::optional<std::uint16_t> provider_status(std::string_view text) {
  static const RE2 STATUS(R"((?:status(?: code)?[=: ]+|\()(\p{Nd}{3}))");
  re2::StringPiece piece;
  if (!RE2::PartialMatch(text, STATUS, &piece)) return std::nullopt;
  std::string_view group(piece);
  // \p{Nd} takes any script's digits; only ASCII ones make a status.
  if (group.size() != 3) return std::nullopt;
  std::uint16_t status = 0;
  for (char ch : group) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Three digits top out at 999, which fits in 16 bits.
    status = static_cast<std::uint16_t>(status * 10 + (ch - '0'));
  }
  return status;
}

}  // namespace errors

namespace {

// One planned replacement of the bytes [begin, end) of the original message.
struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// Folds each code point on its own with utf8proc_tolower and re-encodes the result. The byte
// length can change, so offsets into the result do not line up with the input; the result is only
// used for word searches.
std::string lower_case(std::string_view s) {
  std::u32string chars = text::decode(s);
  for (char32_t& c : chars) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return text::encode(chars);
}

// Every occurrence of `needle` in `text`, overlapping ones included.
template <class F>
void each_occurrence(std::string_view text, std::string_view needle, F f) {
  // Resuming the search at pos + 1 yields overlapping hits: "aa" in "aaa" gives [0,2) and [1,3).
  if (needle.empty()) return;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1)) {
    f(pos, pos + needle.size());
  }
}

// The endpoint as a host: without scheme and trailing "/"; then, apart, the
// host without its port, as transport errors print it ("127.0.0.1 port 9000").
std::vector<std::string> endpoint_hosts(std::string_view endpoint) {
  std::string_view h = endpoint;
  while (h.starts_with("https://")) h.remove_prefix(8);
  while (h.starts_with("http://")) h.remove_prefix(7);
  while (h.ends_with('/')) h.remove_suffix(1);
  std::vector<std::string> out;
  if (h.empty()) return out;
  out.emplace_back(h);
  std::string_view host = h.substr(0, h.find('/'));
  std::size_t colon = host.rfind(':');
  // A ']' after the last colon means that colon sits inside an IPv6 literal and is not a port
  // separator.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
    if (digits) host = host.substr(0, colon);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    out.emplace_back(host.substr(1, host.size() - 2));
  }
  if (!host.empty() && host != h) out.emplace_back(host);
  return out;
}

// The mounts longest normal prefix first, name order among equals.
std::vector<const vfs::Mount*> ordered_mounts(const vfs::Vfs& vfs) {
  std::vector<const vfs::Mount*> mounts = vfs.mounts();
  // Longer prefixes come first, so when a captured key is resolved below, the most specific mount
  // claims it.
  std::stable_sort(mounts.begin(), mounts.end(), [](const vfs::Mount* a, const vfs::Mount* b) {
    return vfs::path::prefix(a->prefix).size() > vfs::path::prefix(b->prefix).size();
  });
  return mounts;
}

// Works in three passes. First, every byte of any connection-string occurrence is marked. Next,
// path and prefix replacements are gathered, and those that touch a marked byte are dropped.
// Finally, each marked run becomes "[redacted]", the remaining candidates are taken greedily
// without overlap, and all edits are spliced into the message.
std::string rewrite(const std::string& message, const std::vector<const vfs::Mount*>& mounts) {
  // 1. Connection strings: every byte of any occurrence is covered.
  std::vector<bool> covered(message.size(), false);
  for (const vfs::Mount* m : mounts) {
    const Profile& p = m->profile;
    std::vector<std::string> secrets = {p.endpoint,      m->bucket,           p.bucket,
                                        p.access_key_id, p.secret_access_key, p.root};
    for (std::string& host : endpoint_hosts(p.endpoint)) secrets.push_back(std::move(host));
    // Empty fields add nothing: their forms are empty, and each_occurrence ignores an empty
    // needle.
    for (const std::string& s : secrets) {
      for (const std::string& form : errors::backend_text_forms(s)) {
        each_occurrence(message, form, [&](std::size_t b, std::size_t e) {
          std::fill(covered.begin() + static_cast<std::ptrdiff_t>(b),
                    covered.begin() + static_cast<std::ptrdiff_t>(e), true);
        });
      }
    }
  }
  auto touches_run = [&](std::size_t b, std::size_t e) {
    return std::any_of(covered.begin() + static_cast<std::ptrdiff_t>(b),
                       covered.begin() + static_cast<std::ptrdiff_t>(e), [](bool c) { return c; });
  };

  // 2. Keys and prefixes outside the runs, keys first.
  struct Candidate {
    Edit edit;
    bool key = false;
  };
  std::vector<Candidate> candidates;
  auto add = [&](std::string_view needle, const std::string& replacement, bool key) {
    if (needle.empty()) return;
    for (const std::string& form : errors::backend_text_forms(needle)) {
      each_occurrence(message, form, [&](std::size_t b, std::size_t e) {
        if (!touches_run(b, e)) candidates.push_back({Edit{b, e, replacement}, key});
      });
    }
  };
  // Captures the value after "path: ", "from: " or "to: " up to a comma or '}'. Latin1 mode treats
  // the message as raw bytes, so it matches even when the message is not valid UTF-8.
  static const RE2 CAPTURE(R"((?:path|from|to): ([^,}]+))", RE2::Latin1);
  re2::StringPiece input(message);
  re2::StringPiece group;
  while (RE2::FindAndConsume(&input, CAPTURE, &group)) {
    std::string_view key = text::trim(std::string_view(group));
    if (key.empty()) continue;
    for (const vfs::Mount* m : mounts) {
      std::optional<vfs::VPath> path = m->find_virtual_path(key);
      if (!path) continue;
      // Every occurrence of the key anywhere in the message becomes a candidate, not only the
      // captured one.
      add(key, path->str(), true);
      break;
    }
  }
  for (const vfs::Mount* m : mounts) {
    // Each prefix is offered both with and without its last byte, and both map to "/name/". For
    // example, with prefix "data/x/" and name "docs", "data/x/a.txt" becomes "/docs/a.txt".
    std::string with_slash = vfs::path::prefix(m->prefix);
    if (with_slash.empty()) continue;
    std::string name = "/" + m->name + "/";
    add(with_slash, name, false);
    add(std::string_view(with_slash).substr(0, with_slash.size() - 1), name, false);
  }
  // Keys sort before prefixes, and longer before shorter among each kind. Because the greedy pass
  // below takes candidates in this order, a whole key wins over a prefix inside it.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return a.key;
    return a.edit.end - a.edit.begin > b.edit.end - b.edit.begin;
  });

  // 3. Runs, then each candidate that overlaps nothing taken.
  std::vector<Edit> edits;
  // Each maximal run of marked bytes becomes a single "[redacted]", so adjacent or overlapping
  // secrets merge into one.
  for (std::size_t i = 0; i < message.size();) {
    if (!covered[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < message.size() && covered[j]) ++j;
    edits.push_back({i, j, "[redacted]"});
    i = j;
  }
  std::vector<bool> taken = covered;
  // A candidate is taken only if none of its bytes is already taken; it then claims its bytes, so
  // the chosen edits are disjoint.
  for (Candidate& c : candidates) {
    if (touches_run(c.edit.begin, c.edit.end)) continue;
    bool free = std::none_of(taken.begin() + static_cast<std::ptrdiff_t>(c.edit.begin),
                             taken.begin() + static_cast<std::ptrdiff_t>(c.edit.end),
                             [](bool t) { return t; });
    if (!free) continue;
    std::fill(taken.begin() + static_cast<std::ptrdiff_t>(c.edit.begin),
              taken.begin() + static_cast<std::ptrdiff_t>(c.edit.end), true);
    edits.push_back(std::move(c.edit));
  }
  // Because the edits are disjoint, splicing them in order of their start gives the output,
  // copying the untouched bytes between them.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t pos = 0;
  for (const Edit& e : edits) {
    out.append(message, pos, e.begin - pos);
    out += e.text;
    pos = e.end;
  }
  out.append(message, pos, std::string::npos);
  return out;
}

// These are lowercase because they are searched for in the lowercased message.
constexpr std::string_view KEY_LENGTH_WORDS[] = {
    "keytoolong", "key too long",      "name too long",     "invalid key", "invalidkey",
    "key is not valid", "invalidobjectname", "invalid object name", "key length", "key is too long"};

}  // namespace

// Runs at most once per error: a copy that is already redacted is returned as is. Only a
// BackendError with a string message gets rewritten and reclassified; the branch order makes
// key-length words win, so "status 400: key too long" becomes InvalidPath. Then a timeout makes
// the error retryable, a 5xx retryable, a 4xx not retryable, and any other status leaves retryable
// untouched.
ToolError ToolError::redact(const vfs::Vfs& vfs) const {
  ToolError out = *this;
  if (redacted_) return out;
  out.redacted_ = true;
  nlohmann::json& obj = out.object_;
  auto code = obj.find("code");
  auto message = obj.find("message");
  if (code == obj.end() || *code != "BackendError" || message == obj.end() || !message->is_string()) {
    return out;
  }
  std::string text = rewrite(message->get<std::string>(), ordered_mounts(vfs));
  std::string lower = lower_case(text);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  std::optional<std::uint16_t> status = errors::provider_status(lower);
  if (std::any_of(std::begin(KEY_LENGTH_WORDS), std::end(KEY_LENGTH_WORDS), has)) {
    obj["code"] = "InvalidPath";
    obj.erase("retryable");
  } else if (has("timeout") || has("timed out")) {
    obj["retryable"] = true;
  } else if (status && *status >= 500 && *status <= 599) {
    obj["retryable"] = true;
  } else if (status && *status >= 400 && *status <= 499) {
    obj["retryable"] = false;
  }
  obj["message"] = std::move(text);
  return out;
}

}  // namespace wexa::agent
