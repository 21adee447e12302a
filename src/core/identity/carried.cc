/*
 * Keeps the home org's statement that a request brings along, and what was decided from it, in one
 * record attached to the request's context. WithHomeStatement decodes and attaches it,
 * carriedStatus has it judged for a question and stores the outcome, and carriedPolicy,
 * CarriedVerdict and carriedUntil read that outcome, so they have something to tell only after
 * carriedStatus has run. Contexts derived from the first share the record, which is why its
 * changing fields sit behind a mutex. The remaining functions pass the statement to a signer and
 * turn away clients that carry none.
 */
#include "core/identity/carried.h"

#include <map>
#include <memory>
#include <variant>

#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "core/identity/homeask.h"
#include "core/org/homenotice.h"
#include "core/org/settings.h"
#include "core/org/trust.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {

namespace {

// One request's carried statement. The texts and `bad` are fixed at
// creation; mu guards the rest.
struct Carried {
  Bytes statement;
  Bytes trust;
  std::optional<Error> bad;

  Mutex mu;
  std::optional<Error> refusal GUARDED_BY(mu);
  Duration clip GUARDED_BY(mu){0};
  std::map<std::string, std::string> decided GUARDED_BY(mu);
  std::optional<OrgID> home GUARDED_BY(mu);
  std::optional<protocol::HomeApprovalPolicy> policy GUARDED_BY(mu);
  Time until GUARDED_BY(mu){};

  // The first refusal stays for the whole request: a later one doesn't replace it and a later
  // success doesn't clear it. The clip is the latest positive one. Takes mu itself, so it must not
  // be called with the lock held.
  void set(const std::optional<Error>& err, Duration d) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (err && !refusal) refusal = err;
    if (d > Duration{0}) clip = d;
  }
};

struct carriedKey {
  std::shared_ptr<Carried> c;
};

Carried* carriedOf(const Context& ctx) {
  const carriedKey* k = ctx.Value<carriedKey>();
  return k ? k->c.get() : nullptr;
}

// The org's clip: its home_approval_ttl (an unread map gives the default).
Duration homeClip(Core& c, const Context& ctx, const std::optional<OrgID>& org) {
  SettingsMap m;
  // Without an org there is no map to read.
  if (!org) return HomeApprovalTTL(m);
  Status st = c.DB->InOrg(ctx, *org, [&](store::Tx& tx) -> Status {
    m = KORVEL_TRY(Settings(ctx, tx));
    return Ok();
  });
  // Also drops a map that was read before the transaction failed, so a failure always gives the
  // default.
  if (!st) m.clear();
  return HomeApprovalTTL(m);
}

// Fresh is part of the key, so a question that wants a fresh answer isn't served one decided
// without it.
std::string questionKey(const HomeAsk& a) {
  return AskKey(a) + '\0' + (a.Fresh ? "true" : "false");
}

}  // namespace

// Carries the general refusal code beside its own, so callers testing for either one match;
// carriedRefusal goes by the specific code.
Error statementRefusal(std::string text) {
  return Error::Typed(std::move(text), std::monostate{}, {kErrRefused, kErrStatementRefused});
}

Error statementTooOld(std::string text) {
  return Error::Typed(std::move(text), std::monostate{}, {kErrRefused, kErrStatementTooOld});
}

// Never fails: a missing or undecodable part is kept as bad and only comes out once carriedStatus
// is asked. An empty statement leaves the context as it was, even if a trust text is given.
Context WithHomeStatement(const Context& ctx, std::string_view statement, std::string_view trust) {
  if (statement.empty()) return ctx;
  auto c = std::make_shared<Carried>();
  if (trust.empty()) {
    c->bad = statementRefusal("a home statement comes with its home_trust");
  } else {
    std::optional<Bytes> s = B64UrlDecode(statement);
    std::optional<Bytes> t = s ? B64UrlDecode(trust) : std::nullopt;
    if (!s || !t) {
      c->bad = statementRefusal("home_statement and home_trust are base64url");
    } else {
      c->statement = std::move(*s);
      c->trust = std::move(*t);
    }
  }
  return ctx.WithValue(carriedKey{std::move(c)});
}

bool decidesByStatement(Core& c, const Context& ctx, const NamedOrg& org,
                        const std::optional<OrgID>& home) {
  return homeSource(c, ctx) == "carried" && carriedOf(ctx) && !org.empty() && home && org != *home;
}

