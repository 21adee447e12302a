/*
 * Answers one org's question about a device key of a person at another org, and signs the answer
 * with the controller key. SignHomeApproval checks the question's shape, homeProof and homeNote
 * check whatever evidence came along, and writeHomeApproval reads the facts, seals the envelope
 * and writes the audit row. A failed evidence check ends the call before those facts are read. The
 * evidence must be verified before writeHomeApproval runs, because that function looks just at
 * whether proof and note are non-empty. One reading of the clock serves the time checks and the
 * answer's iat.
 */
#include "signer/home/sign_home_approval.h"

#include <cstdlib>

#include "base/gotext.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "fedtrust/fedtrust.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/strict_json.h"
#include "signer/allocator/fold.h"
#include "signer/home/home_helpers.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"
#include "store/db/access.h"
#include "store/db/instance.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The allowed distance from the signer's clock in either direction, bounds included: a ts 120'000
// ms off passes and one 120'001 ms off is refused. noteStatement also uses it as the lead a
// statement's iat may have.
constexpr int64_t kWindowMs = 120'000;
constexpr int64_t kAnswerMs = 3'600'000;

// The body of a first-use note.
struct HomeNote {
  int64_t pv = 0;
  std::string op;
  std::string from;
  std::string to;
  int64_t ts = 0;
  Bytes trust;
  std::string key;
  std::string sub;
  std::string kind;
  std::string req_hash;
  std::string nonce;
  std::string statement;
};
// The member names are the JSON keys of the signed note body, so renaming a member changes which
// notes can be read.
BOOST_DESCRIBE_STRUCT(HomeNote, (),
                      (pv, op, from, to, ts, trust, key, sub, kind, req_hash, nonce, statement))

struct ApprovalDetail {
  std::string aud;
  std::string sub;
  HomeAskKind kind{};
  std::string status;
  int64_t rev = 0;
  std::string req;
  bool proof = false;
  bool note = false;
  int64_t iat = 0;
  bool gone = false;
  std::string first;
  std::string home_proof_nonce;
  // These two are set for a first visit and left out of other rows. proof, note and gone aren't
  // listed, so they are written even when false.
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"first", "home_proof_nonce"};
};
BOOST_DESCRIBE_STRUCT(ApprovalDetail, (),
                      (aud, sub, kind, status, rev, req, proof, note, iat, gone, first,
                       home_proof_nonce))

struct RefusedDetail {
  std::string error;
  std::string aud;
  std::string kind;
  bool visit = false;
  // With visit false the key is left out, so the row of an ordinary refusal holds error, aud and
  // kind.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"visit"};
};
BOOST_DESCRIBE_STRUCT(RefusedDetail, (), (error, aud, kind, visit))

bool within(int64_t ts_ms, Time now) { return std::llabs(ts_ms - UnixMilli(now)) <= kWindowMs; }

// Whether the org exists on this instance.
Result<bool> orgHere(const Service& s, const Context& ctx, std::string_view org) {
  // Stays false for two kinds of miss: InOrg reporting kErrNoOrg, and the org's row missing inside
  // the transaction. Other errors go to the caller, so a failing database isn't taken for an
  // absent org. The status isn't read, so a deleted org whose row remains still counts as here.
  bool here = false;
  Status st = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Org> o = db::SignerGetOrg(ctx, tx, tx.Org());
    if (!o && Is(o.error(), store::kErrNoRows)) return Ok();
    if (!o) return Fail(o.error());
    here = true;
    return Ok();
  });
  if (!st && Is(st.error(), store::kErrNoOrg)) return false;
  if (!st) return Fail(st.error());
  return here;
}

