/*
 * Decides which evidence settles an outside device's status, and reports when the home's rows and
 * its signed word differ. homeStatus first resolves the ask, then tries a carried statement, the
 * signed path for a visiting account, and last the configured source. The signed branches end in
 * outsideLocal, which may put this org's local approval in place of a missing answer. Comparisons
 * only raise alarms and never change the verdict; their state sits in the Core's homeShadows.
 */
#include "core/identity/homestatus.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/home_status.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/mutex.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/outsidelocal.h"
#include "core/org/homenotice.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"

namespace korvel::core {

namespace {

constexpr auto kShadowTimeout = std::chrono::seconds(45);

// Words such as "pending" and "expired" fold into "none", so a pending row against a signed "none"
// is no difference.
std::string normalised(std::string_view word) {
  if (word == "approved") return "approved";
  if (word == "revoked" || word == "blocked" || word == "retired") return "revoked";
  return "none";
}

// Reports, at most once an hour per difference, that the home's rows here
// and its signed word disagree about a device.
void compareHome(Core& c, const Context& ctx, std::string_view local, std::string_view signed_word,
                 const std::optional<Error>& err, const HomeAsk& ask) {
  if (err && Is(*err, kErrSignedHomeUnavailable)) return;
  std::string l = normalised(local), s = normalised(signed_word);
  if (l == s) return;
  std::string detail = err ? "no verified answer: " + err->text()
                           : "the home's signed answer is " + std::string(signed_word);
  // The key holds the normalised words, so "blocked" turning into "retired" stays the same
  // difference, while a move from "revoked" to "none" is reported at once.
  std::string key = fmt::format("{}{}{}{}{}", AskKey(ask), '\0', l, '\0', s);
  if (!c.homeShadows().Report(key, Clock(c))) return;
  std::string msg = fmt::format(
      "home approval sources differ for {} device {} of person {} (home org {}) in this org: the "
      "home org's rows say {}, the signed path says {} ({}); {} decides",
      ask.Kind, ask.Kid, ask.UserID, ask.Home, l, s, detail, homeSource(c, ctx));
  LogRecord("WARN", "core: " + msg, {LogAttr("org", ask.Org)});
  c.Integrations->Alarm(ctx, ask.Org, "home-approval-compare", msg);
}

// Asks the home's signed path beside the rows' verdict and compares, in the
// background unless HomeShadowSync; one ask per device runs at a time.
void shadowHome(Core& c, const Context& ctx, const std::string& local, HomeAsk ask) {
  if (!c.Home->Signed()) return;
  if (ask.Proof.empty()) ask.Proof = proofFor(c, ctx, ask);
  if (ask.Proof.empty()) return;
  if (c.HomeShadowSync) {
    SignedHomeVerdict v = signedHomeAnswer(c, ctx, ask);
    compareHome(c, ctx, local, Text(v.Status), v.Err, ask);
    return;
  }
  std::string key = AskKey(ask);
  // Begin claims the device's key until End; a second request arriving meanwhile returns here
  // without asking.
  if (!c.homeShadows().Begin(key)) return;
  // The control role's Core lives as long as the process.
  std::thread([&c, bg = ctx.Detached().WithTimeout(kShadowTimeout), local, ask, key] {
    SignedHomeVerdict v = signedHomeAnswer(c, bg, ask);
    compareHome(c, bg, local, Text(v.Status), v.Err, ask);
    // The key is freed only after the comparison; without this call the device would never be
    // shadowed again.
    c.homeShadows().End(key);
  }).detach();
}

struct answerSinkKey {
  std::shared_ptr<AnswerSink> sink;
};

}  // namespace

Context WithAnswerSink(const Context& ctx, std::shared_ptr<AnswerSink> sink) {
  return ctx.WithValue(answerSinkKey{std::move(sink)});
}

SignedHomeVerdict signedHomeAnswer(Core& c, const Context& ctx, HomeAsk ask) {
  const ports::SignedHomes* homes = c.Home->Signed();
  if (!homes) return {.Err = kErrSignedHomeUnavailable};
  if (ask.Proof.empty()) ask.Proof = proofFor(c, ctx, ask);
  Result<HomeAnswer> got = homes->HomeApproval(ctx, ask);
  if (!got) return {.Err = got.error()};
  // The sink gets the answer as the hook gave it, before blocked and retired are folded into
  // revoked. A failed ask returns earlier and leaves the sink untouched.
  if (const answerSinkKey* k = ctx.Value<answerSinkKey>(); k && k->sink) {
    MutexLock lock(k->sink->mu);
    k->sink->answer = *got;
  }
  HomeStatus status = got->Status;
  if (status == HomeStatus::kBlocked || status == HomeStatus::kRetired)
    status = HomeStatus::kRevoked;
  return {.Status = status, .Iat = got->Iat};
}

std::string homeStatus(Core& c, const Context& ctx, const std::function<std::string()>& local,
                       HomeAsk ask) {
  Result<HomeAsk> at = AtHome(c, ctx, ask);
  if (!at) return outsideLocal(c, ctx, HomeStatus::kNone, Time{}, ask, at.error());
  ask = std::move(*at);
  if (decidesByStatement(c, ctx, ask.Org, ask.Home)) {
    std::string v = carriedStatus(c, ctx, ask);
    // A non-empty HomeSub marks a visiting account, whose verdict is returned without calling
    // local() or comparing.
    if (!ask.HomeSub.empty()) return v;
    compareHome(c, ctx, local(), v, CarriedVerdict(ctx).Refusal, ask);
    return v;
  }
  if (!ask.HomeSub.empty()) {
    SignedHomeVerdict s = signedHomeAnswer(c, ctx, ask);
    return outsideLocal(c, ctx, s.Status, s.Iat, ask, s.Err);
  }
  std::string source = homeSource(c, ctx);
  if (source == "signed") {
    SignedHomeVerdict s = signedHomeAnswer(c, ctx, ask);
    // The comparison comes before outsideLocal, so that it sees the home's own word and not a
    // local approval standing in for it.
    compareHome(c, ctx, local(), Text(s.Status), s.Err, ask);
    return outsideLocal(c, ctx, s.Status, s.Iat, ask, s.Err);
  }
  // Source "carried" without a deciding statement also ends here, on the rows' word and with no
  // shadow ask.
  std::string l = local();
  if (source == "db") shadowHome(c, ctx, l, ask);
  return l;
}

// True under "signed" even when the home gives no answer: it tells whose word counts, not what
// that word is.
bool homeHeard(Core& c, const Context& ctx, const NamedOrg& org, const std::optional<OrgID>& home) {
  return homeSource(c, ctx) == "signed" || decidesByStatement(c, ctx, org, home);
}

}  // namespace korvel::core
