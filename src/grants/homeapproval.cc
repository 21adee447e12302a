// The asking side of a home org's word: kept answers, one question per
// set of identical asks, the checks of what the home signed (approvals and
// visit vouchers) and the floors of revision and epoch this org has seen.
#include "store/db/homeapproval.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/org/homenotice.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "fedtrust/fedtrust.h"
#include "grants/errors.h"
#include "grants/home_client.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"
#include "registry/state.h"
#include "settings/postures.h"
#include "settings/registry.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;
using std::chrono::seconds;

namespace {

// The ids of an ask put to another org: only one that names all four is.
Result<core::HomeAskIDs> askedIDs(const core::HomeAsk& ask) {
  std::optional<core::HomeAskIDs> at = core::IDsOf(ask);
  if (!at) return Fail(Error::Wrap(core::kErrNoHomeAnswer, "not a question for another org"));
  return std::move(*at);
}

// The policy of a kept signed answer, none when it doesn't read.
std::optional<protocol::HomeApprovalPolicy> keptPolicy(std::span<const uint8_t> envelope) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(envelope, fedtrust::kAnswerLimit);
  if (!env) return std::nullopt;
  Result<Bytes> body = env->Body();
  if (!body) return std::nullopt;
  Result<protocol::HomeApproval> a = protocol::ParseHomeApproval(AsText(*body));
  if (!a) return std::nullopt;
  return a->policy;
}

// The seen floor of (org, home) in tx: zeros before any.
Result<db::GetHomeSeenRow> seenIn(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  const OrgID& home) {
  // Only a missing row becomes zeros; other store errors go to the caller. With a zero floor the
  // "below the floor" tests refuse no revision or epoch from zero up, so a first answer passes.
  Result<db::GetHomeSeenRow> row = db::GetHomeSeen(ctx, tx, {.org_id = org, .home_org = home});
  if (!row && Is(row.error(), store::kErrNoRows)) return db::GetHomeSeenRow{};
  return row;
}

// The org's home-approval lifetime in tx: its one setting as Settings
// overlays it, without overlaying every other row on each kept answer.
Result<Duration> ttlIn(const Context& ctx, store::Tx& tx) {
  core::SettingsMap raw = KORVEL_TRY(core::RawSettings(ctx, tx));
  const settings::Setting& row = settings::Lookup("home_approval_ttl").first;
  auto it = raw.find(row.Key);
  const bool has = it != raw.end();
  // has is passed along with the text so that a setting stored as empty text stays distinct from
  // one not stored at all.
  std::optional<std::string> v = settings::Effective1(has ? std::string_view(it->second) : "", has,
                                                      settings::PostureOf(raw), row);
  // The single value goes into a map of its own because HomeApprovalTTL reads a settings map. When
  // there is no effective value the map stays empty and that function decides.
  core::SettingsMap one;
  if (v) one.emplace(row.Key, std::move(*v));
  return core::HomeApprovalTTL(one);
}

}  // namespace

// Spares parsing the same envelope on each kept answer. An entry counts only if its stored
// envelope equals the one given, so a renewed answer under the same key is parsed anew. An
// envelope that doesn't read is remembered as no policy. Parsing happens outside the lock; two
// callers may both do it and store the same result.
std::optional<protocol::HomeApprovalPolicy> HomeClient::keptPolicyOf(const std::string& key,
                                                                     const Bytes& envelope) {
  {
    MutexLock lock(kept_mu_);
    auto it = kept_policies_.find(key);
    if (it != kept_policies_.end() && it->second.first == envelope) return it->second.second;
  }
  std::optional<protocol::HomeApprovalPolicy> p = keptPolicy(envelope);
  MutexLock lock(kept_mu_);
  // Bounds the memory by dropping everything at the limit. That costs only new parses, since the
  // envelopes themselves are in the store.
  if (kept_policies_.size() >= kKeptPolicies) kept_policies_.clear();
  kept_policies_.insert_or_assign(key, std::pair(envelope, p));
  return p;
}

// One question under way, shared by the caller that asks and those that wait for it. Held by
// shared_ptr because waiters still need it after it has left flights_. out is set before done
// under the same lock, so a waiter that sees done may read out.
struct HomeClient::homeFlight {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<Result<core::HomeAnswer>> out GUARDED_BY(mu);
};

