#include "wexa/search.h"

#include <pthread.h>
#include <utf8proc.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "sql.h"
#include "wexa/format.h"

namespace wexa::search {

// ---------------------------------------------------------------------------
// Name normal form.
namespace {

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [lo, hi] : ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Unicode's Cased property: letters of categories Lu, Ll and Lt, plus
// Other_Lowercase and Other_Uppercase (PropList.txt).
bool is_cased(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  return in_ranges(c, {{0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1},
                       {0x02E0, 0x02E4}, {0x0345, 0x0345}, {0x037A, 0x037A}, {0x10FC, 0x10FC},
                       {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x2071, 0x2071},
                       {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2160, 0x217F}, {0x24B6, 0x24E9},
                       {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770}, {0xA7F2, 0xA7F4},
                       {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0xAB69, 0xAB69}, {0x10780, 0x10780},
                       {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
                       {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
                       {0x1F170, 0x1F189}});
}

// Unicode's Case_Ignorable property: categories Mn, Me, Cf, Lm and Sk, plus the
// Word_Break values MidLetter, MidNumLet and Single_Quote.
bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// The Final_Sigma condition of SpecialCasing.txt for the sigma at `i`: a cased
// letter before it and none after it, skipping case-ignorable characters.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  bool cased_before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_cased(cps[j])) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(cps[j])) break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_cased(cps[k])) return false;
    if (!is_case_ignorable(cps[k])) break;
  }
  return true;
}

void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void put_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string normalize_name(std::string_view s) {
  std::string out(s);
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    ascii_lower(out);
    return out;
  }

  utf8proc_uint8_t* nfc = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &nfc,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    // Not UTF-8: there is no Unicode form to take, so only the ASCII letters change.
    ascii_lower(out);
    return out;
  }
  std::vector<char32_t> cps;
  cps.reserve(static_cast<std::size_t>(n));
  for (utf8proc_ssize_t pos = 0; pos < n;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(nfc + pos, n - pos, &cp);
    pos += len > 0 ? len : 1;  // the normalised text is valid UTF-8; guard anyway
    if (len > 0) cps.push_back(static_cast<char32_t>(cp));
  }
  std::free(nfc);

  // utf8proc maps code point by code point (UnicodeData's simple mapping);
  // the full mapping differs only in the two cases below (the language-
  // specific rules of SpecialCasing.txt are not part of the default).
  out.clear();
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      put_utf8(out, 0x0307);
    } else if (c == 0x03A3) {  // GREEK CAPITAL LETTER SIGMA
      put_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      put_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// NameIndex.

void NameIndex::append(std::int64_t id, std::uint32_t dir, std::string_view name) {
  if (text.size() >= TEXT_LIMIT) return;
  offsets.push_back(static_cast<std::uint32_t>(text.size()));
  text.append(name);
  text.push_back('\0');
  ids.push_back(id);
  dir_ids.push_back(dir);
}

void NameIndex::apply(NameDelta delta) {
  for (std::int64_t id : delta.removed) tombstones.insert(id);
  for (NameRow& row : delta.added) {
    if (tombstones.erase(row.id) > 0) {
      for (std::int64_t& id : ids) {
        if (id == row.id) id = 0;
      }
    }
    if (static_cast<std::uint64_t>(row.dir) < (std::uint64_t{1} << 32)) {
      append(row.id, static_cast<std::uint32_t>(row.dir), normalize_name(row.name));
    }
  }
}

std::string_view NameIndex::name_at(std::size_t i) const {
  std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : text.size();
  return std::string_view(text).substr(offsets[i], end - 1 - offsets[i]);
}

// ---------------------------------------------------------------------------
// Registry and publishing.
namespace {

struct Observer {
  std::mutex mu;
  std::shared_ptr<const PublishObserver> fn;  // GUARDED_BY(mu)
};

Observer& observer() {
  static Observer* o = new Observer();  // never destroyed, like the registry
  return *o;
}

}  // namespace

Registry& registry() {
  static Registry* reg = new Registry();
  return *reg;
}

std::shared_ptr<Slot> clone_slot(std::int64_t ns) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.slots.find(ns);
  return it == reg.slots.end() ? nullptr : it->second;
}

