// Where a home org's controller is reached and how a question to it is
// tried again: per-try time-outs, back-off, the final alarm and the
// wrapping of the last failure.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/retry.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/org/orgs.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"
#include "grants/errors.h"
#include "grants/home_client.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "registry/state.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {

namespace {

using std::chrono::seconds;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<HomeClient::HomeBase> HomeClient::homeURL(const registry::OrgState& org) const {
  if (!org.controller || org.controller->urls.empty())
    return Fail(core::Refusef("org {} has no controller in the registry", org.id));
  std::string url = trimSlashes(org.controller->urls.front());
  if (!fed_.LocalURL.empty() && Core)
    for (const std::string& own : Core->URLs)
      if (trimSlashes(own) == url)
        return HomeBase{.url = trimSlashes(fed_.LocalURL), .local = true};
  return HomeBase{.url = std::move(url), .local = false};
}

// Callers can test the returned error for the sentinels only, because the try's own error is
// carried as text. The exception is kErrSignedHomeUnavailable, which comes back as it is.
Result<core::HomeAnswer> HomeClient::retryHome(const Context& ctx, const HomeTry& attempt,
                                               const core::HomeAsk& ask) {
  const int tries = ask.Quick ? 1 : 3;
  // The limit is per try: three tries that each run to it take 8 + 2 + 8 + 4 + 8 = 30 s, a quick
  // ask 5 s.
  const Duration limit = ask.Quick ? seconds(5) : seconds(8);
  // 2 s before the second try, 4 s before the third.
  Retry retry(ctx, {.first = seconds(2)}, tries, home_after_);
  std::optional<Error> last;
  for (;;) {
    // Empty only before the first try, which therefore starts without a wait; the break below is
    // reached only with a failure stored, so *last holds a value after the loop.
    if (last) {
      Result<bool> waited = retry.Next();
      // The caller's context ended during the wait, which says nothing about the home, so no alarm
      // is raised.
      if (!waited) return Fail(Error::Wrap(core::kErrNoHomeAnswer, waited.error().text()));
      if (!*waited) break;
    }
    Result<core::HomeAnswer> got = attempt(ctx.WithTimeout(limit));
    if (got) return got;
    const Error& err = got.error();
    if (Is(err, core::kErrSignedHomeUnavailable)) return Fail(err);
    if (Is(err, kErrHomeVerdict)) {
      homeAskFailed(ctx, err, ask);
      return Fail(Error::Wrap(core::kErrNoHomeAnswer, err.text()));
    }
    if (Is(err, core::kErrRefused)) {
      homeAskFailed(ctx, err, ask);
      return Fail(Error::Wrap(core::kErrHomeUnaskable, err.text()));
    }
    last = err;
  }
  homeAskFailed(ctx, *last, ask);
  return Fail(Error::Wrap(core::kErrNoHomeAnswer, last->text()));
}

// Limits the log line and the alarm together to one an hour per asking org and home. After an
// alarm at 0 min, a failure at 59 min is silent and doesn't extend the hour; one at 60 min alarms
// again.
void HomeClient::homeAskFailed(const Context& ctx, const Error& err, const core::HomeAsk& ask) {
  const Time t = fed_.Now();
  // The NUL between the ids keeps pairs apart whose joined texts would be the same, such as "ab" +
  // "c" and "a" + "bc".
  const std::string key = fmt::format("{}{}{}", ask.Org, '\0', ask.Home);
  {
    MutexLock lock(home_mu_);
    auto it = alarmed_.find(key);
    if (it != alarmed_.end() && t - it->second < std::chrono::hours(1)) return;
    // Counting a new alarm sweeps the pairs whose last one is an hour old.
    std::erase_if(alarmed_, [&](const auto& e) { return t - e.second >= std::chrono::hours(1); });
    // Recorded under the lock before the alarm is sent, so a concurrent failure of the same pair
    // stays silent.
    alarmed_[key] = t;
  }
  std::string text = fmt::format(
      "home org {} gave no verified answer about its people's devices ({}): their kept approvals "
      "count until they end, then they are refused here",
      ask.Home, err.text());
  // The lock is released by now, so slow logging or alarming doesn't block other failures.
  LogRecord("WARN", "grants: " + text, {LogAttr("org", ask.Org)});
  if (Core) Core->Integrations->Alarm(ctx, ask.Org, "home-approval-ask-failed", text);
}

Result<HomeClient::HomePosted> HomeClient::postHome(const Context& ctx, std::string_view base,
                                                    bool local, const FedReq& req) {
  // These exact bytes are sealed and kept, since homeCheck later hashes them to tie the answer to
  // this question.
  HomePosted out{.body = ToBytes(json::Marshal(req))};
  protocol::Envelope env = KORVEL_TRY(core::CtlSigner(*Core).Seal(ctx, "fed-req", out.body));
  out.envelope = env.Marshal();
  net::ClientRequest post{.method = "POST",
                          .path = fmt::format("{}/v1/fed/{}/{}", base, req.to, req.op),
                          .body = out.envelope,
                          .read_at_most = kFedAnswerLimit};
  net::Response got = KORVEL_TRY(fed_.client().Do(ctx, post));
  // An unreadable body isn't an error of its own: it leaves an empty answer, and the status
  // decides below. A 200 with HTML ends as a missing signed answer.
  if (!json::Unmarshal(got.body, &out.resp)) out.resp = HomeResp{};
  // Only a 501 from this instance's own listener means that; a remote 501 is reported like other
  // unexpected statuses.
  if (got.status == 501 && local) return Fail(core::kErrSignedHomeUnavailable);
  if (got.status == 200) {
    // Tests presence only; nothing is verified here.
    if (!out.resp.signed_.empty() && !out.resp.trust.empty()) return out;
    return Fail(
        Error::Wrap(kErrHomeReplied,
                    "the home's controller answered without a signed answer and its trust doc"));
  }
  return Fail(Error::Wrap(kErrHomeReplied,
                          fmt::format("the home's controller answered HTTP {}", got.status)));
}

// Gathers what one try needs before anything is sent, stopping at the first lookup that fails.
// Time and nonce are made anew on each call.
Result<HomeClient::HomeStart> HomeClient::startHomeTry(const Context& ctx, const NamedOrg& org,
                                                       const NamedOrg& home,
                                                       const std::optional<KeyID>& kid,
                                                       HomeAskKind kind) {
  RegOrg reg = KORVEL_TRY(fed_.registryOrg(ctx, home));
  HomeBase base = KORVEL_TRY(homeURL(*reg.org));
  OrgID from = KORVEL_TRY(core::storeOrg(org.Text()));
  Bytes trust = KORVEL_TRY(fed_.currentTrust(ctx, from));
  return HomeStart{.reg = std::move(reg),
                   .base = std::move(base),
                   .req = FedReq{.pv = 1,
                                 .op = "home-approval",
                                 .from = org.Text(),
                                 .to = home.Text(),
                                 .ts = UnixMilli(fed_.Now()),
                                 .nonce = newNonce(),
                                 .trust = std::move(trust),
                                 .key = std::string(ids::OrEmpty(kid)),
                                 .kind = Text(kind)}};
}

// What the answer must match comes from the question as sent and from the floor; the reply
// supplies only the envelope and trust document.
HomeCheck HomeClient::homeCheck(const HomeStart& start, const HomePosted& posted,
                                const Floor& floor, std::string_view sub, Time t) const {
  return HomeCheck{.Home = start.req.to,
                   .Aud = start.req.from,
                   .Sub = std::string(sub),
                   .Kid = start.req.key,
                   .Kind = start.req.kind,
                   .Req = protocol::BodyHash(posted.body),
                   .Envelope = posted.resp.signed_,
                   .Trust = posted.resp.trust,
                   .Org = start.reg.org,
                   .State = start.reg.state,
                   .Now = t,
                   .TTL = core::HomeApprovalTTL(floor.settings),
                   .SeenEpoch = floor.seen.epoch,
                   .RevFloor = floor.seen.rev};
}

// Can include pairs older than an hour, as they stay until another alarm is counted.
size_t HomeClient::alarmedPairs() {
  MutexLock lock(home_mu_);
  return alarmed_.size();
}

}  // namespace korvel::grants
