/*
 * Finds out what a person's home org says about their key and reduces it to one HomeWord. homeWord
 * picks the path: a carried statement goes straight to verification, while a signed answer counts
 * only once ownQuestion has proved that this instance asked for it. Both paths first read the
 * home's registry state and the person's subject there, and both yield an Answer, so the caller
 * handles one shape. A home that says no comes back as a value; material that doesn't verify comes
 * back as a refusal.
 */
#include "signer/mint/visitor.h"

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "signer/allocator/fold.h"
#include "signer/instance_keys.h"
#include "signer/mint/refuse.h"
#include "store/db/registry.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The body of this instance's question to a home org.
struct HomeQuestion {
  int64_t pv = 0;
  std::string op;
  std::string from;
  std::string to;
  std::string key;
  std::string sub;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(HomeQuestion, (), (pv, op, from, to, key, sub, kind))

constexpr Duration kHomeTTL = std::chrono::hours(1);

// The home's registry state; a missing root is the caller's refusal.
Result<std::optional<registry::OrgState>> homeState(const Service& s, const Context& ctx,
                                                    std::string_view home, std::string_view what) {
  // Just the missing root is reworded as a refusal; other read failures pass through unchanged.
  // Success may still hold no state, which the verifiers then get as a null pointer.
  auto st = registryOrg(s, ctx, NamedOrg(home));
  if (!st && Is(st.error(), kErrNoRegistryRoot))
    return Fail(
        techRefuse("this signer holds no registry root, so it can't verify a home org's {}", what));
  return st;
}

// The answer a carried statement stands for.
fedtrust::Answer statementAnswer(const fedtrust::Statement& st, const OrgID& org,
                                 std::string_view kind) {
  const protocol::HomeStatement& b = st.Body;
  fedtrust::Answer a{.Trust = st.Trust, .Until = st.Until};
  a.Body.pv = b.pv;
  a.Body.home = b.home;
  a.Body.sub = b.sub;
  a.Body.rev = b.rev;
  a.Body.iat = b.iat;
  a.Body.not_after = b.not_after;
  a.Body.policy = b.policy;
  // The audience and kind come from this mint, not from the statement; the key fields below come
  // from the statement's entry for the key.
  a.Body.aud = org;
  a.Body.kind = std::string(kind);
  a.Body.key = {.kid = st.Key.kid, .alg = st.Key.alg, .pub = st.Key.pub};
  a.Body.key_kind = st.Key.key_kind;
  // Kept for refused statements too, so the caller can still tell a "revoked" key from one that is
  // merely not approved.
  a.Body.status = st.Key.status;
  a.Body.by = st.Key.by;
  return a;
}

}  // namespace

Result<std::optional<std::string>> userHomeSub(const Context& ctx, store::Tx& tx,
                                               std::string_view user) {
  db::SignerUserHomeSubRow row = KORVEL_TRY(db::SignerUserHomeSub(ctx, tx, std::string(user)));
  // Tested before the home subject is handed out, so a removed person gets a refusal even when the
  // row still has a subject.
  if (row.removed_at) return Fail(techRefuse("this person was removed here"));
  return row.home_sub;
}

Result<std::string> subAtHome(const Service& s, const Context& ctx, std::string_view user) {
  std::optional<std::string> sub;
  // KORVEL_TRY inside the lambda leaves only the lambda; the outer one passes the failure on to
  // the caller. That is why sub is declared outside.
  KORVEL_TRY(s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    sub = KORVEL_TRY(userHomeSub(ctx, tx, user));
    return Ok();
  }));
  if (sub) return *sub;
  return std::string(user);
}

Result<std::string> ownQuestion(const Service& s, const Context& ctx, std::string_view question,
                                const OrgID& org, std::string_view home, std::string_view kid,
                                std::string_view sub, std::string_view kind) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(question, protocol::kRequestLimit);
  if (!env || env->p != "fed-req")
    return Fail(techRefuse(
        "the home org's answer came without this instance's own question (a fed-req envelope)"));
  auto controller = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  // The signature is checked before the body is decoded, so the fields compared below are ones
  // this instance's controller key signed.
  Result<Bytes> body = env->Verify({.Alg = "ed25519", .Raw = controller.second});
  if (!body)
    return Fail(
        techRefuse("the question to the home org isn't signed by this instance's controller key"));
  HomeQuestion q;
  if (Status st = protocol::DecodeStrict(*body, protocol::kRequestLimit, &q); !st)
    return Fail(techRefuse("the question to the home org: {}", st.error().text()));
  // Every field must match this mint. A question asked with kind "tech" is refused when the mint
  // needs "admin", even if org, person and key are the same.
  if (q.pv != 1 || q.op != "home-approval" || q.from != org.Text() || q.to != home ||
      q.key != kid || q.sub != sub || q.kind != kind)
    return Fail(techRefuse(
        "the question to the home org isn't this instance's question about this key, person and "
        "kind"));
  // Hashes the verified bytes as they were signed, not a re-encoding of q, which could differ in
  // layout and so in hash.
  return protocol::BodyHash(*body);
}

