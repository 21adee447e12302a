/*
 * Keeps the operator's per-address limits on self-serve sign-up, by address range and as one
 * default, and works out which of them holds for an address. Setting and clearing share one path:
 * the input is checked first, then selfServeLeverTx takes a lock, runs the change and writes the
 * audit line in one transaction, and raises an alarm afterwards. Reading goes from the specific to
 * the general: a matching range first, then the operator's default, then the value from the
 * configuration.
 */
#include "core/stepup/selfserve_limits.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/log.h"
#include "core/core.h"
#include "core/identity/join_checks.h"
#include "core/org/text.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/selfserve.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

// One lock name for every change, to ranges and default alike, so changes run one after another.
constexpr std::string_view kLeverLock = "self-serve-limits";
constexpr std::string_view kAlarmKind = "selfserve-limit";

// The narrowest and widest ranges, and the widest without leave.
constexpr int kV4Widest = 8, kV4WidestPlain = 16;
// A smaller number means a wider range. IPv6 also has a narrowest size, while IPv4 ranges may go
// down to a single address.
constexpr int kV6Narrowest = 64, kV6Widest = 16, kV6WidestPlain = 32;

bool whiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// One character of a text: an invalid byte reads as U+FFFD of length 1.
struct rune {
  char32_t r;
  size_t at, len;
};

// Keeps each character's byte offset and length, so a caller can test characters and still cut
// words out of the original text.
std::vector<rune> runesOf(std::string_view s) {
  std::vector<rune> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = detail::DecodeRune(s, i);
    out.push_back({r, i, n});
    i += n;
  }
  return out;
}

// Full stop, colon, slash and percent sign are left out because they occur inside addresses and
// ranges; splitting on them would break an address into harmless-looking pieces.
bool wordSeparator(char32_t c) {
  switch (c) {
    case ',':
    case ';':
    case '(':
    case ')':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '\'':
      return true;
    default:
      return whiteSpace(c);
  }
}

// A word of a note that reads as an address (zone allowed) or a range.
bool addressWord(std::string_view w) {
  if (w.empty()) return false;
  if (IPPrefix::Parse(w)) return true;
  return selfServeAddr(w).has_value();
}

// Tells two cases apart in the audit detail: no limit at all is null, while a limit without a cap
// is an object whose cap is null.
boost::json::value limitDetail(const std::optional<SelfServeLimit>& e) {
  if (!e) return nullptr;
  boost::json::value cap = nullptr;
  if (e->cap) cap = *e->cap;
  return boost::json::object{{"exempt", e->exempt}, {"cap", cap}, {"note", e->note}};
}

std::string oldNew(const std::optional<SelfServeLimit>& old,
                   const std::optional<SelfServeLimit>& nw) {
  return boost::json::serialize(
      boost::json::object{{"old", limitDetail(old)}, {"new", limitDetail(nw)}});
}

SelfServeLimit fromRow(const db::SelfServeLimitRow& r) {
  return {.prefix = r.prefix.String(),
          .exempt = r.exempt,
          .cap = r.cap,
          .note = r.note,
          .set_by = r.set_by,
          .set_at = r.set_at};
}

SelfServeLimit fromDefault(const db::SelfServeDefaultRow& r) {
  return {.cap = r.cap, .note = r.note, .set_by = r.set_by, .set_at = r.set_at};
}

// A missing row is a normal answer here and comes back as an empty optional; other database errors
// are passed on as failures.
Result<std::optional<SelfServeLimit>> readLimit(const Context& ctx, store::Tx& tx, IPPrefix p) {
  auto row = db::GetSelfServeLimit(ctx, tx, p);
  if (!row) {
    if (Is(row.error(), store::kErrNoRows)) return std::optional<SelfServeLimit>();
    return Fail(row.error());
  }
  return std::optional<SelfServeLimit>(fromRow(*row));
}

Result<std::optional<SelfServeLimit>> readDefault(const Context& ctx, store::Tx& tx) {
  auto row = db::GetSelfServeDefault(ctx, tx);
  if (!row) {
    if (Is(row.error(), store::kErrNoRows)) return std::optional<SelfServeLimit>();
    return Fail(row.error());
  }
  return std::optional<SelfServeLimit>(fromDefault(*row));
}

Status lock(const Context& ctx, store::Tx& tx) {
  KORVEL_TRY(db::XactLock(ctx, tx, std::string(kLeverLock)));
  return Ok();
}

}  // namespace