// Answers "none" for every failure; the reason is left in the record for CarriedVerdict.
std::string carriedStatus(Core& c, const Context& ctx, const HomeAsk& ask) {
  Carried* cr = carriedOf(ctx);
  if (!cr) return "none";
  Duration clip = homeClip(c, ctx, ask.Org);
  if (cr->bad) {
    cr->set(cr->bad, clip);
    return "none";
  }
  std::string key = questionKey(ask);
  {
    // The lock ends before the verifier is called, so two threads may ask the same question at
    // once; the later one overwrites the stored answer.
    MutexLock lock(cr->mu);
    auto it = cr->decided.find(key);
    if (it != cr->decided.end()) return it->second;
  }
  HomeAsk a = ask;
  // A request addressed to another org only lists this one's devices.
  Bytes proof = deviceProof(ctx);
  std::optional<std::string> addressed = requestOrg(c, ctx, proof, ask.Home);
  if (addressed && addressed->starts_with("org_") && !ids::TextIs(*addressed, ask.Org))
    a.Listing = true;
  Result<CarriedAnswer> got = c.Home->HomeCarried(ctx, a, cr->statement, cr->trust);
  if (!got && Is(got.error(), kErrNotBuilt)) {
    cr->set(statementRefusal("this control doesn't verify home statements"), clip);
    return "none";
  }
  if (!got) {
    // This failure is remembered, so the same question isn't verified again. The lock is taken
    // only after set has released it.
    cr->set(got.error(), clip);
    MutexLock lock(cr->mu);
    cr->decided[key] = "none";
    return "none";
  }
  cr->set(std::nullopt, clip);
  MutexLock lock(cr->mu);
  // Home and policy are those of the latest answered question, which is why carriedPolicy compares
  // the home first.
  cr->home = ask.Home;
  cr->policy = got->Policy;
  if (ask.Kind == HomeAskKind::kTech) cr->until = got->Until;
  cr->decided[key] = Text(got->Status);
  return Text(got->Status);
}

std::optional<protocol::HomeApprovalPolicy> carriedPolicy(const Context& ctx, const OrgID& home) {
  Carried* cr = carriedOf(ctx);
  if (!cr) return std::nullopt;
  MutexLock lock(cr->mu);
  if (cr->home != home) return std::nullopt;
  return cr->policy;
}

CarriedOutcome CarriedVerdict(const Context& ctx) {
  Carried* cr = carriedOf(ctx);
  if (!cr) return {};
  MutexLock lock(cr->mu);
  return {.Clip = cr->clip, .Refusal = cr->refusal};
}

bool carriedRefusal(const Error& err) {
  return Is(err, kErrStatementRefused) || Is(err, kErrStatementTooOld);
}

Status OldClientRefused(Core& c, const Context& ctx, const std::optional<OrgID>& org,
                        const std::optional<OrgID>& home) {
  // A home with no org named also counts as working elsewhere, since an empty optional differs
  // from a set one. The setting is read only when these cheap tests don't settle it.
  if (!home || home == org || carriedOf(ctx)) return Ok();
  if (HomeOldClients(c, ctx) != "refuse") return Ok();
  return Fail(statementRefusal(
      "update Korvel on this computer: work in an org other than your home org now needs a client "
      "that carries your home org's statement"));
}

CarriedForSigner carriedForSigner(Core& c, const Context& ctx, const OrgID& home) {
  Carried* cr = carriedOf(ctx);
  if (!cr || cr->bad) return {};
  CarriedForSigner out{.statement = cr->statement};
  Result<bool> here = orgHere(c, ctx, home);
  // If it can't be told whether the home is held here, the signer gets the statement with an empty
  // trust, not the request's copy.
  if (!here) return out;
  if (!*here) {
    out.trust = cr->trust;
    return out;
  }
  // A home held here is judged by its own document, never by the copy a
  // request brings along.
  Status st = c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    CurrentTrust cur = KORVEL_TRY(currentTrust(ctx, tx));
    out.trust = std::move(cur.envelope);
    return Ok();
  });
  if (!st) out.trust.clear();
  return out;
}

Time carriedUntil(const Context& ctx) {
  Carried* cr = carriedOf(ctx);
  if (!cr) return Time{};
  MutexLock lock(cr->mu);
  return cr->until;
}

std::string HomeOldClients(Core& c, const Context& ctx) {
  std::string value;
  Status st = c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    value = KORVEL_TRY(store::db::GetHomeOldClients(ctx, tx));
    return Ok();
  });
  // Unreadable: the last value read, and with none the safe answer.
  return c.oldClientsLast().Read(st ? std::optional(std::move(value)) : std::nullopt, "refuse");
}

}  // namespace korvel::core
