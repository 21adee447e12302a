/*
 * Reads, checks and seals the bodies of home statements and visit vouchers. Both readers work in
 * two passes: the first walks the parsed JSON for unknown or missing fields, which a decoded
 * struct could no longer show, and the second decodes the same text and applies Validate to the
 * values. The sealers set pv, marshal, and give SealChecked the matching reader, so a body goes
 * out under the rules it will be read by. The checks stop at the first failure, so their order
 * decides which reason a caller sees.
 */
#include "protocol/home_statement.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"

namespace korvel::protocol {

namespace {

using home::Err;

// Lengths here count bytes and the limits are inclusive: an id of 128 passes and one of 129 is
// refused.
constexpr size_t kStatementIdMax = 128;
constexpr size_t kStatementIdentityMax = 512;
constexpr size_t kMaxIdentities = 16;
constexpr size_t kMaxKeys = 2;
// HomeStatementKey::Validate looks for a repeat by comparing the second kind with the first, which
// is enough for two; a larger limit needs a wider comparison there.
constexpr size_t kMaxKinds = 2;

}  // namespace

// Fails when pub doesn't recompute to kid, so a key returned from here is the one the kid names.
Result<PublicKey> HomeStatementKey::PublicKey() const { return home::EntryKey(kid, alg, pub); }

Status HomeStatementKey::Validate() const {
  if (!home::KidForm(kid)) return Fail(Err("key.kid"));
  // Inside this class the plain name PublicKey means the method, so the type needs its namespace.
  if (Result<protocol::PublicKey> k = PublicKey(); !k)
    return Fail(Err(fmt::format("key {}: {}", kid, k.error().text())));
  // Stays unset when key_kind is absent. An unset optional compares unequal to kBrowser, so such a
  // key follows the rules for non-browser keys.
  std::optional<IdentityKeyKind> kind;
  if (!key_kind.empty()) {
    Result<IdentityKeyKind> k = ParseEnum<IdentityKeyKind>(key_kind);
    if (!k) return Fail(Err(fmt::format("key_kind {}", Quote(key_kind))));
    kind = *k;
  }
  if (kinds.empty() || kinds.size() > kMaxKinds)
    return Fail(Err(fmt::format("key {}: kinds lists 1 to {} kinds", kid, kMaxKinds)));
  std::vector<HomeAskKind> asked;
  for (size_t i = 0; i < kinds.size(); ++i) {
    Result<HomeAskKind> k = ParseEnum<HomeAskKind>(kinds[i]);
    // An unknown kind and a repeated one share this refusal. For {"tech", "tech"}, i = 0 stores
    // tech, then at i = 1 asked[0] equals it and the key is refused. The size check above keeps i
    // below 2.
    if (!k || (i == 1 && asked[0] == *k))
      return Fail(Err(fmt::format("key {}: kinds names each of admin and tech at most once", kid)));
    asked.push_back(*k);
  }
  bool browser = kind == IdentityKeyKind::kBrowser;
  if (browser && !(asked.size() == 1 && asked[0] == HomeAskKind::kAdmin))
    return Fail(Err("a browser key is an admin key only"));
  if (!ParseEnum<HomeStatus>(status)) return Fail(Err(fmt::format("status {}", Quote(status))));
  if (!by.empty() && !home::OneOf(by, {"manual", "oidc-auto", "invite"}))
    return Fail(Err(fmt::format("by {}", Quote(by))));
  if (!link.empty() && (browser || !home::OneOf(link, {"same-machine", "tpm"})))
    return Fail(
        Err(fmt::format("link {} (same-machine or tpm, never on a browser key)", Quote(link))));
  if (verified_computer &&
      (!browser || !home::OneOf(verified_computer->kind, {"same-machine", "tpm"})))
    return Fail(
        Err("verified_computer is said only on a browser key, with kind same-machine or tpm"));
  return Ok();
}

Status HomeStatement::Validate() const {
  if (pv != 1) return Fail(Err(fmt::format("pv {}", pv)));
  if (!home::Sized(home, kStatementIdMax) || !home::Sized(sub, kStatementIdMax))
    return Fail(Err(fmt::format("home and sub are ids of at most {} bytes", kStatementIdMax)));
  if (idp.size() > kMaxIdentities)
    return Fail(Err(fmt::format("more than {} idp identities", kMaxIdentities)));
  // The search covers just the entries before i, so an entry can't match itself and the second of
  // two equal ones is refused. The cap of 16 above keeps this pairwise search small.
  for (size_t i = 0; i < idp.size(); ++i)
    if (!home::Sized(idp[i].iss, kStatementIdentityMax) ||
        !home::Sized(idp[i].sub, kStatementIdentityMax) ||
        std::find(idp.begin(), idp.begin() + i, idp[i]) != idp.begin() + i)
      return Fail(Err(fmt::format("each idp names iss and sub, each at most {} bytes, once",
                                  kStatementIdentityMax)));
  if (keys.empty() || keys.size() > kMaxKeys)
    return Fail(Err(fmt::format("a statement lists 1 to {} keys", kMaxKeys)));
  bool anyBrowser = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    const HomeStatementKey& k = keys[i];
    KORVEL_TRY(k.Validate());
    for (size_t j = 0; j < i; ++j)
      if (keys[j].kid == k.kid) return Fail(Err(fmt::format("key {} is listed twice", k.kid)));
    anyBrowser = anyBrowser || ParseEnum<IdentityKeyKind>(k.key_kind) == IdentityKeyKind::kBrowser;
    // The key's own Validate can't see its neighbours, so rules that depend on the number of keys
    // are kept here. A lone key with link "tpm" passes there and is refused here.
    if (!k.link.empty() && keys.size() != 2)
      return Fail(Err("a link is said only on a statement that lists the computer's two keys"));
  }
  // Waits until the loop has seen all keys, since the browser key may be listed second.
  if (anyBrowser && keys.size() != 1)
    return Fail(Err("a browser key's statement lists that key alone"));
  if (rev < 0) return Fail(Err(fmt::format("rev {}", rev)));
  // Runs before WithinHour so that it gets two positive times in order. With iat 1000, a not_after
  // of 3'601'000 is exactly an hour later and passes; 3'601'001 doesn't.
  if (iat <= 0 || iat >= not_after)
    return Fail(Err("iat and not_after are Unix milliseconds, not_after after iat"));
  KORVEL_TRY(home::WithinHour(iat, not_after));
  return home::PolicyValid(policy);
}

