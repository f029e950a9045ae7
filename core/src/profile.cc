#include "wexa/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "wexa/home.h"

namespace wexa::profile {

namespace fs = std::filesystem;

namespace {

// Field numbers in declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, 10> FIELD_NAMES = {
    "name", "endpoint", "region", "bucket", "access_key_id", "secret_access_key",
    "root", "virtual_host_style", "icon", "shared_thumbnails",
};
constexpr int REQUIRED_FIELDS = 6;
constexpr int ROOT = 6, VIRTUAL_HOST_STYLE = 7, ICON = 8, SHARED_THUMBNAILS = 9;
constexpr int UNKNOWN_KEY = -1;

enum class Token { Null, Bool, Number, String };

// A strict reader of the profiles array over nlohmann's SAX events: the DOM
// parser would keep the last of two equal keys, and we must refuse them.
// Any callback returning false stops the parse, and the whole file is refused.
class ProfilesReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Token::Null); }
  bool boolean(bool b) {
    bool_ = b;
    return scalar(Token::Bool);
  }
  bool number_integer(json::number_integer_t) { return scalar(Token::Number); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Token::Number); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Token::Number); }
  bool string(std::string& s) {
    string_ = &s;
    return scalar(Token::String);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(/*array=*/false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(/*array=*/true); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    field_ = UNKNOWN_KEY;
    for (int i = 0; i < static_cast<int>(FIELD_NAMES.size()); ++i) {
      if (k == FIELD_NAMES[i]) field_ = i;
    }
    if (field_ == UNKNOWN_KEY) return true;
    std::uint16_t bit = static_cast<std::uint16_t>(1u << field_);
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }

  bool finished() const { return finished_; }
  std::vector<Profile>& profiles() { return profiles_; }

 private:
  // depth_: 0 before the list, 1 inside it, 2 inside one profile.
  bool open(bool array) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (depth_) {
      case 0:
        if (!array || finished_) return false;
        depth_ = 1;
        return true;
      case 1:
        depth_ = 2;
        in_array_ = array;
        current_ = Profile{};
        seen_ = 0;
        count_ = 0;
        field_ = UNKNOWN_KEY;
        return true;
      default:
        // No field holds a container; only an ignored key's value may.
        if (in_array_ || field_ != UNKNOWN_KEY) return false;
        skip_ = 1;
        return true;
    }
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 1) {
      depth_ = 0;
      finished_ = true;
      return true;
    }
    // depth_ is 2: one profile ends.
    bool complete = in_array_ ? count_ >= REQUIRED_FIELDS
                              : (seen_ & ((1u << REQUIRED_FIELDS) - 1)) == (1u << REQUIRED_FIELDS) - 1;
    if (!complete) return false;
    profiles_.push_back(std::move(current_));
    depth_ = 1;
    return true;
  }

  bool scalar(Token t) {
    if (skip_ > 0) return true;
    if (depth_ != 2) return false;  // a bare value at the top, or as a list element
    if (in_array_) {
      if (count_ >= static_cast<int>(FIELD_NAMES.size())) return false;
      return assign(count_++, t);
    }
    if (field_ == UNKNOWN_KEY) return true;
    return assign(field_, t);
  }

  bool assign(int field, Token t) {
    switch (field) {
      case VIRTUAL_HOST_STYLE:
      case SHARED_THUMBNAILS:
        if (t != Token::Bool) return false;
        (field == VIRTUAL_HOST_STYLE ? current_.virtual_host_style : current_.shared_thumbnails) = bool_;
        return true;
      case ICON:
        if (t == Token::Null) {
          current_.icon.reset();
          return true;
        }
        if (t != Token::String) return false;
        current_.icon = std::move(*string_);
        return true;
      default:
        if (t != Token::String) return false;
        text_field(field) = std::move(*string_);
        return true;
    }
  }

  std::string& text_field(int field) {
    switch (field) {
      case 0: return current_.name;
      case 1: return current_.endpoint;
      case 2: return current_.region;
      case 3: return current_.bucket;
      case 4: return current_.access_key_id;
      case 5: return current_.secret_access_key;
      default: return current_.root;
    }
  }

  std::vector<Profile> profiles_;
  bool finished_ = false;
  int depth_ = 0;
  int skip_ = 0;             // open containers inside an ignored value
  bool in_array_ = false;    // the current profile is in the array form
  Profile current_;
  std::uint16_t seen_ = 0;   // known keys met in the current object, one bit per field
  int count_ = 0;            // values met in the current array form
  int field_ = UNKNOWN_KEY;  // the field whose value comes next
  bool bool_ = false;
  std::string* string_ = nullptr;
};

std::optional<std::vector<Profile>> parse(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ProfilesReader reader;
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                      nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  if (!ok || !reader.finished()) return std::nullopt;
  return std::move(reader.profiles());
}

// The whole file, or none on any failure. Only a regular file is read, so a
// FIFO in its place cannot block start-up.
std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        out = std::move(data);
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

fs::path temp_folder() {
  // An empty TMPDIR names no folder; it would make the path relative.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

}  // namespace

fs::path state_path(std::string_view name) {
  if (std::optional<fs::path> home = home_folder()) {
    return *home / "Library/Application Support" / "jorvo" / fs::path(name);
  }
  return temp_folder() / "jorvo" / fs::path(name);
}

std::vector<Profile> load() {
  try {
    std::optional<std::string> text = read_whole(state_path("profiles.json"));
    if (!text) return {};
    std::optional<std::vector<Profile>> profiles = parse(*text);
    if (!profiles) return {};
    return std::move(*profiles);
  } catch (const std::exception&) {
    return {};  // by contract a broken file is an empty one; nothing is reported
  }
}

}  // namespace wexa::profile