// Stands in when no verifier is set. Usable fails first, so HomeApproval stops before it reads a
// kept answer or posts a question.
Status NoHomeVerifier::Usable() const { return Fail(core::kErrSignedHomeUnavailable); }
Result<HomeBody> NoHomeVerifier::Verify(const Context&, const HomeCheck&) const {
  return Fail(core::kErrSignedHomeUnavailable);
}

HomeClient::HomeClient(Federation& fed)
    : fed_(fed), Core(fed.Core), home_signer_(std::make_shared<coreHomeSigner>(*this)) {}

// Null installs the refusing verifier rather than an empty pointer, because HomeApproval and
// askHomeOnce call verifier_ without testing it.
void HomeClient::SetVerifier(std::shared_ptr<const HomeVerifier> verifier) {
  verifier_ = verifier ? std::move(verifier) : std::make_shared<NoHomeVerifier>();
}

// Renewal threads are detached and use this object, so it must wait until the last one has counted
// itself out. Their 45-second context is what bounds the wait.
HomeClient::~HomeClient() {
  MutexLock lock(home_mu_);
  while (renewing_ != 0) renewed_.Wait(home_mu_);
}

// Answers from the store when it can and otherwise asks the home, sharing the question with
// identical asks under way. Fresh skips the store. An ask that lacks one of its ids or names one
// org on both sides is refused first.
Result<core::HomeAnswer> HomeClient::HomeApproval(const Context& ctx, const core::HomeAsk& ask) {
  const core::HomeAskIDs at = KORVEL_TRY(askedIDs(ask));
  if (at.Org == at.Home)
    return Fail(Error::Wrap(core::kErrNoHomeAnswer, "not a question for another org"));
  // Checked before the store is read, so without a usable verifier even a kept answer isn't handed
  // out.
  KORVEL_TRY(verifier_->Usable());
  if (!ask.Fresh) {
    std::optional<Kept> kept = KORVEL_TRY(cachedHome(ctx, ask));
    if (kept) {
      // The kept answer is still good and is returned without waiting; the renewal runs beside it.
      // If the full ask can't be built, only the renewal is skipped.
      if (kept->refresh)
        if (Result<core::HomeAsk> full = core::AtHome(*Core, ctx, ask)) refreshHome(ctx, *full);
      return std::move(kept->answer);
    }
  }
  core::HomeAsk full = KORVEL_TRY(core::AtHome(*Core, ctx, ask));
  return askHomeShared(ctx, full);
}

// An empty optional means "ask the home": no row, a row below the floor, or one past its time. An
// error means the store failed or the row holds a status this code doesn't know.
Result<std::optional<Kept>> HomeClient::cachedHome(const Context& ctx, const core::HomeAsk& ask) {
  const core::HomeAskIDs at = KORVEL_TRY(askedIDs(ask));
  Duration ttl{};
  db::GetHomeSeenRow seen;
  std::optional<db::HomeApproval> row;
  // Lifetime, floor and row are read in one transaction, so the row is judged by the floor read
  // along with it.
  KORVEL_TRY(Core->DB->InOrg(ctx, at.Org, [&](store::Tx& tx) -> Status {
    ttl = KORVEL_TRY(ttlIn(ctx, tx));
    seen = KORVEL_TRY(seenIn(ctx, tx, at.Org, at.Home));
    Result<db::HomeApproval> r = db::GetHomeApproval(ctx, tx,
                                                     {.org_id = at.Org,
                                                      .home_org = at.Home,
                                                      .kid = at.Kid,
                                                      .user_id = at.UserID,
                                                      .kind = Text(ask.Kind)});
    if (r) {
      row = std::move(*r);
    } else if (!Is(r.error(), store::kErrNoRows)) {
      return Fail(r.error());
    }
    return Ok();
  }));
  // Falling below either floor is enough to drop the row, however young it is. With a seen
  // revision of 7, a kept approval of revision 6 is passed over even if its lifetime has hours
  // left.
  if (!row || row->rev < seen.rev || row->epoch < seen.epoch) return std::optional<Kept>();
  const Time t = fed_.Now();
  const HomeStatus status = KORVEL_TRY(ParseEnum<HomeStatus>(row->status));
  Kept k;
  // Approvals live by the home's issue time and the org's TTL; other verdicts only for 60 seconds
  // from when they were asked, so a person approved since is soon noticed. Asked at 12:00:00, a
  // refusal serves until just before 12:01:00. A clock now behind asked_at is a miss as well.
  if (status == HomeStatus::kApproved) {
    // Until the earlier of issued-at + TTL and not_after.
    if (t >= row->iat + ttl || t >= row->not_after) return std::optional<Kept>();
    // Renewal starts at half the lifetime. With a TTL of 24 hours and an issue at 08:00, the
    // answer is served alone until 20:00, then served and renewed until 08:00 the next day, unless
    // not_after comes first.
    k.refresh = t >= row->iat + ttl / 2;
  } else if (t < row->asked_at || t >= row->asked_at + seconds(60)) {
    return std::optional<Kept>();
  }
  k.answer.Status = status;
  // Must come before the next line, which moves the envelope out of the row.
  k.answer.Policy = keptPolicyOf(core::AskKey(ask), row->envelope);
  k.answer.Envelope = std::move(row->envelope);
  k.answer.Trust = std::move(row->trust);
  k.answer.Iat = row->iat;
  k.answer.NotAfter = row->not_after;
  return std::optional<Kept>(std::move(k));
}