std::optional<IPAddr> selfServeAddr(std::string_view text) {
  if (size_t zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  auto a = IPAddr::Parse(text);
  if (!a) return std::nullopt;
  return a->Unmap();
}

// No configuration, zero and negative numbers all count as unset and give the built-in value.
int64_t selfServePerIPDay(const SelfServe* cfg) {
  return cfg && cfg->per_ip_per_day > 0 ? cfg->per_ip_per_day : kSelfServePerIPDefault;
}

int64_t selfServePerDay(const SelfServe* cfg) {
  return cfg && cfg->per_day > 0 ? cfg->per_day : kSelfServePerDayDefault;
}

Result<selfServeLever> selfServeRule(Core& c, const Context& ctx, IPAddr addr, int64_t fallback) {
  selfServeLever out{.cap = fallback};
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Set again inside the body, so a repeated run wouldn't start from what an earlier one left
    // behind.
    out = {.cap = fallback};
    auto range = db::SelfServeLimitFor(ctx, tx, addr);
    if (range) {
      out.exempt = range->exempt;
      // A range without a cap of its own keeps the fallback; the operator's default isn't
      // consulted once a range matches.
      if (range->cap) out.cap = *range->cap;
      return Ok();
    }
    if (!Is(range.error(), store::kErrNoRows)) return Fail(range.error());
    std::optional<SelfServeLimit> def = KORVEL_TRY(readDefault(ctx, tx));
    if (def && def->cap) out.cap = *def->cap;
    return Ok();
  }));
  return out;
}

// Returns the range in the one form that is stored, since it is later the key for reading,
// replacing and deleting a limit.
Result<IPPrefix> selfServePrefix(std::string_view text, bool wide) {
  std::string trimmed = trimSpace(text);
  auto parsed = IPPrefix::Parse(trimmed);
  if (!parsed || !parsed->valid())
    return Fail(Refusef("--prefix is a CIDR range, e.g. 192.0.2.0/24 or 2001:db8:1::/48"));
  IPPrefix p = *parsed;
  // Has to be refused before the size checks: a mapped range counts its bits out of 128, so the
  // IPv4 bounds wouldn't fit it.
  if (p.Addr().Is4In6())
    return Fail(Refusef("--prefix: write an IPv4 range as IPv4, not IPv4-mapped IPv6"));
  if (p.Masked() != p) return Fail(Refusef("--prefix: give the range masked (its host bits zero)"));
  if (p.Addr().Is4()) {
    if (p.Bits() < kV4Widest)
      return Fail(Refusef("--prefix: an IPv4 range is at most a /{}", kV4Widest));
    // With these bounds a /16 passes as it is, a /12 passes only with wide set, and a /7 was
    // already refused above whatever the flag says.
    if (p.Bits() < kV4WidestPlain && !wide)
      return Fail(Refusef("--prefix: an IPv4 range wider than a /{} needs --wide", kV4WidestPlain));
    return p;
  }
  if (p.Bits() > kV6Narrowest)
    return Fail(Refusef("--prefix: an IPv6 range is at least a /{} (sign-ups are counted per /64)",
                        kV6Narrowest));
  if (p.Bits() < kV6Widest)
    return Fail(Refusef("--prefix: an IPv6 range is at most a /{}", kV6Widest));
  if (p.Bits() < kV6WidestPlain && !wide)
    return Fail(Refusef("--prefix: an IPv6 range wider than a /{} needs --wide", kV6WidestPlain));
  return p;
}

Result<std::string> selfServeNote(std::string_view note) {
  // Normalizing comes first because it can change the number of characters, and both the limit and
  // the stored text go by the result.
  std::string text = trimSpace(NFC(note));
  std::vector<rune> rs = runesOf(text);
  if (rs.empty() || rs.size() > kSelfServeNoteMax)
    return Fail(
        Refusef("--note is required: why, 1 to {} characters, no client name and no address",
                kSelfServeNoteMax));
  auto refusedChar = [](const rune& c) {
    if (c.r == 0xFFFD) return true;  // an invalid byte, or the replacement character itself
    int8_t t = u_charType(static_cast<UChar32>(c.r));
    return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR || t == U_SURROGATE;
  };
  if (std::ranges::any_of(rs, refusedChar))
    return Fail(Refusef("--note: no control, format or private-use characters"));
  size_t word = 0;  // where the current word starts, in text
  // Runs one step past the last character, so a final word with no separator after it is tested
  // too.
  for (size_t i = 0; i <= rs.size(); ++i) {
    if (i < rs.size() && !wordSeparator(rs[i].r)) continue;
    size_t end = i < rs.size() ? rs[i].at : text.size();
    std::string_view w = std::string_view(text).substr(word, end - word);
    // Sentence punctuation can cling to an address: "192.0.2.1." is tested as 192.0.2.1.
    while (!w.empty() && (w.back() == '.' || w.back() == ':' || w.back() == '!' || w.back() == '?'))
      w.remove_suffix(1);
    if (addressWord(w))
      return Fail(Refusef("--note: no address in a note (it is in the alarm's text)"));
    // Moves on by the separator's byte length, which can be more than one, as with an ideographic
    // space.
    if (i < rs.size()) word = end + rs[i].len;
  }
  return text;
}

