// agent.json. nlohmann's parser reports no place for a schema error and lets
// duplicate keys through, so the file goes through a small strict reader of
// our own: it reads the four records straight from the bytes and words its
// messages, and the place where it stopped, the way agent.json users already
// know them from the desktop application's own reader.
#include "wexa/agent/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include <utf8proc.h>

#include "wexa/error.h"

namespace wexa::agent {

namespace {

// Upper bounds checked by Limits::validate: 64 MiB for the per-read and per-file grep sizes, 1 GiB
// for the grep total, and 100000 for the object counts.
constexpr std::uint64_t MIB_64 = 64ull << 20;
constexpr std::uint64_t GIB_1 = 1ull << 30;
constexpr std::uint64_t MAX_OBJECTS = 100'000;

// ---- the quoted form ------------------------------------------------------

bool printable(std::int32_t cp) {
  // A plain space stays literal even though its category, ZS, is escaped below.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Lowercase digits with no prefix or padding: 255 gives "ff" and 10 gives "a".
std::string hex(std::uint32_t v) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, res.ptr);
}

// ---- floats as the messages show them ---------------------------------------

// Shortest round-trip digits; integral values keep a ".0"; exponents outside
// the plain range are written "1e20", "1.5e-7".
std::string float_text(double d) {
  // to_chars gives the shortest round-trip digits in the form "1.23e+02". The code below splits
  // that into the digits and the exponent, then places the decimal point itself.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  // atoi accepts the sign that to_chars always writes, so "+20" gives 20 and "-07" gives -7.
  int exp10 = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // the place of the decimal point after the first digit
  std::string out;
  // All digits lie before the point: 123.0 has digits "123" and kk 3, which gives "123.0".
  if (length <= kk && kk <= 16) {
    out = digits + std::string(kk - length, '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out = digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    out = "0." + std::string(-kk, '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

// ---- the reader -----------------------------------------------------------

// A failure with its place already in the message.
struct Placed {
  std::string message;
};
// A failure of a record's rules, placed by the record once it has read on to
// its end as far as it can (the way the messages have always been placed).
struct Unplaced {
  std::string message;
};

// The kind says which one field holds the value; the other two keep their zero defaults.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Names the value as the messages show it, for example "integer `-1`" or "floating point `1.5`".
  std::string unexpected() const {
    switch (kind) {
      case U64: return "integer `" + std::to_string(u) + "`";
      case I64: return "integer `" + std::to_string(i) + "`";
      case F64: return "floating point `" + float_text(f) + "`";
    }
    return {};
  }
};

// One key gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string backquoted_list(const std::vector<const char*>& keys) {
  if (keys.size() == 1) return std::string("`") + keys[0] + "`";
  if (keys.size() == 2) return std::string("`") + keys[0] + "` or `" + keys[1] + "`";
  std::string out = "one of ";
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k) out += ", ";
    out += std::string("`") + keys[k] + "`";
  }
  return out;
}

// How a record is written: its keys in table order, which of them are
// required, and the words of its messages.
struct Record {
  const char* expecting;  // "struct Workspace"
  // A key's index is the number passed to the record's field callback, and it is also its place in
  // the array form.
  std::vector<const char*> keys;
  // Runs parallel to keys, one flag per key.
  std::vector<bool> required;
  const char* length_text;  // "struct Workspace with 3 elements"
};