// Takes its own copy of the ask, since the thread outlives the caller. The outcome is ignored: a
// success reaches later callers through the row askHomeOnce writes, and after a failure the kept
// answer serves until its time is up.
void HomeClient::refreshHome(const Context& ctx, core::HomeAsk ask) {
  ask.Fresh = true;
  ask.Quick = false;
  {
    MutexLock lock(home_mu_);
    // The key is made after the flags are set, so it is the one askHomeShared will use. This test
    // only saves a thread; should another ask start in between, askHomeShared joins it.
    if (flights_.contains(core::AskKey(ask))) return;
    // Counted before the thread exists and under home_mu_, so the destructor can't see zero while
    // a renewal is about to start.
    ++renewing_;
  }
  // Not cancelled with the request that started it; the engine waits for it
  // before it goes.
  std::thread([this, c = ctx.Detached().WithTimeout(seconds(45)), ask = std::move(ask)] {
    (void)askHomeShared(c, ask);
    // The count drops and the signal goes out under the lock. The destructor needs that lock to
    // leave its wait, so renewed_ isn't destroyed while it is being notified.
    MutexLock lock(home_mu_);
    --renewing_;
    renewed_.NotifyAll();
  }).detach();
}

// The first caller for a key does the asking; later ones wait and get a copy of its outcome,
// errors included. The work runs under the first caller's context, while each waiter is bound by
// its own.
Result<core::HomeAnswer> HomeClient::askHomeShared(const Context& ctx, const core::HomeAsk& ask) {
  const std::string key = core::AskKey(ask);
  std::shared_ptr<homeFlight> f;
  bool joined = false;
  {
    MutexLock lock(home_mu_);
    // Lookup and insertion share one hold of the lock, so two callers can't both become the one
    // that asks.
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      f = it->second;
      joined = true;
    } else {
      f = std::make_shared<homeFlight>();
      flights_.emplace(key, f);
    }
  }
  if (joined) {
    MutexLock lock(f->mu);
    // Waits in slices of 20 ms so that a waiter whose own context ends leaves soon, though nothing
    // signals cv for that. Leaving doesn't disturb the question or the other waiters.
    while (!f->done) {
      if (ctx.Done()) return Fail(Error::Wrap(core::kErrNoHomeAnswer, ctx.Err().error().text()));
      f->cv.WaitFor(f->mu, std::chrono::milliseconds(20));
    }
    return *f->out;
  }
  Result<core::HomeAnswer> got = retryHome(
      ctx, [&](const Context& c) { return askHomeOnce(c, ask); }, ask);
  {
    // Taken out of the map before the result is published: an ask arriving from now on starts its
    // own question instead of picking up a finished one. Waiters already hold their pointer to the
    // flight.
    MutexLock lock(home_mu_);
    flights_.erase(key);
  }
  {
    MutexLock lock(f->mu);
    // A copy, since got is also this caller's return value.
    f->out = got;
    f->done = true;
  }
  f->cv.NotifyAll();
  return got;
}