std::string selfServeFamily(IPPrefix p) {
  return fmt::format("an {} /{}", p.Addr().Is4() ? "IPv4" : "IPv6", p.Bits());
}

// The change callback reads the old state, writes the new one, and returns the audit detail with
// the alarm's sentence. If it fails, no audit line is written and no alarm is raised.
Status selfServeLeverTx(Core& c, const Context& ctx, std::string_view actor, std::string_view verb,
                        std::string_view subject,
                        const std::function<Result<leverChange>(store::Tx&)>& change) {
  leverChange done;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Taken before the change reads anything, so the old value and the range count it sees can't
    // be altered by another change meanwhile.
    KORVEL_TRY(lock(ctx, tx));
    done = KORVEL_TRY(change(tx));
    return writeInstanceAuditJSON(ctx, tx, actor, verb, subject, done.detail);
  }));
  // Runs only once the transaction has succeeded. A failed alarm doesn't undo the change or fail
  // the call; its sentence goes to the log as a warning.
  if (!c.Integrations->Alarm(ctx, std::nullopt, kAlarmKind, done.sentence))
    LogRecord("WARN", "core: " + done.sentence, {});
  return Ok();
}

Result<SelfServeLimit> SetSelfServeLimit(Core& c, const Context& ctx,
                                         const SelfServeLimitReq& req) {
  IPPrefix p = KORVEL_TRY(selfServePrefix(req.Prefix, req.Wide));
  // Equal flags mean both were given or neither was, so one comparison refuses both mistakes.
  if (req.Exempt == req.HasCap) return Fail(Refusef("give exactly one of --exempt and --cap"));
  int64_t daily = selfServePerDay(c.Access.SelfServe.get());
  // Zero is allowed for a range and blocks sign-up from it; the default's lower bound is 1.
  if (req.HasCap && (req.Cap < 0 || req.Cap > daily))
    return Fail(Refusef("--cap is {} to the instance's daily cap ({})", 0, daily));
  std::string note = KORVEL_TRY(selfServeNote(req.Note));
  SelfServeLimit stored{
      .prefix = p.String(), .exempt = req.Exempt, .note = note, .set_by = req.Actor};
  if (req.HasCap) stored.cap = req.Cap;
  std::string words;
  if (req.Exempt)
    words = fmt::format("exempted {} from the per-address sign-up limit", selfServeFamily(p));
  else if (req.Cap == 0)
    words = fmt::format("blocked self-serve sign-up from {} (a per-address cap of 0)",
                        selfServeFamily(p));
  else
    words = fmt::format("gave {} a per-address sign-up cap of {}", selfServeFamily(p), req.Cap);
  KORVEL_TRY(selfServeLeverTx(
      c, ctx, req.Actor, "selfserve.limit.set", p.String(),
      [&](store::Tx& tx) -> Result<leverChange> {
        std::optional<SelfServeLimit> old = KORVEL_TRY(readLimit(ctx, tx, p));
        // Replacing an existing range adds no row, so it still works when the table is full; only
        // a new range is held to the maximum.
        if (!old && KORVEL_TRY(db::CountSelfServeLimits(ctx, tx)) >= kSelfServeMaxRanges)
          return Fail(Refusef("the sign-up limits hold {} ranges, the most: clear one first",
                              kSelfServeMaxRanges));
        // The time comes from the store's answer, and is filled in before stored is used for the
        // audit detail and returned to the caller.
        stored.set_at = KORVEL_TRY(db::PutSelfServeLimit(ctx, tx,
                                                         {.prefix = p,
                                                          .exempt = stored.exempt,
                                                          .cap = stored.cap,
                                                          .note = note,
                                                          .set_by = req.Actor,
                                                          .set_at = Clock(c)}));
        return leverChange{.detail = oldNew(old, stored),
                           .sentence = fmt::format("{} {} (note: {})", req.Actor, words, note)};
      }));
  return stored;
}