void TEST_set_publish_observer(PublishObserver fn) {
  Observer& o = observer();
  std::lock_guard lock(o.mu);
  o.fn = fn ? std::make_shared<const PublishObserver>(std::move(fn)) : nullptr;
}

void publish(std::int64_t ns, NameDelta delta) {
  {
    std::shared_ptr<const PublishObserver> fn;
    {
      Observer& o = observer();
      std::lock_guard lock(o.mu);
      fn = o.fn;
    }
    if (fn) (*fn)(ns, delta);
  }
  if (delta.added.empty() && delta.removed.empty()) return;
  std::shared_ptr<Slot> slot = clone_slot(ns);
  if (!slot) return;

  std::unique_lock lock(slot->lock);
  if (!slot->inner.ready) {
    slot->inner.pending.push_back(std::move(delta));
    return;
  }
  slot->inner.index.apply(std::move(delta));
  slot->version.fetch_add(1);
  std::size_t entries = slot->inner.index.ids.size();
  std::size_t tombstones = slot->inner.index.tombstones.size();
  lock.unlock();
  if (entries > 0 && 5 * tombstones > entries) schedule_reload(std::move(slot), ns);
}

// ---------------------------------------------------------------------------
// Rebuilds.

void schedule_reload(std::shared_ptr<Slot> slot, std::int64_t ns) {
  bool idle = false;
  if (!slot->reload_scheduled.compare_exchange_strong(idle, true)) return;
  try {
    std::thread t(
        [](std::shared_ptr<Slot> s, std::int64_t id) {
          pthread_setname_np(pthread_self(), "wexa-idx-reload");
          reload_loop(std::move(s), id);
        },
        slot, ns);
    t.detach();
  } catch (const std::system_error&) {
    slot->reload_scheduled.store(false);  // a later publish may try again
  }
}

void reload_loop(std::shared_ptr<Slot> slot, std::int64_t ns) {
  std::uint64_t seen = slot->version.load();
  for (;;) {
    std::optional<NameIndex> fresh;
    try {
      fresh = slot->db.read_blocking([ns](db::Conn& conn) { return load(conn, ns); });
    } catch (const Error& e) {
      format::stderr_line({"search index reload failed: ", e.text()});
      break;
    }
    NameIndex old;  // dropped after the lock is released
    std::unique_lock lock(slot->lock);
    if (!slot->inner.ready) break;
    if (slot->version.load() == seen) {
      old = std::exchange(slot->inner.index, std::move(*fresh));
      slot->inner.pending.clear();
      break;
    }
    lock.unlock();
    seen = slot->version.load();  // deltas arrived during the load: load again
  }
  slot->reload_scheduled.store(false);
}

NameIndex load(db::Conn& conn, std::int64_t ns) {
  std::int64_t count = with_context("counting names", [&] {
    db::Stmt count_rows(conn,
                        "SELECT COUNT(*) FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = ?1");
    count_rows.bind(1, ns);
    if (!count_rows.step()) throw Error("query returned no rows");
    return count_rows.i64(0);
  });
  NameIndex index;
  std::size_t hint = count > 0 ? static_cast<std::size_t>(count) : 0;
  index.offsets.reserve(hint);
  index.ids.reserve(hint);
  index.dir_ids.reserve(hint);

  db::Stmt rows(conn, "SELECT o.id, o.dir, o.name FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = ?1");
  rows.bind(1, ns);
  while (rows.step()) {
    std::int64_t id = rows.i64(0);
    std::int64_t dir = rows.i64(1);
    if (rows.type(2) != SQLITE_TEXT) throw Error("an object name is not text");
    if (dir < 0 || static_cast<std::uint64_t>(dir) >= (std::uint64_t{1} << 32)) continue;
    index.append(id, static_cast<std::uint32_t>(dir), normalize_name(rows.text(2)));
  }
  return index;
}

}  // namespace wexa::search
