/*
 * Turns TZif bytes into two parallel vectors, transition instants and the offset each one starts,
 * and answers lookups by binary search over them. Load maps a name to a path and hands the file's
 * bytes to Parse, while Fixed leaves the vectors empty, so its lookups fall through to first_.
 * Local and At both rest on Offset, in opposite directions.
 */
#include "jobs/zone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/file.h"

namespace korvel::jobs {
namespace zone {

// A big-endian integer of n bytes at p.
int64_t Big(std::string_view data, size_t p, size_t n) {
  // The caller has checked that n bytes exist at p. Four-byte fields are signed, so they pass
  // through int32_t to extend the sign: FF FF B9 B0 gives -18000, five hours west.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data[p + i]);
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

struct Counts {
  int64_t isut, isstd, leap, time, type, chars;
};

}  // namespace zone

Result<std::shared_ptr<const Zone>> Zone::Parse(std::string name, std::string_view data) {
  using zone::Big;
  // Built before name is moved into the zone, because the index check in the last loop can still
  // fail after that.
  const Error bad = Error::New(fmt::format("unknown time zone {}", name));
  auto counts = [&](size_t p) -> std::optional<zone::Counts> {
    if (data.size() < p + 44 || data.substr(p, 4) != "TZif") return std::nullopt;
    zone::Counts c{Big(data, p + 20, 4), Big(data, p + 24, 4), Big(data, p + 28, 4),
                   Big(data, p + 32, 4), Big(data, p + 36, 4), Big(data, p + 40, 4)};
    // At least one type is required, since types[0] is read below without a further check.
    if (c.isut < 0 || c.isstd < 0 || c.leap < 0 || c.time < 0 || c.type < 1 || c.chars < 0)
      return std::nullopt;
    return c;
  };
  std::optional<zone::Counts> c = counts(0);
  if (!c) return Fail(bad);
  size_t p = 44;
  size_t tsize = 4;
  if (data[4] >= '2') {
    // Version 2 and later repeat the data with 64-bit times: skip the first block.
    p += c->time * 5 + c->type * 6 + c->chars + c->leap * 8 + c->isstd + c->isut;
    c = counts(p);
    if (!c) return Fail(bad);
    p += 44;
    tsize = 8;
  }
  // Covers the times, their one-byte type indexes and the six-byte types, the parts read below:
  // 236 times and 5 types in a 64-bit block need 236 * 9 + 30 = 2154 bytes.
  const size_t need = c->time * (tsize + 1) + c->type * 6;
  if (data.size() < p + need) return Fail(bad);
  auto z = std::make_shared<Zone>();
  z->name_ = std::move(name);
  std::vector<int32_t> types;
  const size_t type_at = p + c->time * (tsize + 1);
  for (int64_t i = 0; i < c->type; ++i)
    types.push_back(static_cast<int32_t>(Big(data, type_at + i * 6, 4)));
  for (int64_t i = 0; i < c->time; ++i) {
    size_t idx = static_cast<uint8_t>(data[p + c->time * tsize + i]);
    if (idx >= types.size()) return Fail(bad);
    z->at_.push_back(Big(data, p + i * tsize, tsize));
    z->offset_.push_back(types[idx]);
  }
  // Before the first transition the first time type holds.
  z->first_ = types[0];
  return std::shared_ptr<const Zone>(std::move(z));
}

Result<std::shared_ptr<const Zone>> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Fixed("UTC", 0);
  if (name.find("..") != std::string_view::npos || name.starts_with('/') ||
      name.find('\\') != std::string_view::npos)
    return Fail("time: invalid location name");
  const char* root = std::getenv("ZONEINFO");
  std::string path = fmt::format("{}/{}", root && *root ? root : "/usr/share/zoneinfo", name);
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(fmt::format("unknown time zone {}", name));
  return Parse(std::string(name), *data);
}

std::shared_ptr<const Zone> Zone::Fixed(std::string name, int32_t offset) {
  auto z = std::make_shared<Zone>();
  z->name_ = std::move(name);
  z->first_ = offset;
  return z;
}

std::chrono::seconds Zone::Offset(Time t) const {
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Finds the first transition after s, so an instant equal to a transition already has the new
  // offset. With at_ {100, 200}, s = 100 gives index 1 and reads offset_[0].
  auto it = std::upper_bound(at_.begin(), at_.end(), s);
  if (it == at_.begin()) return std::chrono::seconds(first_);
  return std::chrono::seconds(offset_[it - at_.begin() - 1]);
}

std::chrono::local_seconds Zone::Local(Time t) const {
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()) + Offset(t);
  return std::chrono::local_seconds(s);
}

Time Zone::At(std::chrono::local_seconds local) const {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  const seconds wall = local.time_since_epoch();
  // The offset at the wall time read as UTC, corrected once when the instant
  // it gives lands on the other side of a change.
  const seconds off = Offset(sys_seconds(wall));
  sys_seconds t(wall - off);
  if (const seconds other = Offset(t); other != off) {
    // t2 counts only if its own offset confirms it. New York, 8 March 2026, wall 06:00: -5 h gives
    // 11:00Z, where -4 h holds, and t2 = 10:00Z agrees. Wall 02:30 gives 07:30Z, but t2 = 06:30Z
    // is still at -5 h, so t stays.
    sys_seconds t2(wall - other);
    if (Offset(t2) == other) t = std::min(t, t2);
  }
  return t;
}

}  // namespace korvel::jobs