// Whether name is the org's current handle (an org id never is one).
bool handleOf(const Service& s, const Context& ctx, std::string_view org, std::string_view name) {
  // Names in id form are turned away without a read; homeProof has already compared the name with
  // q.aud itself.
  if (name.empty() || name.starts_with("org_")) return false;
  bool current = false;
  Status st = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::SignerGetOrg(ctx, tx, tx.Org()));
    current = o.handle == name && !o.handle_released_at;
    return Ok();
  });
  // A failed read gives false too, so homeProof then refuses with its mismatch text instead of
  // passing the database error on.
  return st && current;
}

// The device's request to the asking org, as evidence.
Status homeProof(const Service& s, const Context& ctx, Time now, const SignHomeApprovalReq& q) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(q.proof, protocol::kRequestLimit);
  if (!env || env->p != "dev-req")
    return Fail(homeRefuse("the proof isn't a device request envelope"));
  // Makes the key looked up below by q.kid the one the envelope claims as its signer.
  if (env->kid != q.kid.Text()) return Fail(homeRefuse("the proof is signed by another key"));
  if (!KORVEL_TRY(orgHere(s, ctx, q.aud)))
    return Fail(homeRefuse(
        "{} isn't an org of this instance: a device's request to it is no proof here", q.aud));
  // The public key comes from the home's database and not from the envelope. Its status isn't
  // looked at here: writeHomeApproval leaves the answer at none for a key that isn't active.
  db::GetIdentityKeyRow key;
  Status read = s.DB->InOrg(ctx, q.home, [&](store::Tx& tx) -> Status {
    key = KORVEL_TRY(db::GetIdentityKey(ctx, tx, q.kid));
    return Ok();
  });
  if (!read && Is(read.error(), store::kErrNoRows))
    return Fail(homeRefuse("the proof's key isn't registered here"));
  if (!read && Is(read.error(), store::kErrNoOrg))
    return Fail(homeRefuse("{} isn't an org of this instance", q.home));
  if (!read) return read;
  Result<Bytes> body =
      env->VerifyAs("dev-req", protocol::PublicKey{.Alg = key.alg, .Raw = key.pub});
  if (!body) return Fail(homeRefuse("the proof's signature doesn't verify"));
  protocol::ReqCommon rc;
  if (Status d = protocol::DecodeStrict(*body, protocol::kRequestLimit, &rc); !d)
    return Fail(homeRefuse("the proof's body: {}", d.error().text()));
  // The body may name the asking org by id or by its current handle. A handle the org has released
  // no longer matches.
  if (rc.org != q.aud && !handleOf(s, ctx, q.aud, rc.org))
    return Fail(homeRefuse("the proof is a request to {}, not to {}", rc.org, q.aud));
  if (!within(rc.ts, now)) return Fail(homeRefuse("the proof is outside the time window"));
  return Ok();
}

// The first-use note's envelope and body.
struct ParsedNote {
  protocol::Envelope env;
  HomeNote note;
};

Result<ParsedNote> parseNote(const SignHomeApprovalReq& q) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(q.note, protocol::kRequestLimit);
  if (!env) return Fail(homeRefuse("the note isn't an envelope"));
  // Body is read here without a signature check. noteChecks compares no field of it with the
  // question until VerifySigned has accepted the same note.
  Result<Bytes> body = env->Body();
  if (!body) return Fail(homeRefuse("the note: {}", body.error().text()));
  ParsedNote p{.env = std::move(*env)};
  if (Status d = protocol::DecodeStrict(*body, protocol::kRequestLimit, &p.note); !d)
    return Fail(homeRefuse("the note's body: {}", d.error().text()));
  return p;
}

