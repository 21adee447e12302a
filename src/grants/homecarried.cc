// Carried home statements at the asking org (checked for the key in use,
// floors raised, an approved key's first work acknowledged by its home) and
// the home's side of a first-use note, under its hourly budget.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/org/homenotice.h"
#include "core/org/orgs.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "fedtrust/fedtrust.h"
#include "grants/home_client.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/home_statement.h"
#include "signer/home/sign_home_approval.h"
#include "store/db/homeapproval.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

// Both caps hold over a sliding hour. The first counts the notes of one key from one asking org,
// the second all notes of that org, so an org that names a new key in each note still stops at a
// thousand.
constexpr size_t kNotesPerKey = 10;
constexpr size_t kNotesPerOrg = 1000;

// The NUL keeps the two parts apart: ("ab", "c") and ("a", "bc") would otherwise give the same
// text. It also keeps a pair's list apart from the org's own list, which sits in the same map
// under the bare org.
std::string pairKey(std::string_view from, std::string_view kid) {
  std::string k(from);
  (k += '\0') += kid;
  return k;
}

// A signed answer of the home's own signer, read with the 4 MiB limit.
Result<protocol::HomeApproval> signedHomeApproval(std::span<const uint8_t> signed_) {
  protocol::Envelope env = KORVEL_TRY(protocol::ParseEnvelope(signed_, kFedAnswerLimit));
  Bytes body = KORVEL_TRY(env.Body());
  return protocol::ParseHomeApproval(AsText(body));
}

// The cause goes to the log only through here. Callers then answer with their own fixed text, so
// the person never sees the underlying error.
void logAck(std::string_view msg, const core::HomeAskIDs& at, const Error& err) {
  LogRecord("INFO", msg,
            {{"org", at.Org.Text()},
             {"home", at.Home.Text()},
             {"kid", at.Kid.Text()},
             {"err", err.text()}});
}

}  // namespace

struct HomeClient::firstUseLockEntry {
  // Held across the note's exchange with the home: it guards no memory.
  Mutex mu;
  // Counts the holder and those still waiting, so zero means nobody has a use for the entry.
  int users = 0;  // guarded by the owner's first_use_mu_
};

// Holds the first-use lock of one key for its scope; the last user to leave
// removes the lock from the map, so idle keys keep nothing.
class firstUseHold {
 public:
  // Joins the key's entry under the map's mutex, then waits for the entry's own mutex with the
  // map's released. Counting before waiting keeps the entry in the map; otherwise a leaving holder
  // could erase it and a later caller would make a second lock for the same key. Waiting with the
  // map's mutex held would deadlock, since the holder needs it to leave.
  firstUseHold(HomeClient& e, std::string key) : e_(e), key_(std::move(key)) {
    {
      MutexLock lock(e_.first_use_mu_);
      auto [it, made] = e_.first_use_locks_.try_emplace(key_);
      // try_emplace leaves a null pointer for a new key, so the entry is made only then; an
      // existing one is shared.
      if (made) it->second = std::make_shared<HomeClient::firstUseLockEntry>();
      entry_ = it->second;
      ++entry_->users;
    }
    held_ = std::unique_lock<Mutex>(entry_->mu);
  }
  ~firstUseHold() {
    // Unlocked first, so a waiter can go on while this one takes the map's mutex. The mutex itself
    // outlives the erase because entry_ still owns it.
    held_.unlock();
    MutexLock lock(e_.first_use_mu_);
    if (--entry_->users == 0) e_.first_use_locks_.erase(key_);
  }
  firstUseHold(const firstUseHold&) = delete;
  firstUseHold& operator=(const firstUseHold&) = delete;

 private:
  HomeClient& e_;
  std::string key_;
  std::shared_ptr<HomeClient::firstUseLockEntry> entry_;
  std::unique_lock<Mutex> held_;
};

size_t HomeClient::firstUseLocks() {
  MutexLock lock(first_use_mu_);
  return first_use_locks_.size();
}

// Call with mu_ held. Drops the times that are an hour old or more, then compares what is left
// with the cap. Ten notes at t0 still fill a key's list at t0 + 1h - 1ms, and are gone at t0 + 1h
// exactly.
bool HomeClient::firstUseState::room(const std::string& key, size_t cap, Time t) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return true;
  std::erase_if(it->second, [&](Time at) { return t - at >= hours(1); });
  if (it->second.empty()) {
    hits_.erase(it);
    return true;
  }
  return it->second.size() < cap;
}