Status ClearSelfServeLimit(Core& c, const Context& ctx, std::string_view prefix,
                           std::string_view actor) {
  // Passes wide as true, so a range that needed the flag to be set can be cleared without it.
  IPPrefix p = KORVEL_TRY(selfServePrefix(prefix, true));
  return selfServeLeverTx(
      c, ctx, actor, "selfserve.limit.clear", p.String(),
      [&](store::Tx& tx) -> Result<leverChange> {
        // Read before the delete, because the audit detail and the alarm both quote the limit that
        // is going away.
        std::optional<SelfServeLimit> old = KORVEL_TRY(readLimit(ctx, tx, p));
        if (!old) return Fail(Error::Wrap(kErrNotFound, "no sign-up limit for that range"));
        KORVEL_TRY(db::DeleteSelfServeLimit(ctx, tx, p));
        return leverChange{
            .detail = oldNew(old, std::nullopt),
            .sentence = fmt::format("{} cleared the sign-up limit for {} (note was: {})", actor,
                                    selfServeFamily(p), old->note)};
      });
}

Result<SelfServeLimit> SetSelfServeDefault(Core& c, const Context& ctx, int64_t cap,
                                           std::string_view note_text, std::string_view actor) {
  int64_t daily = selfServePerDay(c.Access.SelfServe.get());
  // Zero is refused here, as it would close sign-up for every address without a range of its own;
  // the message points to the setting for that.
  if (cap < 1 || cap > daily)
    return Fail(Refusef(
        "--cap is 1 to the instance's daily cap ({}); closing sign-up is self_serve: null in "
        "control.json",
        daily));
  std::string note = KORVEL_TRY(selfServeNote(note_text));
  SelfServeLimit stored{.cap = cap, .note = note, .set_by = std::string(actor)};
  KORVEL_TRY(selfServeLeverTx(
      c, ctx, actor, "selfserve.default.set", "default", [&](store::Tx& tx) -> Result<leverChange> {
        std::optional<SelfServeLimit> old = KORVEL_TRY(readDefault(ctx, tx));
        stored.set_at = KORVEL_TRY(db::PutSelfServeDefault(
            ctx, tx, {.cap = cap, .note = note, .set_by = std::string(actor), .set_at = Clock(c)}));
        return leverChange{
            .detail = oldNew(old, stored),
            .sentence = fmt::format("{} set the default per-address sign-up cap to {} (note: {})",
                                    actor, cap, note)};
      }));
  return stored;
}

Status ClearSelfServeDefault(Core& c, const Context& ctx, std::string_view actor) {
  return selfServeLeverTx(
      c, ctx, actor, "selfserve.default.clear", "default",
      [&](store::Tx& tx) -> Result<leverChange> {
        std::optional<SelfServeLimit> old = KORVEL_TRY(readDefault(ctx, tx));
        // With nothing to clear, the call ends as not found and leaves no audit line or alarm
        // behind.
        if (!old)
          return Fail(
              Error::Wrap(kErrNotFound, "no operator default is set (control.json's applies)"));
        KORVEL_TRY(db::DeleteSelfServeDefault(ctx, tx));
        return leverChange{
            .detail = oldNew(old, std::nullopt),
            .sentence = fmt::format(
                "{} cleared the default per-address sign-up cap: control.json's {} applies", actor,
                selfServePerIPDay(c.Access.SelfServe.get()))};
      });
}

Result<SelfServeLimits> ShowSelfServeLimits(Core& c, const Context& ctx) {
  const SelfServe* cfg = c.Access.SelfServe.get();
  // Starts from the configuration's values; the operator's default replaces the cap and its source
  // further down if one is stored.
  SelfServeLimits out{
      .on = cfg != nullptr,
      .per_day = selfServePerDay(cfg),
      .default_cap = selfServePerIPDay(cfg),
      .default_source = cfg && cfg->per_ip_per_day > 0 ? "control.json" : "built-in"};
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    out.default_ = KORVEL_TRY(readDefault(ctx, tx));
    // Emptied first, so that running the body again wouldn't list the ranges twice.
    out.limits.clear();
    for (const db::SelfServeLimitRow& r : KORVEL_TRY(db::ListSelfServeLimits(ctx, tx)))
      out.limits.push_back(fromRow(r));
    return Ok();
  }));
  if (out.default_ && out.default_->cap) {
    out.default_cap = *out.default_->cap;
    out.default_source = "operator";
  }
  return out;
}

}  // namespace korvel::core