// A cursor i_ over the bytes in s_. Each read method skips white space, consumes exactly one value
// and leaves i_ just past it. Every failure leaves as a Placed whose message carries its line and
// column; Unplaced is caught inside read_record and turned into a Placed there.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Config config() {
    Config config;
    // Built once and shared by every Reader.
    static const Record RECORD{"struct Config", {"workspaces"}, {true}, "struct Config with 1 element"};
    read_record(RECORD, [&](std::size_t) {
      read_seq("a sequence", [&] { config.workspaces.push_back(workspace()); });
    });
    // Only white space may follow.
    if (skip_ws()) throw_at("trailing characters", peek_index());
    return config;
  }

 private:
  Workspace workspace() {
    Workspace w;
    static const Record RECORD{"struct Workspace",
                               {"name", "mounts", "limits"},
                               {true, true, false},
                               "struct Workspace with 3 elements"};
    // limits is optional, so a workspace without it keeps the default Limits.
    read_record(RECORD, [&](std::size_t field) {
      switch (field) {
        case 0: w.name = string(); break;
        case 1: read_seq("a sequence", [&] { w.mounts.push_back(mount()); }); break;
        case 2: w.limits = limits(); break;
      }
    });
    return w;
  }

  MountConfig mount() {
    MountConfig m;
    static const Record RECORD{"struct MountConfig",
                               {"name", "profile", "bucket", "prefix", "mode"},
                               {true, true, true, false, true},
                               "struct MountConfig with 5 elements"};
    // prefix is the one optional mount key; it keeps its default when absent.
    read_record(RECORD, [&](std::size_t field) {
      switch (field) {
        case 0: m.name = string(); break;
        case 1: m.profile = string(); break;
        case 2: m.bucket = string(); break;
        case 3: m.prefix = string(); break;
        case 4: m.mode = mode(); break;
      }
    });
    return m;
  }

  Limits limits() {
    Limits l;
    static const Record RECORD{"struct Limits",
                               {"max_read_bytes", "grep_file_bytes", "grep_total_bytes", "grep_files",
                                "rm_objects", "max_share_ttl", "backend_concurrency"},
                               {false, false, false, false, false, false, false},
                               "struct Limits with 7 elements"};
    // Every field is read as a 64-bit unsigned value; the word "u64" or "usize" only changes the
    // wording of the message.
    read_record(RECORD, [&](std::size_t field) {
      switch (field) {
        case 0: l.max_read_bytes = u64("u64"); break;
        case 1: l.grep_file_bytes = u64("u64"); break;
        case 2: l.grep_total_bytes = u64("u64"); break;
        case 3: l.grep_files = u64("usize"); break;
        case 4: l.rm_objects = u64("usize"); break;
        case 5: l.max_share_ttl = u64("u64"); break;
        case 6: l.backend_concurrency = u64("usize"); break;
      }
    });
    return l;
  }

  // A mode: its text, or an object with the text as its one key and null.
  vfs::MountMode mode() {
    std::optional<char> c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    if (*c == '"') return mode_name();
    // Anything other than a string or an object, a number included, is refused here as "expected
    // value" rather than as the wrong type.
    if (*c != '{') throw_at("expected value", peek_index());
    ++i_;
    // The variant's name: any other value is refused as the wrong type.
    c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    if (*c != '"') invalid_type("variant identifier");
    vfs::MountMode m = mode_name();
    colon();
    c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    // The variant's value must be null: after the 'n', ident checks the remaining "ull".
    if (*c == 'n') {
      ++i_;
      ident("ull");
    } else {
      invalid_type("unit");
    }
    c = skip_ws();
    // Only one key is allowed. A comma, a second key or any other byte ends up as "expected
    // value", placed at the cursor and not one past it.
    if (c == '}') {
      ++i_;
      return m;
    }
    throw_at(c ? "expected value" : "EOF while parsing an object", i_);
  }

  // Expects i_ on the opening quote. The names are matched exactly, case included, and an unknown
  // name is placed just past its closing quote.
  vfs::MountMode mode_name() {
    ++i_;
    std::string name = string_body();
    if (name == "read") return vfs::MountMode::Read;
    if (name == "write") return vfs::MountMode::Write;
    if (name == "full") return vfs::MountMode::Full;
    throw_at("unknown variant `" + name + "`, expected one of `read`, `write`, `full`", i_);
  }

  // A record, as an object or as the array of its values in table order.
  void read_record(const Record& record, const std::function<void(std::size_t)>& field) {
    std::optional<char> c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    // Array form: elements are taken in key order. Once the array ends, every later key is missing
    // as well. ["w"] for a Workspace fails with "invalid length 1, expected struct Workspace with
    // 3 elements", while ["w", []] leaves limits at its default.
    if (*c == '[') {
      ++i_;
      bool first = true;
      try {
        for (std::size_t k = 0; k < record.keys.size(); ++k) {
          if (!next_element(first)) {
            if (record.required[k])
              throw Unplaced{"invalid length " + std::to_string(k) + ", expected " + record.length_text};
            continue;  // the field keeps its default
          }
          field(k);
        }
      } catch (const Unplaced& e) {
        // Moves past a closing ']' so that the place lies after the array, as the message placing
        // expects.
        end_seq_after_error();
        throw_at(e.message, i_);
      }
      end_seq();
      return;
    }
    // Any other value is named as the wrong type, with the record's own expecting text.
    if (*c != '{') invalid_type(record.expecting);
    ++i_;
    // Used both for duplicate keys and for required keys that never appeared.
    std::vector<bool> seen(record.keys.size(), false);
    bool first = true;
    try {
      while (true) {
        std::optional<std::string> key = next_key(first);
        if (!key) break;
        std::size_t k = 0;
        while (k < record.keys.size() && *key != record.keys[k]) ++k;
        if (k == record.keys.size()) {
          // For example, a Workspace key "nam" gives "unknown field `nam`, expected one of `name`,
          // `mounts`, `limits`".
          throw Unplaced{"unknown field `" + *key + "`, expected " + backquoted_list(record.keys)};
        }
        // Checked before the colon and value are read, so the failure is placed just after the
        // repeated key.
        if (seen[k]) throw Unplaced{"duplicate field `" + *key + "`"};
        colon();
        field(k);
        // Marked only after the value was read without throwing.
        seen[k] = true;
      }
      // This runs only after the loop stopped at the '}'. The catch below consumes that brace, so
      // a missing field is placed just past the object.
      for (std::size_t k = 0; k < record.keys.size(); ++k)
        if (record.required[k] && !seen[k]) throw Unplaced{std::string("missing field `") + record.keys[k] + "`"};
    } catch (const Unplaced& e) {
      // Reads on to the object's end when only white space lies before it.
      if (skip_ws() == '}') ++i_;
      throw_at(e.message, i_);
    }
    ++i_;  // the '}' that ended the loop
  }

  // An array whose every element `element` reads.
  void read_seq(const char* expecting, const std::function<void()>& element) {
    std::optional<char> c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    if (*c != '[') invalid_type(expecting);
    ++i_;
    bool first = true;
    while (next_element(first)) element();
    end_seq();
  }

  // Whether another element follows; stands before it.
  bool next_element(bool& first) {
    std::optional<char> c = skip_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
      ++i_;
      c = skip_ws();
    } else if (c) {
      if (!first) throw_at("expected `,` or `]`", peek_index());
      first = false;
    } else {
      throw_at("EOF while parsing a list", peek_index());
    }
    if (c == ']') throw_at("trailing comma", peek_index());
    if (!c) throw_at("EOF while parsing a value", peek_index());
    return true;
  }

  // Called once every wanted element is read. A ',' before ']' is a trailing comma; any further
  // element counts as trailing characters, so an array record with more values than keys fails
  // here.
  void end_seq() {
    std::optional<char> c = skip_ws();
    if (c == ']') {
      ++i_;
      return;
    }
    if (c == ',') {
      ++i_;
      c = skip_ws();
      throw_at(c == ']' ? "trailing comma" : "trailing characters", peek_index());
    }
    throw_at(c ? "trailing characters" : "EOF while parsing a list", peek_index());
  }

  // Reads on to the array's end as far as the input allows, for the place.
  void end_seq_after_error() {
    std::optional<char> c = skip_ws();
    if (c == ']') {
      ++i_;
    } else if (c == ',') {
      ++i_;
      skip_ws();
    }
  }

  // The next key of an object, or none at its '}' (which stays unread).
  std::optional<std::string> next_key(bool& first) {
    std::optional<char> c = skip_ws();
    if (c == '}') return std::nullopt;
    if (c == ',' && !first) {
      ++i_;
      c = skip_ws();
    } else if (c) {
      if (!first) throw_at("expected `,` or `}`", peek_index());
      first = false;
    } else {
      throw_at("EOF while parsing an object", peek_index());
    }
    if (c == '"') {
      ++i_;
      return string_body();
    }
    if (c == '}') throw_at("trailing comma", peek_index());
    if (!c) throw_at("EOF while parsing a value", peek_index());
    throw_at("key must be a string", peek_index());
  }

  void colon() {
    std::optional<char> c = skip_ws();
    if (c == ':') {
      ++i_;
      return;
    }
    throw_at(c ? "expected `:`" : "EOF while parsing an object", peek_index());
  }

  // A string value, with escapes decoded and UTF-8 checked.
  std::string string() {
    std::optional<char> c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    if (*c != '"') invalid_type("a string");
    ++i_;
    return string_body();
  }

  // "-1" gives "invalid value: integer `-1`, expected u64" and "1.5" gives "invalid type: floating
  // point `1.5`". 18446744073709551616 overflows into a float, so it reads as the wrong type,
  // shown as 1.8446744073709552e19.
  std::uint64_t u64(const char* type_word) {
    std::optional<char> c = skip_ws();
    if (!c) throw_at("EOF while parsing a value", peek_index());
    if (*c != '-' && !(*c >= '0' && *c <= '9')) invalid_type(type_word);
    Number n = number();
    if (n.kind == Number::U64) return n.u;
    if (n.kind == Number::I64) throw_at("invalid value: " + n.unexpected() + ", expected " + type_word, i_);
    throw_at("invalid type: " + n.unexpected() + ", expected " + type_word, i_);
  }

  // The value at hand is of the wrong type: names what it is, reading a
  // scalar to its end and stopping before an array or object.
  [[noreturn]] void invalid_type(const std::string& expected) {
    std::optional<char> c = peek();
    std::string found;
    switch (c.value_or('\0')) {
      case 'n': ++i_; ident("ull"); found = "null"; break;
      case 't': ++i_; ident("rue"); found = "boolean `true`"; break;
      case 'f': ++i_; ident("alse"); found = "boolean `false`"; break;
      case '"': ++i_; found = "string " + agent::quoted(string_body()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          found = number().unexpected();
        } else {
          throw_at("expected value", peek_index());
        }
    }
    throw_at("invalid type: " + found + ", expected " + expected, i_);
  }

  // Each wrong byte is placed just past itself, and running out of input gives the EOF message.
  void ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) throw_at("EOF while parsing a value", i_);
      if (s_[i_++] != want) throw_at("expected ident", i_);
    }
  }

  // A JSON number; integers out of the 64-bit range become floats.
  Number number() {
    bool negative = false;
    std::size_t start = i_;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) throw_at("EOF while parsing a value", i_);
    char d = s_[i_++];
    if (d < '0' || d > '9') throw_at("invalid number", i_);
    bool overflow = false;
    std::uint64_t sig = static_cast<std::uint64_t>(d - '0');
    if (d == '0') {
      if (digit_next()) throw_at("invalid number", peek_index());
    } else {
      while (digit_next()) {
        auto v = static_cast<std::uint64_t>(s_[i_++] - '0');
        // sig * 10 + v fits in 64 bits exactly when sig <= (max - v) / 10. After an overflow the
        // remaining digits are still consumed, but sig stays where it was, and strtod later reads
        // the whole text.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - v) / 10) overflow = true;
        if (!overflow) sig = sig * 10 + v;
      }
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      // "1." at the end of the input is an EOF; "1.x" is an invalid number.
      if (!digit_next()) throw_at(i_ < s_.size() ? "invalid number" : "EOF while parsing a value", peek_index());
      while (digit_next()) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit_next()) throw_at(i_ < s_.size() ? "invalid number" : "EOF while parsing a value", peek_index());
      while (digit_next()) ++i_;
      is_float = true;
    }
    Number n;
    if (!is_float) {
      if (!negative) {
        n.kind = Number::U64;
        n.u = sig;
        return n;
      }
      // -0 and values below the signed range read as floats, as they always have.
      auto neg = static_cast<std::int64_t>(0ull - sig);
      // 0ull - sig is the two's-complement negation. A sig of 5 gives -5 and a sig of 2^63 gives
      // the signed minimum, while 0 and anything above 2^63 do not come out negative and fall
      // through to the float path.
      if (neg < 0) {
        n.kind = Number::I64;
        n.i = neg;
        return n;
      }
    }
    std::string text(s_.substr(start, i_ - start));
    n.kind = Number::F64;
    // strtod reads exactly the consumed text. A result too large, such as 1e400, becomes infinity
    // and is refused; a value too small to represent just comes out near or at zero.
    n.f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(n.f)) throw_at("number out of range", i_);
    return n;
  }

  bool digit_next() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // The text of a string whose opening quote has been read.
  std::string string_body() {
    std::string out;
    while (true) {
      if (i_ >= s_.size()) throw_at("EOF while parsing a string", i_);
      auto b = static_cast<unsigned char>(s_[i_++]);
      if (b == '"') return out;
      if (b < 0x20) throw_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (b == '\\') {
        if (i_ >= s_.size()) throw_at("EOF while parsing a string", i_);
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': append_utf8(out, escaped_code_point()); break;
          default: throw_at("invalid escape", i_);
        }
        continue;
      }
      if (b < 0x80) {
        out += static_cast<char>(b);
        continue;
      }
      // One whole UTF-8 sequence, checked.
      std::size_t begin = i_ - 1;
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s_.data() + begin),
                                            static_cast<utf8proc_ssize_t>(s_.size() - begin), &cp);
      // A count of zero or less from utf8proc_iterate means the bytes at this point are not a
      // valid sequence; the error is placed just past the lead byte.
      if (n <= 0) throw_at("invalid unicode code point", i_);
      out.append(s_.substr(begin, static_cast<std::size_t>(n)));
      i_ = begin + static_cast<std::size_t>(n);
    }
  }

  // Exactly four hex digits in either case, so "00E9" gives 0xE9.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) throw_at("EOF while parsing a string", i_);
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else throw_at("invalid escape", i_);
    }
    return v;
  }

  std::uint32_t escaped_code_point() {
    std::uint32_t v = hex4();
    if (v >= 0xDC00 && v <= 0xDFFF) throw_at("lone leading surrogate in hex escape", i_);
    if (v < 0xD800 || v > 0xDBFF) return v;
    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
      throw_at("unexpected end of hex escape", i_);
    i_ += 2;
    std::uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) throw_at("lone leading surrogate in hex escape", i_);
    return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
  }

  // Only scalars up to 0x10FFFF arrive here, and no surrogates, so four bytes are always enough.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }

  // Skips white space; the next byte, unread, or none at the end.
  std::optional<char> skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }
  std::optional<char> peek() const {
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
  }
  // The place just past the byte looked at.
  std::size_t peek_index() const { return std::min(s_.size(), i_ + 1); }

  [[noreturn]] void throw_at(const std::string& message, std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    throw Placed{message + " at line " + std::to_string(line) + " column " + std::to_string(index - line_start)};
  }

  // A view only: the text must outlive the Reader, as the local bytes in load_at do.
  std::string_view s_;
  std::size_t i_ = 0;
};