// Counts a note for the key and for its org, or refuses it and counts nothing. With nine notes in
// the hour the tenth is taken; with ten the next is refused, while another key of the same org
// still has room.
bool HomeClient::firstUseState::allow(std::string_view from, std::string_view kid, Time t) {
  MutexLock lock(mu_);
  const std::string pair = pairKey(from, kid), org(from);
  // Both lists are checked before either is added to, so a note refused by the org's cap doesn't
  // use up the key's.
  if (!room(pair, kNotesPerKey, t) || !room(org, kNotesPerOrg, t)) return false;
  // A note is counted: lists whose newest time is an hour old go now, so
  // keys that are never used again don't stay for the process's life.
  std::erase_if(
      hits_, [&](const auto& kv) { return kv.second.empty() || t - kv.second.back() >= hours(1); });
  // Both lists get the same time value, which is what refund later searches for.
  hits_[pair].push_back(t);
  hits_[org].push_back(t);
  return true;
}

// Takes back one counted note from both lists. The time must be the very value given to allow; a
// time that was never counted changes nothing.
void HomeClient::firstUseState::refund(std::string_view from, std::string_view kid, Time t) {
  MutexLock lock(mu_);
  for (const std::string& key : {pairKey(from, kid), std::string(from)}) {
    auto it = hits_.find(key);
    if (it == hits_.end()) continue;
    std::vector<Time>& v = it->second;
    // The search runs from the newest end, and next(at).base() turns the reverse iterator into a
    // forward one on the same element. In [5, 7, 7, 9] with t = 7 it finds index 2; at.base()
    // alone would point at index 3 and erase the 9.
    if (auto at = std::find(v.rbegin(), v.rend(), t); at != v.rend()) v.erase(std::next(at).base());
    if (v.empty()) hits_.erase(it);
  }
}

// A pair and its org are separate keys, so a single counted note gives 2.
size_t HomeClient::firstUseState::keys() {
  MutexLock lock(mu_);
  return hits_.size();
}

