// The instance operator's levers over the self-serve sign-up limit: per
// client address range an exemption or a cap of its own (0 blocks the
// range), and the default per-address cap where no range matches. Each
// change runs in one instance transaction under the "self-serve-limits"
// advisory lock, writes an instance audit line and, after the commit,
// raises an alarm whose sentence names the range only by family and length.
// The checks of a range and a note are plain functions the operator tools
// share. Free functions over Core: safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;
struct SelfServe;

// Sign-ups per client address per 24 hours where nothing else says.
inline constexpr int64_t kSelfServePerIPDefault = 3;
// New org handles per 24 hours on the instance by default.
inline constexpr int64_t kSelfServePerDayDefault = 50;
// The most ranges the levers hold.
inline constexpr int64_t kSelfServeMaxRanges = 1000;
// The longest note, in code points.
inline constexpr size_t kSelfServeNoteMax = 200;

// One range's lever or the default, as shown.
struct SelfServeLimit {
  std::string prefix;  // empty for the default
  bool exempt = false;
  std::optional<int64_t> cap;
  std::string note;
  std::string set_by;
  Time set_at{};
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"cap"};
  bool operator==(const SelfServeLimit&) const = default;
};
BOOST_DESCRIBE_STRUCT(SelfServeLimit, (), (prefix, exempt, cap, note, set_by, set_at))

// What "selfserve show" answers.
struct SelfServeLimits {
  bool on = false;
  int64_t per_day = 0;
  int64_t default_cap = 0;
  std::string default_source;  // "operator", "control.json" or "built-in"
  std::optional<SelfServeLimit> default_;
  std::vector<SelfServeLimit> limits;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"default"};
};
BOOST_DESCRIBE_STRUCT(SelfServeLimits, (),
                      (on, per_day, default_cap, default_source, default_, limits))

// A range change as the admin verb hands it over.
struct SelfServeLimitReq {
  std::string Prefix;
  bool Exempt = false;
  int64_t Cap = 0;
  bool HasCap = false;
  std::string Note;
  bool Wide = false;
  std::string Actor;
};

// The client address with any zone dropped, an IPv4-mapped IPv6 address
// taken as IPv4; none when it doesn't parse.
std::optional<IPAddr> selfServeAddr(std::string_view text);

// The configured per-address cap, or 3 (also without a configuration).
int64_t selfServePerIPDay(const SelfServe* cfg);
// The configured daily cap on new orgs, or 50.
int64_t selfServePerDay(const SelfServe* cfg);

// The lever for an address: exempt, or the cap that applies to it.
struct selfServeLever {
  bool exempt = false;
  int64_t cap = 0;
};
// The most specific range of the address's family that holds it; without
// one the operator's default, else fallback. Read in one instance
// transaction, taking no lock.
Result<selfServeLever> selfServeRule(Core& c, const Context& ctx, IPAddr addr, int64_t fallback);

// The range, trimmed, parsed and checked (masked; IPv4 /8 to /32, /8 to /15
// only when wide; IPv6 /16 to /64, /16 to /31 only when wide), or the
// refusal that names what is wrong.
Result<IPPrefix> selfServePrefix(std::string_view text, bool wide);
// The note in NFC, trimmed, 1 to 200 code points, without control, format,
// private-use or surrogate characters and without any word that reads as an
// address or a range; or the refusal.
Result<std::string> selfServeNote(std::string_view note);
// "an IPv4 /24" or "an IPv6 /48".
std::string selfServeFamily(IPPrefix p);

// What one lever change gives back: the audit detail (JSON text) and the
// alarm's sentence.
struct leverChange {
  std::string detail;
  std::string sentence;
};
// Runs change in one instance transaction under the "self-serve-limits"
// lock and writes its instance audit line there; after the commit raises
// the "selfserve-limit" alarm with its sentence (without the Alarm hook the
// sentence is logged as a warning). A failed change writes nothing.
Status selfServeLeverTx(Core& c, const Context& ctx, std::string_view actor, std::string_view verb,
                        std::string_view subject,
                        const std::function<Result<leverChange>(store::Tx&)>& change);

// Sets a range's lever; the stored entry.
Result<SelfServeLimit> SetSelfServeLimit(Core& c, const Context& ctx, const SelfServeLimitReq& req);
// Clears a range's lever; not found when it has none.
Status ClearSelfServeLimit(Core& c, const Context& ctx, std::string_view prefix,
                           std::string_view actor);
// Sets the default per-address cap (1 to the daily cap); the stored entry.
Result<SelfServeLimit> SetSelfServeDefault(Core& c, const Context& ctx, int64_t cap,
                                           std::string_view note, std::string_view actor);
// Clears the default; not found when there is none.
Status ClearSelfServeDefault(Core& c, const Context& ctx, std::string_view actor);
// The configuration, the default and every range.
Result<SelfServeLimits> ShowSelfServeLimits(Core& c, const Context& ctx);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::SelfServeLimit);
KORVEL_JSON_EXTERN(Marshal, korvel::core::SelfServeLimits);