// The device's home statement the note carries: this home's own, about
// this person's key for this kind, and current.
Status noteStatement(const Service& s, const Context& ctx, std::string_view statement, Time now,
                     const SignHomeApprovalReq& q) {
  if (statement.empty())
    return Fail(homeRefuse("the note carries no home statement from the device"));
  std::optional<Bytes> raw = B64UrlDecode(statement);
  if (!raw) return Fail(homeRefuse("the note's statement isn't base64url"));
  Result<protocol::Envelope> env = protocol::ParseEnvelope(*raw, protocol::kRequestLimit);
  if (!env) return Fail(homeRefuse("the note's statement: {}", env.error().text()));
  // The verifying key is this instance's own controller key, so a statement sealed under another
  // key fails even when its contents match the question.
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  Result<Bytes> body =
      env->VerifyAs("home-statement", protocol::PublicKey{.Alg = "ed25519", .Raw = pub});
  if (!body)
    return Fail(homeRefuse(
        "the note's statement isn't this home's (its controller key under home-statement)"));
  Result<protocol::HomeStatement> st = protocol::ParseHomeStatement(AsText(*body));
  if (!st) return Fail(homeRefuse("the note's statement: {}", st.error().text()));
  const protocol::HomeStatementKey* k = st->Key(q.kid.Text());
  // The null test on k has to stand before the search through its kinds.
  bool about = st->home == q.home && st->sub == q.sub && k &&
               std::find(k->kinds.begin(), k->kinds.end(), q.kind) != k->kinds.end();
  if (!about)
    return Fail(homeRefuse("the note's statement isn't about this person's key for this kind"));
  int64_t n = UnixMilli(now);
  // not_after is exclusive: with not_after 1'000'000 the statement holds at 999'999 and is out of
  // date at 1'000'000. An iat ahead of the clock is accepted up to kWindowMs, so at n = 1'000'000
  // the latest one is 1'120'000.
  if (n >= st->not_after || st->iat > n + kWindowMs)
    return Fail(homeRefuse("the note's statement is out of date"));
  return Ok();
}

// The asking org's registry state. The signer's registry fold is not in
// this build yet, so a note can't be judged here.
Status homeNote(const Service& s, const Context& ctx, Time now, const SignHomeApprovalReq& q) {
  // The parsed value is dropped and noteChecks parses again. This first pass gives a malformed
  // note its own message before the registry is read, even on a signer without a registry root.
  KORVEL_TRY(parseNote(q));
  auto state = registryOrg(s, ctx, NamedOrg(q.aud));
  if (!state && Is(state.error(), kErrNoRegistryRoot))
    return Fail(
        homeRefuse("this signer holds no registry root, so it can't verify a client org's note"));
  if (!state) return Fail(state.error());
  // An org the registry does not hold has no state, which the verifier refuses.
  return noteChecks(s, ctx, now, q, *state ? &**state : nullptr);
}

}  // namespace

Status noteChecks(const Service& s, const Context& ctx, Time now, const SignHomeApprovalReq& q,
                  const registry::OrgState* aud_state) {
  ParsedNote p = KORVEL_TRY(parseNote(q));
  const HomeNote& n = p.note;
  // The signature is settled first, so the comparisons below work on fields that q.aud's
  // controller signed.
  Result<fedtrust::Signed> v =
      fedtrust::VerifySigned(aud_state, q.aud, "fed-req", AsText(q.note), 0, AsText(n.trust), now);
  if (!v)
    return Fail(
        homeRefuse("the note isn't signed by {}'s controller: {}", q.aud, v.error().text()));
  if (n.pv != 1 || n.op != "home-first-use")
    return Fail(homeRefuse("the note isn't a first-use note"));
  if (n.from != q.aud) return Fail(homeRefuse("the note is from another org than the one asking"));
  if (n.to != q.home) return Fail(homeRefuse("the note is for another home"));
  if (n.key != q.kid.Text()) return Fail(homeRefuse("the note names another key"));
  if (n.sub != q.sub || n.kind != q.kind)
    return Fail(homeRefuse("the note names another person or kind"));
  std::optional<Bytes> rh = B64UrlDecode(n.req_hash);
  if (!rh || rh->size() != 32) return Fail(homeRefuse("the note names no device request's hash"));
  if (!within(n.ts, now)) return Fail(homeRefuse("the note is outside the time window"));
  // Ties the question to this very note: req must be the hash of the body that was just verified,
  // so a note sent with an empty or unrelated req is refused.
  if (q.req != protocol::BodyHash(v->Body))
    return Fail(
        homeRefuse("the question isn't the note's own (its req isn't the note body's hash)"));
  return noteStatement(s, ctx, n.statement, now, q);
}