// Answers the key's status from a statement the device carried. The checks run from the ask
// itself, through the home's registry entry and the key's row here, to the statement. Only a
// statement that verifies, or one whose sole failing is that the key isn't approved, raises the
// floors and yields a status.
Result<core::CarriedAnswer> HomeClient::HomeCarried(const Context& ctx, const core::HomeAsk& ask,
                                                    std::span<const uint8_t> statement,
                                                    std::span<const uint8_t> trust) {
  const std::optional<core::HomeAskIDs> at = core::IDsOf(ask);
  // IDsOf gives nothing for an ask it can't turn into ids, such as one without a user id.
  if (!at || at->Org == at->Home)
    return Fail(core::statementRefusal(
        "a home statement is carried only for work outside the person's home"));
  Result<RegOrg> reg = fed_.registryOrg(ctx, at->Home);
  if (!reg)
    return Fail(core::statementRefusal(
        fmt::format("the home org can't be verified here: {}", reg.error().text())));
  protocol::PublicKey key;
  // The key to check against comes from the asking org's own row, not from the statement, so a
  // statement can't introduce a key.
  Status known = Core->DB->InOrg(ctx, at->Org, [&](store::Tx& tx) -> Status {
    db::GetIdentityKeyRow k = KORVEL_TRY(db::GetIdentityKey(ctx, tx, at->Kid));
    key = protocol::PublicKey{.Alg = k.alg, .Raw = k.pub};
    return Ok();
  });
  if (!known) return Fail(core::statementRefusal("this key isn't known here"));
  Floor floor = KORVEL_TRY(homeFloor(ctx, at->Org, at->Home));
  Bytes doc(trust.begin(), trust.end());
  // A home held here is checked against its own current document, never a
  // carried copy.
  if (KORVEL_TRY(core::orgHere(*Core, ctx, at->Home)))
    doc = KORVEL_TRY(fed_.currentTrust(ctx, at->Home));
  // The limits are this org's own: its approval lifetime and the epoch and revision it last saw
  // from the home. Fresh counts for tech keys only, so a statement 130 s old is too old for a
  // fresh tech ask but still taken for an admin ask with Fresh set.
  fedtrust::StatementAsk check{.Home = at->Home.Text(),
                               .Sub = core::SubAtHome(ask),
                               .Key = std::move(key),
                               .Kind = Text(ask.Kind),
                               .TTL = core::HomeApprovalTTL(floor.settings),
                               .SeenEpoch = floor.seen.epoch,
                               .RevFloor = floor.seen.rev,
                               .Fresh = ask.Fresh && ask.Kind == HomeAskKind::kTech,
                               .Now = fed_.Now()};
  Result<fedtrust::Statement> got =
      fedtrust::VerifyHomeStatement(reg->org, AsText(statement), AsText(doc), check);
  std::optional<fedtrust::Statement> st;
  bool not_approved = false;
  if (got) {
    st = std::move(*got);
  } else if (Is(got.error(), fedtrust::kErrLapsed) || Is(got.error(), fedtrust::kErrNotFresh)) {
    // Kept apart from the other refusals: the caller can tell by the error's kind that a newer
    // statement may help.
    return Fail(core::statementTooOld(
        "the home statement is older than this org's clip: fetch a new one from your home org"));
  } else if (Is(got.error(), fedtrust::kErrNotApproved)) {
    // This error can carry the statement it was raised for. With it the answer still goes on to
    // raise the floors and report the status; without it st stays empty and the refusal below
    // applies.
    if (const fedtrust::Statement* p = As<fedtrust::Statement>(got.error())) st = *p;
    not_approved = true;
  }
  if (!st) {
    logAck("grants: a carried home statement doesn't verify", *at, got.error());
    return Fail(core::statementRefusal(
        "the home statement doesn't verify: fetch a new one from your home org"));
  }
  // Done in its own transaction before any first-use note, so the floors stay raised even when the
  // acknowledgement fails.
  KORVEL_TRY(Core->DB->InOrg(ctx, at->Org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::RaiseHomeSeen(
        ctx, tx,
        {.org_id = at->Org, .home_org = at->Home, .rev = st->Body.rev, .epoch = st->Trust.epoch}));
    return Ok();
  }));
  // The verified key's status is one of the home's words.
  HomeStatus status = KORVEL_TRY(ParseEnum<HomeStatus>(st->Key.status));
  // For a key that isn't approved, the three final states are answered as one: blocked and retired
  // become revoked. A pending key stays pending.
  if (not_approved && (status == HomeStatus::kBlocked || status == HomeStatus::kRetired ||
                       status == HomeStatus::kRevoked))
    status = HomeStatus::kRevoked;
  // A listing only shows the status, so it sends no note. For real work a missing acknowledgement
  // fails the whole answer, though the statement itself verified.
  if (status == HomeStatus::kApproved && !ask.Listing)
    KORVEL_TRY(firstUseAck(ctx, *reg, statement, ask, *at));
  return core::CarriedAnswer{.Status = status, .Until = st->Until, .Policy = st->Body.policy};
}