size_t HomeClient::homeFlights() {
  MutexLock lock(home_mu_);
  return flights_.size();
}

Result<HomeClient::Floor> HomeClient::homeFloor(const Context& ctx, const OrgID& org,
                                                const std::optional<OrgID>& home) {
  Floor out;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out.settings = KORVEL_TRY(core::Settings(ctx, tx));
    // A home not of the org form has no floors here: no row is kept under its text.
    if (home) out.seen = KORVEL_TRY(seenIn(ctx, tx, org, *home));
    return Ok();
  }));
  return out;
}

// One whole try: build the question, post it, verify the answer against this org's floors, store
// it, return it. Nothing is stored unless the verifier accepted the answer.
Result<core::HomeAnswer> HomeClient::askHomeOnce(const Context& ctx, const core::HomeAsk& ask) {
  const core::HomeAskIDs at = KORVEL_TRY(askedIDs(ask));
  HomeStart start = KORVEL_TRY(startHomeTry(ctx, ask.Org, ask.Home, ask.Kid, ask.Kind));
  FedReq& q = start.req;
  q.sub = core::SubAtHome(ask);
  // The device's own request never leaves this instance.
  if (start.base.local) q.proof = ask.Proof;
  HomePosted posted = KORVEL_TRY(postHome(ctx, start.base.url, start.base.local, q));
  // Taken once the reply is in, and used both to verify it and as asked_at, so the 60 seconds of a
  // verdict other than approval don't include the time on the wire.
  const Time t = fed_.Now();
  // Read after the reply and not before the question, so a floor raised while it was under way
  // still counts. If the floor goes from 5 to 6 meanwhile, an answer of revision 5 is refused
  // below.
  Floor floor = KORVEL_TRY(homeFloor(ctx, at.Org, at.Home));
  HomeCheck check = homeCheck(start, posted, floor, q.sub, t);
  check.Fresh = ask.Fresh;
  Result<HomeBody> body = verifier_->Verify(ctx, check);
  if (!body)
    return Fail(
        Error::Wrapped("the home's answer doesn't verify: " + body.error().text(), body.error()));
  // Holds whatever verifier is installed. An equal revision passes, as the home may sign several
  // answers at the same one.
  if (body->Rev < floor.seen.rev) return Fail(kErrAnswerBeforeRevoke);
  // The floor is raised in the same transaction that keeps the answer, with the revision and epoch
  // the verifier read, so later reads judge older rows by it.
  KORVEL_TRY(Core->DB->InOrg(ctx, at.Org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::RaiseHomeSeen(
        ctx, tx, {.org_id = at.Org, .home_org = at.Home, .rev = body->Rev, .epoch = body->Epoch}));
    int64_t n = KORVEL_TRY(db::UpsertHomeApproval(ctx, tx,
                                                  {.org_id = at.Org,
                                                   .home_org = at.Home,
                                                   .kid = at.Kid,
                                                   .user_id = at.UserID,
                                                   .kind = Text(ask.Kind),
                                                   .status = Text(body->Status),
                                                   .envelope = posted.resp.signed_,
                                                   .trust = posted.resp.trust,
                                                   .rev = body->Rev,
                                                   .epoch = body->Epoch,
                                                   .iat = body->Iat,
                                                   .not_after = body->NotAfter,
                                                   .asked_at = t}));
    // No row written means the store didn't take this answer. The try then fails, so the caller
    // isn't handed an answer that differs from the kept one.
    if (n == 0) return Fail(kErrAnswerOlder);
    return Ok();
  }));
  // The signed bytes are moved out only here, after the store has used them.
  return core::HomeAnswer{.Status = body->Status,
                          .Envelope = std::move(posted.resp.signed_),
                          .Trust = std::move(posted.resp.trust),
                          .Request = ToBytes(posted.envelope),
                          .Iat = body->Iat,
                          .NotAfter = body->NotAfter,
                          .Policy = body->Policy};
}