Result<EnvelopeResp> writeHomeApproval(const Service& s, const Context& ctx,
                                       const SignHomeApprovalReq& q, HomeAskKind kind,
                                       const std::optional<homeVisit>& visit, Time now,
                                       std::string_view request_id, const HomeRefusal& refuse) {
  // Starts as a complete answer with status none and a key known by its kid alone. The reads below
  // add to it, so each early Ok() from the transaction leaves an answer that can still be sealed.
  protocol::HomeApproval a{.pv = 1,
                           .home = q.home,
                           .aud = q.aud,
                           .req = q.req,
                           .sub = q.sub,
                           .key = {.kid = q.kid.Text()},
                           .kind = Text(kind),
                           .status = Text(HomeStatus::kNone)};
  if (visit) {
    a.idp = visit->idp;
    a.first = "passkey";
  }
  bool present = false;
  bool answered = false;
  Status read = s.DB->InOrg(ctx, q.home, [&](store::Tx& tx) -> Status {
    Result<db::Org> org = db::SignerGetOrg(ctx, tx, tx.Org());
    if (!org && Is(org.error(), store::kErrNoRows)) return Ok();
    if (!org) return Fail(org.error());
    present = true;
    // Read ahead of the early returns because gone depends on it in both. The lookup covers org,
    // key, person, asker and kind, so an earlier "admin" answer doesn't count for "tech".
    answered = KORVEL_TRY(db::SignerHomeApprovalIssued(ctx, tx,
                                                       {.org_id = tx.Org(),
                                                        .kid = q.kid.Text(),
                                                        .user_id = q.sub,
                                                        .aud = q.aud,
                                                        .kind = Text(kind)}));
    Result<int64_t> rev = db::SignerHomeRev(ctx, tx, tx.Org());
    if (!rev && !Is(rev.error(), store::kErrNoRows)) return Fail(rev.error());
    a.rev = rev.value_or(0);
    bool active_key = false;
    Result<db::GetIdentityKeyRow> key = db::GetIdentityKey(ctx, tx, q.kid);
    if (!key && !Is(key.error(), store::kErrNoRows)) return Fail(key.error());
    // An unregistered key keeps just its kid in the answer. A registered but inactive one is
    // described in full, yet active_key stays false and the status stays none.
    if (key) {
      a.key = {.kid = key->kid, .alg = key->alg, .pub = B64UrlEncode(key->pub)};
      a.key_kind = key->kind.value_or("");
      active_key = key->status == IdentityKeyStatus::kActive;
    }
    // A home that isn't active answers none and sends no policy. gone needs both a deleted home
    // and an earlier answer; another inactive status leaves it false.
    if (org->status != OrgStatus::kActive) {
      a.gone = answered && org->status == OrgStatus::kDeleted;
      return Ok();
    }
    // The person's live home is now another one or none, so approval rows left behind here must
    // not count. An asker who was answered before learns this through gone.
    if (KORVEL_TRY(liveHome(s, ctx, q.sub)) != q.home) {
      a.gone = answered;
      return Ok();
    }
    a.policy = KORVEL_TRY(homePolicy(ctx, tx, KORVEL_TRY(textOrg(q.home))));
    if (active_key) {
      HomeStanding st = KORVEL_TRY(homeStanding(
          ctx, tx, {.home = KORVEL_TRY(textOrg(q.home)), .kid = q.kid, .sub = q.sub, .kind = kind},
          now));
      a.status = Text(st.status);
      a.by = st.by;
    }
    return Ok();
  });
  // kErrNoOrg is let through so that the present test below turns it into a refusal; other read
  // errors return without a refused row.
  if (!read && !Is(read.error(), store::kErrNoOrg)) return Fail(read.error());
  if (!present) return Fail(refuse(homeRefuse("{} isn't an org of this instance", q.home)));
  // A proof or note counts only together with a req. With a proof, an empty req and no earlier
  // answer or visit, the question is refused.
  bool evidence = visit || ((!q.proof.empty() || !q.note.empty()) && !q.req.empty()) || answered;
  if (!evidence)
    return Fail(refuse(homeRefuse(
        "no request from the device came with the question, and {} hasn't been answered about "
        "this device before",
        q.aud)));
  a.iat = UnixMilli(now);
  a.not_after = a.iat + kAnswerMs;
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  backendSigner signer(s, ctx, std::nullopt, ref, pub);
  Result<protocol::Envelope> env = protocol::SealHomeApproval(signer, a);
  if (!env) return Fail(refuse(homeRefuse("{}", env.error().text())));
  ApprovalDetail d{.aud = q.aud,
                   .sub = q.sub,
                   .kind = kind,
                   .status = a.status,
                   .rev = a.rev,
                   .req = q.req,
                   .proof = !q.proof.empty(),
                   .note = !q.note.empty(),
                   .iat = a.iat,
                   .gone = a.gone};
  if (visit) {
    d.first = a.first;
    d.home_proof_nonce = visit->nonce;
  }
  // The row is written before the envelope is handed out: if the audit fails, the sealed answer is
  // dropped and the caller gets the error.
  KORVEL_TRY(s.audit(ctx, KORVEL_TRY(textOrg(q.home)), "SignHomeApproval", ref, "home-approval",
                     q.kid.Text(), request_id, json::RawJson{json::Marshal(d)}));
  return EnvelopeResp{.envelope = ToBytes(env->Marshal())};
}