// A missing file or directory sets missing instead of throwing, and any other open or read failure
// throws with the path. Interrupted reads are retried.
std::string read_whole(const std::filesystem::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      missing = true;
      return {};
    }
    throw Error(os_message(err)).context("reading " + path.string());
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error(os_message(err)).context("reading " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                          static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      // Not UTF-8: the byte itself, so the text is never lost in a message.
      out += "\\x" + hex(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) out.append(text.substr(i, static_cast<std::size_t>(n)));
        else out += "\\u{" + hex(static_cast<std::uint32_t>(cp)) + "}";
    }
    i += static_cast<std::size_t>(n);
  }
  return out + "\"";
}

void Limits::validate() const {
  // Inclusive range: 67108864 bytes (64 MiB) passes, and one byte more fails.
  if (max_read_bytes < 1 || max_read_bytes > MIB_64) fail("max_read_bytes must be 1..=64 MiB");
  if (grep_file_bytes < 1 || grep_file_bytes > MIB_64) fail("grep_file_bytes must be 1..=64 MiB");
  // A zero in any of these four fields is refused; their upper bounds are checked separately just
  // below.
  if (grep_total_bytes == 0 || grep_files == 0 || rm_objects == 0 || max_share_ttl == 0)
    fail("workspace limits must be positive");
  if (grep_files > MAX_OBJECTS || grep_total_bytes > GIB_1 || rm_objects > MAX_OBJECTS)
    fail("enumeration limits must not exceed 100000 objects or 1 GiB of grep bytes");
  if (backend_concurrency < 1 || backend_concurrency > 64) fail("backend_concurrency must be 1..=64");
}