// Finds the key asked about, has the shared verifier check the home's answer for it, and turns the
// result into a HomeBody. A verified verdict other than approval is a success here, with its
// status set. NotAfter is the verifier's Until, not a field taken from the signed body.
Result<HomeBody> HomeClient::VerifyHomeShared(const Context& ctx, const HomeCheck& c) {
  protocol::PublicKey key;
  if (c.Key) {
    // Without this test the answer would be checked against a key other than the one the question
    // named.
    if (c.Key->Kid() != c.Kid) return Fail("the key in hand isn't the key asked about");
    key = *c.Key;
  } else {
    // Read outside an org's scope, because the lookup goes by the kid alone.
    Status read = Core->DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      db::GetIdentityKeyRow k = KORVEL_TRY(db::GetIdentityKey(ctx, tx, NamedKey(c.Kid)));
      key = protocol::PublicKey{.Alg = k.alg, .Raw = k.pub};
      return Ok();
    });
    if (!read)
      return Fail(Error::Wrapped("the key asked about isn't known here: " + read.error().text(),
                                 read.error()));
  }
  fedtrust::ApprovalAsk a{.Aud = c.Aud,
                          .Home = c.Home,
                          .Sub = c.Sub,
                          .Key = std::move(key),
                          .Kind = c.Kind,
                          .Req = c.Req,
                          .TTL = c.TTL,
                          .SeenEpoch = c.SeenEpoch,
                          .RevFloor = c.RevFloor,
                          .Fresh = c.Fresh,
                          .Idp = c.Idp,
                          .Now = c.Now};
  Result<fedtrust::Answer> got =
      fedtrust::VerifyHomeApproval(c.Org, AsText(c.Envelope), AsText(c.Trust), a);
  // Filled in two ways: from a plain success, or from the answer that the not-approved error
  // carries. Treating that error as a failure would lose a signed "revoked", which must be kept
  // and returned like an approval.
  std::optional<fedtrust::Answer> ans;
  if (got) {
    ans = std::move(*got);
  } else if (Is(got.error(), fedtrust::kErrNotApproved)) {
    // The home's verdict on the device: it stands as the answer's status.
    if (const fedtrust::Answer* p = As<fedtrust::Answer>(got.error())) ans = *p;
  } else {
    return Fail(got.error());
  }
  // Reached empty when a not-approved error carried no answer; there is then no status to report.
  if (!ans) return Fail("the shared verifier gave no answer");
  // The verified answer's status is one of the home's words.
  return HomeBody{.Status = KORVEL_TRY(ParseEnum<HomeStatus>(ans->Body.status)),
                  .Rev = ans->Body.rev,
                  .Epoch = ans->Trust.epoch,
                  .Iat = FromUnixMilli(ans->Body.iat),
                  .NotAfter = ans->Until,
                  .By = ans->Body.by,
                  .KeyKind = ans->Body.key_kind,
                  .Policy = ans->Body.policy};
}

Result<db::GetHomeSeenRow> HomeClient::homeSeen(const Context& ctx, const OrgID& org,
                                                const OrgID& home) {
  db::GetHomeSeenRow seen;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    seen = KORVEL_TRY(seenIn(ctx, tx, org, home));
    return Ok();
  }));
  return seen;
}