// Returns Ok only when the home's acknowledgement is on record, either from before or from the
// exchange made here. Nothing is recorded on a failure, so the next attempt sends a new note.
Status HomeClient::firstUseAck(const Context& ctx, const RegOrg& home,
                               std::span<const uint8_t> statement, const core::HomeAsk& ask,
                               const core::HomeAskIDs& at) {
  // Each look uses its own short transaction, so none is open while this waits for the lock or the
  // home.
  auto noted = [&]() -> Result<bool> {
    bool has = false;
    KORVEL_TRY(Core->DB->InOrg(ctx, at.Org, [&](store::Tx& tx) -> Status {
      has = KORVEL_TRY(db::HasHomeFirstUse(ctx, tx,
                                           {.org_id = at.Org,
                                            .home_org = at.Home,
                                            .kid = at.Kid,
                                            .user_id = at.UserID,
                                            .kind = Text(ask.Kind)}));
      return Ok();
    }));
    return has;
  };
  // The usual case after the first work: answered from the record, without a lock or a request to
  // the home.
  if (KORVEL_TRY(noted())) return Ok();
  // Coarser than the record, which also names the home and the user. Sharing a lock only makes one
  // caller wait; the second look at the full record decides whether a note is still needed.
  std::string lock_key(at.Org);
  (((lock_key += '\0') += at.Kid) += '\0') += Text(ask.Kind);
  // Held until this function returns, past the write of the record, so a waiter's second look
  // finds it.
  firstUseHold hold(*this, std::move(lock_key));
  // Another first use may have been acknowledged while this one waited.
  if (KORVEL_TRY(noted())) return Ok();

  Bytes proof = core::deviceProof(ctx);
  Result<protocol::Envelope> env = protocol::ParseEnvelope(proof, kDocLimit);
  Result<Bytes> request = env ? env->Body() : Result<Bytes>(Fail(env.error()));
  if (!request)
    return Fail(
        core::statementRefusal("a first-use note names the device's request: none in hand"));

  // For failures to get an answer at all, including the home's refusal when its budget is spent.
  // This is a plain refusal that invites another try, not a refusal of the statement, so the
  // device isn't told to fetch a new one.
  auto unacked = [&](const Error& err) {
    logAck("grants: no first-use acknowledgement", at, err);
    return Fail(core::Refusef(
        "your home org hasn't acknowledged this key's first work here yet: try again shortly"));
  };
  Result<HomeBase> base = homeURL(*home.org);
  if (!base) return unacked(base.error());
  Result<Bytes> trust = fed_.currentTrust(ctx, at.Org);
  if (!trust) return unacked(trust.error());
  // The ten seconds cover everything from the post to the final write, not each step, and bound
  // how long others wait on the lock.
  const Context c = ctx.WithTimeout(seconds(10));
  FedReq note{.pv = 1,
              .op = "home-first-use",
              .from = at.Org.Text(),
              .to = at.Home.Text(),
              .ts = UnixMilli(fed_.Now()),
              .nonce = newNonce(),
              .trust = std::move(*trust),
              .key = at.Kid.Text(),
              .sub = core::SubAtHome(ask),
              .kind = Text(ask.Kind),
              .req_hash = protocol::BodyHash(*request),
              .statement = B64UrlEncode(statement)};
  Result<HomePosted> posted = postHome(c, base->url, base->local, note);
  if (!posted) return unacked(posted.error());
  // Read after the answer came, and used both to judge its age and as the recorded acknowledgement
  // time.
  const Time t = fed_.Now();
  // Read after the exchange, so a floor raised in the meantime is respected.
  Result<Floor> floor = homeFloor(c, at.Org, at.Home);
  if (!floor) return unacked(floor.error());
  KORVEL_TRY(verifier_->Usable());
  // Req is the hash of the body that was posted, which ties the answer to this note: an
  // acknowledgement of an earlier note for the same key has another hash.
  Result<HomeBody> body =
      verifier_->Verify(c, HomeCheck{.Home = at.Home.Text(),
                                     .Aud = at.Org.Text(),
                                     .Sub = note.sub,
                                     .Kid = at.Kid.Text(),
                                     .Kind = Text(ask.Kind),
                                     .Req = protocol::BodyHash(posted->body),
                                     .Envelope = posted->resp.signed_,
                                     .Trust = posted->resp.trust,
                                     .Org = home.org,
                                     .State = home.state,
                                     .Now = t,
                                     .TTL = core::HomeApprovalTTL(floor->settings),
                                     .SeenEpoch = floor->seen.epoch,
                                     .RevFloor = floor->seen.rev,
                                     .Fresh = true});
  if (!body) {
    logAck("grants: a first-use acknowledgement doesn't verify", at, body.error());
    return Fail(core::statementRefusal(
        "your home org's acknowledgement doesn't verify: fetch a new statement and try again"));
  }
  // The home's present word wins over the statement. A key revoked after its statement was signed
  // passes the statement's check and is refused here.
  if (body->Status != HomeStatus::kApproved)
    return Fail(core::statementRefusal(fmt::format(
        "your home org says this key isn't approved for work here ({})", body->Status)));
  // The raised floors and the first-use record are written in one transaction.
  return Core->DB->InOrg(c, at.Org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::RaiseHomeSeen(
        c, tx, {.org_id = at.Org, .home_org = at.Home, .rev = body->Rev, .epoch = body->Epoch}));
    return db::NoteHomeFirstUse(c, tx,
                                {.org_id = at.Org,
                                 .home_org = at.Home,
                                 .kid = at.Kid,
                                 .user_id = at.UserID,
                                 .kind = Text(ask.Kind),
                                 .ack_rev = body->Rev,
                                 .acked_at = t});
  });
}