// Writes all seven limits under the same key names the reader accepts.
nlohmann::json Limits::to_json() const {
  return nlohmann::json{{"max_read_bytes", max_read_bytes},     {"grep_file_bytes", grep_file_bytes},
                        {"grep_total_bytes", grep_total_bytes}, {"grep_files", grep_files},
                        {"rm_objects", rm_objects},             {"max_share_ttl", max_share_ttl},
                        {"backend_concurrency", backend_concurrency}};
}

// Checks the limits, then pairs each mount with the one profile of its name, and builds a Vfs with
// a fresh OperatorPool.
std::shared_ptr<vfs::Vfs> Workspace::resolve(const std::vector<profile::Profile>& profiles,
                                             std::optional<Db> db) const {
  limits.validate();
  std::vector<vfs::Mount> built;
  built.reserve(mounts.size());
  for (const MountConfig& m : mounts) {
    const profile::Profile* found = nullptr;
    int matches = 0;
    for (const profile::Profile& p : profiles) {
      if (p.name == m.profile) {
        found = &p;
        ++matches;
      }
    }
    // Zero profiles of that name and two or more are refused alike.
    if (matches != 1) fail("workspace " + agent::quoted(name) + ": unknown or ambiguous profile " + agent::quoted(m.profile));
    vfs::Mount mount;
    mount.name = m.name;
    mount.profile = *found;
    mount.bucket = m.bucket;
    mount.prefix = m.prefix;
    mount.mode = m.mode;
    built.push_back(std::move(mount));
  }
  return vfs::Vfs::create(std::move(built), vfs::OperatorPool(), std::move(db));
}

// A missing file yields a Config with no workspaces. Reader failures are rethrown as Error with
// the path, and open or read failures come from read_whole already with it.
Config Config::load_at(const std::filesystem::path& path) {
  bool missing = false;
  std::string bytes = read_whole(path, missing);
  if (missing) return Config{};
  try {
    return Reader(bytes).config();
  } catch (const Placed& e) {
    throw Error(e.message).context("parsing " + path.string());
  }
}

// Exact name match. The reference points into workspaces and stays valid only while this Config
// does and its list is not changed.
const Workspace& Config::workspace(std::string_view name) const {
  const Workspace* found = nullptr;
  int matches = 0;
  for (const Workspace& w : workspaces) {
    if (w.name == name) {
      found = &w;
      ++matches;
    }
  }
  // A name that no workspace has and a name that two workspaces share both fail with the same
  // message.
  if (matches != 1)
    fail("unknown or ambiguous workspace " + agent::quoted(name) + "; configure agent.json or run wexa-agent workspaces");
  return *found;
}

}  // namespace wexa::agent