// Writes the refused row of an answer (a failure to write it is ignored)
// and gives back the refusal.
Error homeApprovalRefused(const Service& s, const Context& ctx, const SignHomeApprovalReq& q,
                          std::string_view request_id, bool visit, Error err) {
  RefusedDetail d{.error = err.text(), .aud = q.aud, .kind = q.kind, .visit = visit};
  // A home that doesn't parse as an org id gets no row, and the caller still receives err
  // unchanged.
  if (Result<OrgID> home = textOrg(q.home))
    (void)s.audit(ctx, *home, "SignHomeApproval.refused", "", "home-approval", q.kid.Text(),
                  request_id, json::RawJson{json::Marshal(d)});
  return err;
}

Result<EnvelopeResp> SignHomeApproval(Service& s, const Context& ctx,
                                      const SignHomeApprovalReq& req) {
  KORVEL_TRY(s.ready());
  std::string rid = requestID(req.request_id);
  // Refusals of the shape and of the kind return directly, without refuse, so they leave no audit
  // row.
  if (req.home.empty() || req.aud.empty() || req.sub.empty() || req.kid.empty() ||
      req.home == req.aud)
    return Fail(
        homeRefuse("a home approval names the home org, another org, the person and the key"));
  Result<HomeAskKind> kind = ParseHomeAskKind(req.kind);
  if (!kind) return Fail(homeRefuse("kind {}", Quote(req.kind)));
  Time now = s.now();
  // Captures by reference, so it must not outlive this call.
  auto refuse = [&](Error e) { return homeApprovalRefused(s, ctx, req, rid, false, std::move(e)); };
  // A proof that fails ends the call even if the same question was answered before. When proof and
  // note both come, both must pass.
  if (!req.proof.empty())
    if (Status st = homeProof(s, ctx, now, req); !st) return Fail(refuse(st.error()));
  if (!req.note.empty())
    if (Status st = homeNote(s, ctx, now, req); !st) return Fail(refuse(st.error()));
  return writeHomeApproval(s, ctx, req, *kind, std::nullopt, now, rid, refuse);
}

}  // namespace korvel::signer