// The home's side: checks the note's form, takes it from the budget, has the signer judge and
// sign, then records the approval before answering. A malformed note gets 400 before it is
// counted.
HomeClient::HomeReply HomeClient::answerHomeFirstUse(const Context& ctx, const OrgID& org,
                                                     std::string_view body) {
  auto refuse = [](int status, std::string text) {
    return HomeReply{.status = status, .error = std::move(text)};
  };
  Result<FedReq> req = fed_.VerifyFed(ctx, org, body);
  if (std::optional<HomeReply> bad = fedRefusal(req)) return std::move(*bad);
  const FedReq& q = *req;
  if (q.op != "home-first-use") return refuse(400, "op");
  if (q.from == org.Text()) return refuse(400, "an org doesn't note itself");
  if (q.key.empty() || q.sub.empty() || !ParseHomeAskKind(q.kind) || q.req_hash.empty() ||
      q.statement.empty())
    return refuse(400,
                  "a first-use note names key, sub, kind (admin or tech), the request's hash and "
                  "the statement the device presented");
  if (q.id || !q.proof.empty() || !q.home_proof.empty() || !q.assertion.text.empty() ||
      !q.doc.empty())
    return refuse(400, "a first-use note carries no proof, visit or doc");
  // Asked before the budget, so notes that this signer could never answer use none of it.
  if (!home_signer_->Signs(ctx))
    return refuse(501, "this controller's signer doesn't sign home approvals yet");
  // Kept for the refund, which must name the same time value; reading the clock again there would
  // find no match.
  const Time t = fed_.Now();
  if (!first_use_.allow(q.from, q.key, t))
    return refuse(429, "too many first-use notes from this org");
  Result<protocol::Envelope> env = protocol::ParseEnvelope(body, kDocLimit);
  Result<Bytes> raw = env ? env->Body() : Result<Bytes>(Fail(env.error()));
  if (!raw) return refuse(400, "bad body");
  // Hashes the body inside the envelope, not the envelope's text. The asking org compares this
  // with the hash of the body it posted.
  const std::string hash = protocol::BodyHash(*raw);
  // A note the signer refuses stays counted: only failures after signing
  // give the count back.
  Result<Bytes> signed_ = signHome(ctx, signer::SignHomeApprovalReq{.home = std::string(org),
                                                                    .aud = q.from,
                                                                    .kid = NamedKey(q.key),
                                                                    .sub = q.sub,
                                                                    .kind = q.kind,
                                                                    .req = hash,
                                                                    .note = ToBytes(body)});
  if (!signed_) return refuse(403, "the home's signer gave no answer");
  // For failures on the home's own side after signing: the asking org gets its note back, so
  // retries don't eat up its hour.
  auto refunded = [&](std::string text) {
    first_use_.refund(q.from, q.key, t);
    return refuse(500, std::move(text));
  };
  Result<protocol::HomeApproval> a = signedHomeApproval(*signed_);
  // The signed answer must name this very note in each of these fields. An answer with a different
  // request hash, for instance, ends as a 500 with the count given back.
  if (!a || a->aud != q.from || a->key.kid != q.key || a->sub != q.sub || a->kind != q.kind ||
      a->req != hash)
    return refunded("the home's signer answered for another note");
  Result<Bytes> trust = fed_.currentTrust(ctx, org);
  if (!trust) return refunded("reading the trust doc");
  // Change notices for a key go to the orgs recorded here, so the write comes before the reply: if
  // it fails, the signed answer is withheld and no org holds an approval the home has no record
  // of.
  Status recorded = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::NoteHomeApprovalIssued(ctx, tx,
                                      {.org_id = org,
                                       .kid = a->key.kid,
                                       .user_id = q.sub,
                                       .aud = q.from,
                                       .kind = q.kind,
                                       .last_asked = fed_.Now()});
  });
  if (!recorded) return refunded("recording the note");
  return HomeReply{.status = 200, .signed_ = std::move(*signed_), .trust = std::move(*trust)};
}

}  // namespace korvel::grants