// Checks a voucher against the home's registry entry and trust document and the epoch this org has
// seen. It only reads; no floor is raised.
Result<protocol::HomeVisitVoucher> HomeClient::HomeVoucher(const Context& ctx, const NamedOrg& org,
                                                           const NamedOrg& home,
                                                           std::span<const uint8_t> voucher,
                                                           std::span<const uint8_t> trust,
                                                           const core::VoucherAsk& ask) {
  RegOrg reg = KORVEL_TRY(fed_.registryOrg(ctx, home));
  Bytes doc(trust.begin(), trust.end());
  // A text not of an org's form is no org held here.
  const std::optional<OrgID>& held = home.ID();
  // A trust document from the caller wins. Only when it is empty and the home is held on this
  // instance is the current one read here; otherwise the empty document goes on to the verifier.
  if (doc.empty() && held && KORVEL_TRY(core::orgHere(*Core, ctx, *held))) {
    Result<Bytes> own = fed_.currentTrust(ctx, *held);
    if (!own)
      return Fail(
          Error::Wrapped("the home's trust doc can't be read: " + own.error().text(), own.error()));
    doc = std::move(*own);
  }
  // The floor is read in the store, which refuses an org text not of its
  // form; no floor is kept under a home's.
  const OrgID visited = KORVEL_TRY(core::storeOrg(org.Text()));
  db::GetHomeSeenRow seen;
  // For a home whose text isn't of an org's form seen keeps its zeros, so SeenEpoch below is 0.
  if (held) seen = KORVEL_TRY(homeSeen(ctx, visited, *held));
  fedtrust::VoucherAsk a{.Org = ask.Org,
                         .Home = ask.Home,
                         .Idp = ask.Idp,
                         .Kid = ask.Kid,
                         .Passkey = ask.Passkey,
                         .Nonce = ask.Nonce,
                         .SeenEpoch = seen.epoch};
  fedtrust::Voucher v = KORVEL_TRY(
      fedtrust::VerifyHomeVisitVoucher(reg.org, AsText(voucher), AsText(doc), a, fed_.Now()));
  return std::move(v.Body);
}

// Works from kept answers alone and never asks the home. Rows are tried in the order listed, and
// the first that is still valid and has a policy wins: if the first has expired and the second has
// none, the third decides.
Result<protocol::HomeApprovalPolicy> HomeClient::HomePolicy(const Context& ctx, const OrgID& org,
                                                            const OrgID& home) {
  std::vector<db::HomeApproval> newest;
  // The list is copied out and this transaction ended before the loop, where cachedHome opens one
  // of its own for each row.
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    newest = KORVEL_TRY(db::ListNewestHomeApprovals(ctx, tx, {.org_id = org, .home_org = home}));
    return Ok();
  }));
  for (const db::HomeApproval& r : newest) {
    // The row's texts, each of its form as stored.
    std::optional<Kept> kept = KORVEL_TRY(
        cachedHome(ctx, {.Org = KORVEL_TRY(ids::Known<OrgID>("org id", r.org_id)),
                         .Home = KORVEL_TRY(ids::Known<OrgID>("org id", r.home_org)),
                         .Kid = KORVEL_TRY(ids::Known<KeyID>("kid", r.kid)),
                         .UserID = KORVEL_TRY(ids::Known<PersonID>("person id", r.user_id)),
                         .Kind = KORVEL_TRY(ParseHomeAskKind(r.kind))}));
    // The refresh mark is ignored here, so reading the policy starts no renewal.
    if (kept && kept->answer.Policy) return std::move(*kept->answer.Policy);
  }
  return Fail(
      Error::Wrap(core::kErrNoHomeAnswer, fmt::format("no answer from {} kept here", home)));
}

// Tells whether a question to this home could work, without sending one. The registry entry and a
// URL are needed for any home; the trust document is checked only for a home held here.
Status HomeClient::HomeAskable(const Context& ctx, const OrgID& org) {
  RegOrg reg = KORVEL_TRY(fed_.registryOrg(ctx, org));
  // Called only for its error; the URL itself isn't needed.
  KORVEL_TRY(homeURL(*reg.org));
  // For a home elsewhere the check ends here with success.
  if (!KORVEL_TRY(core::orgHere(*Core, ctx, org))) return Ok();
  Result<Bytes> trust = fed_.currentTrust(ctx, org);
  if (!trust)
    return Fail(
        Error::Wrapped("its trust doc can't be read: " + trust.error().text(), trust.error()));
  Result<protocol::TrustDoc> doc = fedtrust::AnchoredTrust(*reg.org, org, AsText(*trust));
  if (!doc)
    return Fail(Error::Wrapped("its trust doc doesn't anchor: " + doc.error().text(), doc.error()));
  const Time t = fed_.Now();
  // One controller key valid at t is enough. A document that lists only expired keys, or none,
  // falls through to the failure below.
  for (const protocol::TrustKey& k : doc->controller.keys)
    if (doc->ControllerKey(k.kid, t)) return Ok();
  return Fail("its trust doc names no controller key valid now");
}

}  // namespace korvel::grants