Result<HomeWord> carriedHome(const Service& s, const Context& ctx, const OrgID& org,
                             std::string_view home, const HomeMaterial& m) {
  auto state = KORVEL_TRY(homeState(s, ctx, home, "statement"));
  // The home knows the person by its own subject, so the local user id is used only when no home
  // subject is stored.
  std::string sub = KORVEL_TRY(subAtHome(s, ctx, m.person));
  Result<fedtrust::Statement> st =
      fedtrust::VerifyHomeStatement(state ? &*state : nullptr, AsText(m.statement), AsText(m.trust),
                                    {.Home = std::string(home),
                                     .Sub = sub,
                                     .Key = m.key,
                                     .Kind = m.kind,
                                     .TTL = kHomeTTL,
                                     .SeenEpoch = 0,
                                     .RevFloor = 0,
                                     .Fresh = true,
                                     .Now = m.now});
  if (st) return HomeWord{.answer = statementAnswer(*st, org, m.kind), .approves = true};
  const auto* refused = As<fedtrust::Statement>(st.error());
  // Both conditions are needed: the error must mean "not approved" and must carry the statement it
  // concerns. Anything else is a refusal, so a failed check is never taken for the home's no.
  if (Is(st.error(), fedtrust::kErrNotApproved) && refused)
    return HomeWord{.answer = statementAnswer(*refused, org, m.kind), .approves = false};
  return Fail(techRefuse("the home org's statement doesn't verify: {}", st.error().text()));
}

Result<HomeWord> verifiedHome(const Service& s, const Context& ctx, const OrgID& org,
                              std::string_view home, const HomeMaterial& m) {
  auto state = KORVEL_TRY(homeState(s, ctx, home, "signed answer"));
  std::string sub = KORVEL_TRY(subAtHome(s, ctx, m.person));
  std::string kid = m.key.Kid();
  // Runs before the answer is verified, because the hash it returns is the Req the answer must
  // match. This ties the answer to one question about this person, key and kind.
  std::string req =
      KORVEL_TRY(ownQuestion(s, ctx, AsText(m.question), org, home, kid, sub, m.kind));
  Result<fedtrust::Answer> a =
      fedtrust::VerifyHomeApproval(state ? &*state : nullptr, AsText(m.answer), AsText(m.trust),
                                   {.Aud = org.Text(),
                                    .Home = std::string(home),
                                    .Sub = sub,
                                    .Key = m.key,
                                    .Kind = m.kind,
                                    .Req = req,
                                    .TTL = kHomeTTL,
                                    .SeenEpoch = 0,
                                    .RevFloor = 0,
                                    .Fresh = true,
                                    .Idp = std::nullopt,
                                    .Now = m.now});
  if (a) return HomeWord{.answer = std::move(*a), .approves = true};
  const auto* refused = As<fedtrust::Answer>(a.error());
  if (Is(a.error(), fedtrust::kErrNotApproved) && refused)
    return HomeWord{.answer = *refused, .approves = false};
  return Fail(techRefuse("the home org's signed answer doesn't verify: {}", a.error().text()));
}

Result<HomeWord> homeWord(const Service& s, const Context& ctx, bool carried, const OrgID& org,
                          std::string_view home, const HomeMaterial& m) {
  // The two sources don't stand in for each other: with carried true and an empty statement, a
  // filled answer is ignored and the result is no word. As approves is false both then and when
  // the home says no, callers tell them apart by whether answer is set.
  if (carried && !m.statement.empty()) return carriedHome(s, ctx, org, home, m);
  if (!carried && !m.answer.empty()) return verifiedHome(s, ctx, org, home, m);
  return HomeWord{};
}

}  // namespace korvel::signer