// The pointer leads into keys, so it is good only while this statement lives and its keys aren't
// changed. Validate refuses a repeated kid, so in a parsed statement the first match is the sole
// one.
const HomeStatementKey* HomeStatement::Key(std::string_view kid) const {
  for (const HomeStatementKey& k : keys)
    if (k.kid == kid) return &k;
  return nullptr;
}

Result<HomeStatement> ParseHomeStatement(std::string_view body) {
  // The object and array pointers below lead into v, which must stay in place until the field
  // checks are done.
  boost::json::value v = KORVEL_TRY(home::Strict(body));
  const boost::json::object* obj =
      KORVEL_TRY(home::Keys(v, "the body", home::JsonFields<HomeStatement>()));
  // Must come before obj->at("keys"), which throws on a missing field. The two fields left out,
  // idp and policy, are optional and are looked up with if_contains.
  KORVEL_TRY(home::Required(*obj, {"pv", "home", "sub", "keys", "rev", "iat", "not_after"}));
  const boost::json::array* keys = KORVEL_TRY(home::Array(obj->at("keys"), "keys"));
  for (const boost::json::value& k : *keys) {
    const boost::json::object* ko =
        KORVEL_TRY(home::Keys(k, "a key", home::JsonFields<HomeStatementKey>()));
    KORVEL_TRY(home::Required(*ko, {"kid", "alg", "pub", "kinds", "status"}, "a key has no {}"));
    if (const boost::json::value* vc = ko->if_contains("verified_computer"))
      KORVEL_TRY(home::Keys(*vc, "verified_computer", home::JsonFields<HomeVerifiedComputer>()));
  }
  if (const boost::json::value* idp = obj->if_contains("idp")) {
    const boost::json::array* ids = KORVEL_TRY(home::Array(*idp, "idp"));
    for (const boost::json::value& id : *ids)
      KORVEL_TRY(home::Keys(id, "an idp", home::JsonFields<HomeIdentity>()));
  }
  if (const boost::json::value* policy = obj->if_contains("policy"))
    KORVEL_TRY(home::PolicyKeys(*policy));
  return home::DecodeValid<HomeStatement>(body);
}

// Takes a copy, so setting pv leaves the caller's statement as it was. A pv set by the caller is
// overwritten.
Result<Envelope> SealHomeStatement(const Signer& signer, HomeStatement s) {
  s.pv = 1;
  return home::SealChecked(signer, "home-statement", json::Marshal(s), ParseHomeStatement);
}

Status HomeVisitVoucher::Validate() const {
  if (pv != 1) return Fail(Err(fmt::format("pv {}", pv)));
  if (!home::Sized(home, kStatementIdMax) || !home::Sized(sub, kStatementIdMax) ||
      !home::Sized(aud, kStatementIdMax))
    return Fail(Err(fmt::format("home, sub and aud are ids of at most {} bytes", kStatementIdMax)));
  if (home == aud) return Fail(Err("home and aud are the same org"));
  if (!home::Sized(idp.iss, kStatementIdentityMax) || !home::Sized(idp.sub, kStatementIdentityMax))
    return Fail(
        Err(fmt::format("idp names iss and sub, each at most {} bytes", kStatementIdentityMax)));
  if (!home::KidForm(kid)) return Fail(Err("kid"));
  // A voucher carries no end time, so this checks the sign of iat and nothing about its age.
  if (iat <= 0) return Fail(Err("iat"));
  if (!home::B64Of(passkey, 32)) return Fail(Err("passkey isn't a 32-byte hash, base64url"));
  if (!home::B64Of(nonce, 16)) return Fail(Err("nonce isn't 16 bytes, base64url"));
  return Ok();
}

Result<HomeVisitVoucher> ParseHomeVisitVoucher(std::string_view body) {
  boost::json::value v = KORVEL_TRY(home::Strict(body));
  const boost::json::object* obj =
      KORVEL_TRY(home::Keys(v, "the body", home::JsonFields<HomeVisitVoucher>()));
  KORVEL_TRY(
      home::Required(*obj, {"pv", "home", "sub", "idp", "aud", "kid", "passkey", "nonce", "iat"}));
  // Looks for unknown fields alone. An idp without sub passes here, decodes to an empty sub and is
  // refused by the size check in Validate.
  KORVEL_TRY(home::Keys(obj->at("idp"), "idp", home::JsonFields<HomeIdentity>()));
  return home::DecodeValid<HomeVisitVoucher>(body);
}

Result<Envelope> SealHomeVisitVoucher(const Signer& signer, HomeVisitVoucher v) {
  v.pv = 1;
  return home::SealChecked(signer, "home-visit", json::Marshal(v), ParseHomeVisitVoucher);
}

}  // namespace korvel::protocol
