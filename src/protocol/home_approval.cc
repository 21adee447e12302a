/*
 * Turns a home approval body into a checked record, and seals such a record into a signed
 * envelope. Reading has two stages. The parsed JSON tree is checked first for what decoding would
 * hide: unknown keys, missing members, empty strings and an explicit false. Then the text is
 * decoded into the struct, whose Validate applies the value rules. Sealing encodes the record and
 * sends that text through the same reader before signing. The helpers in namespace home keep no
 * mutable state and report through Err, so a refusal carries one shared identity plus a reason.
 */
#include "protocol/home_approval.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"
#include "base/ids.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"

namespace korvel::protocol {

// The extern declaration in the header gives this const external linkage; a const at namespace
// scope would otherwise be local to this unit.
const Error kErrMalformedHomeApproval = NewError("protocol: malformed home approval");

namespace home {

namespace {

// Sizes are in bytes and counts in entries, and each limit is inclusive: an id of 128 bytes passes
// and one of 129 is refused.
constexpr size_t kIdMax = 128;
constexpr size_t kIdentityMax = 512;
constexpr size_t kPolicyValueMax = 64;
constexpr size_t kAskMax = 32;
constexpr size_t kAskEntryMax = 64;
constexpr size_t kIssuersMax = 16;

// The first null or empty string in document order, as a reason. The input
// has passed the strict check, so it is well-formed JSON: outside strings an
// "n" can only begin null.
std::optional<std::string_view> NullOrEmpty(std::string_view s) {
  // Example: in {"a":""} the quote at 1 opens the key, the inner loop stops at its closing quote
  // at 3, and the quote at 5 is followed by another at 6, so an empty string is reported.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 'n') return "a null value";
    if (s[i] != '"') continue;
    // This test is valid only at an opening quote. The loop below keeps that true by ending on the
    // closing quote, which the outer ++i then steps over. Empty member names are caught as well as
    // empty values.
    if (i + 1 < s.size() && s[i + 1] == '"') return "an empty string";
    // A backslash skips the byte after it, so an escaped quote doesn't end the string early.
    for (++i; i < s.size() && s[i] != '"'; ++i)
      if (s[i] == '\\') ++i;
  }
  return std::nullopt;
}

// Accepts 1 to 64 bytes of a-z, 0-9 and underscore, starting with a letter. The empty test must
// come first because e[0] is read after it.
bool AskEntry(std::string_view e) {
  if (e.empty() || e.size() > kAskEntryMax || e[0] < 'a' || e[0] > 'z') return false;
  for (char c : e)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

Error Err(std::string_view reason) { return Error::Wrap(kErrMalformedHomeApproval, reason); }

Result<boost::json::value> Strict(std::string_view body) {
  // The order matters: NullOrEmpty relies on well-formed input. It must also run on the text,
  // because once decoded an empty string looks the same as an absent optional member.
  if (Status s = CheckStrict(body, kHomeBodyLimit); !s) return Fail(Err(s.error().text()));
  if (std::optional<std::string_view> why = NullOrEmpty(body)) return Fail(Err(*why));
  Result<boost::json::value> v = json::Parse(body);
  if (!v) return Fail(Err(v.error().text()));
  return v;
}

// The returned pointer points into v, so v must outlive it. Names are compared exactly, so "Pv" is
// refused where "pv" is allowed.
Result<const boost::json::object*> Keys(const boost::json::value& v, std::string_view name,
                                        const std::set<std::string, std::less<>>& allowed) {
  const boost::json::object* obj = v.if_object();
  if (!obj) return Fail(Err(fmt::format("{} isn't an object", name)));
  for (const auto& kv : *obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (!allowed.contains(k)) return Fail(Err(fmt::format("{} has no field {}", name, Quote(k))));
  }
  return obj;
}

Result<const boost::json::array*> Array(const boost::json::value& v, std::string_view prefix) {
  if (const boost::json::array* a = v.if_array()) return a;
  // Reached only for a non-array. Decoding it into a vector is done just to get the decoder's own
  // error text; the fixed text serves if the decoder accepts the value.
  std::vector<json::RawJson> probe;
  Status s = json::FromValue(v, &probe);
  std::string why = s ? std::string("not an array") : s.error().text();
  return Fail(Err(fmt::format("{}: {}", prefix, why)));
}

Status Required(const boost::json::object& obj, std::initializer_list<std::string_view> required,
                std::string_view format) {
  // The caller's order decides which of several missing members is named. The format arrives at
  // run time, hence fmt::runtime, and gets the quoted name as its one argument.
  for (std::string_view k : required)
    if (!obj.contains(boost::json::string_view(k.data(), k.size())))
      return Fail(Err(fmt::format(fmt::runtime(format), Quote(k))));
  return Ok();
}

// Looks at member names and at sso being a list of objects. Sizes, counts and duplicates wait for
// PolicyValid, which works on the decoded record.
Status PolicyKeys(const boost::json::value& policy) {
  const boost::json::object* obj =
      KORVEL_TRY(Keys(policy, "policy", JsonFields<HomeApprovalPolicy>()));
  if (const boost::json::value* sso = obj->if_contains("sso")) {
    const boost::json::array* issuers = KORVEL_TRY(Array(*sso, "policy.sso"));
    for (const boost::json::value& iss : *issuers)
      KORVEL_TRY(Keys(iss, "an issuer", JsonFields<HomeIssuer>()));
  }
  return Ok();
}

Status PolicyValid(const std::optional<HomeApprovalPolicy>& policy) {
  if (!policy) return Ok();
  const HomeApprovalPolicy& p = *policy;
  for (const std::string* v :
       {&p.session_length, &p.write_window, &p.write_window_browser, &p.sso_max_auth_age})
    if (v->size() > kPolicyValueMax)
      return Fail(Err(fmt::format("a policy value is over {} bytes", kPolicyValueMax)));
  // Counting first bounds the pairwise search below to 32 * 31 / 2 = 496 comparisons.
  if (p.ask.size() > kAskMax) return Fail(Err(fmt::format("more than {} window classes", kAskMax)));
  // Each entry is searched for among those before it; find returns begin() + i when there is none.
  // For {"a", "a"}, i = 1 finds index 0, so the list is refused.
  for (size_t i = 0; i < p.ask.size(); ++i)
    if (!AskEntry(p.ask[i]) ||
        std::find(p.ask.begin(), p.ask.begin() + i, p.ask[i]) != p.ask.begin() + i)
      return Fail(Err("ask names each window class once, by its setting key"));
  if (p.sso.size() > kIssuersMax)
    return Fail(Err(fmt::format("more than {} issuers", kIssuersMax)));
  // Sized also refuses empty text, so an issuer object that lacks iss or client_id fails here.
  for (const HomeIssuer& i : p.sso)
    if (!Sized(i.iss, kIdentityMax) || !Sized(i.client_id, kIdentityMax))
      return Fail(Err(
          fmt::format("an issuer names iss and client_id, each at most {} bytes", kIdentityMax)));
  return Ok();
}

bool KidForm(std::string_view kid) { return KeyID::Parse(kid).has_value(); }

// n counts decoded bytes, not characters of s.
bool B64Of(std::string_view s, size_t n) {
  std::optional<Bytes> b = B64UrlDecode(s);
  return b && b->size() == n;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

Status WithinHour(int64_t iat, int64_t notAfter) {
  // The 128-bit subtraction can't overflow for any two int64 values. With iat 1000, a not_after of
  // 3601000 passes and 3601001 is refused. A not_after before iat also passes here; Validate
  // refuses it.
  if (static_cast<__int128>(notAfter) - iat > kHomeMaxValidityMs)
    return Fail(Err(fmt::format("not_after is more than {} after iat",
                                FormatDuration(std::chrono::milliseconds(kHomeMaxValidityMs)))));
  return Ok();
}

Result<PublicKey> EntryKey(std::string_view kid, std::string_view alg, std::string_view pub) {
  return TrustKey{std::string(kid), std::string(alg), std::string(pub), ""}.PublicKey();
}

}  // namespace home

using home::Err;

// The return type is looked up outside the class, so it means the namespace's PublicKey type and
// not this method of the same name.
Result<PublicKey> HomeApprovalKey::PublicKey() const { return home::EntryKey(kid, alg, pub); }

Status HomeApproval::Validate() const {
  using home::kIdentityMax;
  // The first broken rule gives the reason, so reordering these checks changes which message a
  // body with several faults gets.
  if (pv != 1) return Fail(Err(fmt::format("pv {}", pv)));
  for (auto [name, v] : {std::pair<std::string_view, const std::string*>{"home", &home},
                         {"aud", &aud},
                         {"sub", &sub}})
    if (!home::Sized(*v, home::kIdMax))
      return Fail(Err(fmt::format("{} is empty or over {} bytes", name, home::kIdMax)));
  if (home == aud) return Fail(Err("home and aud are the same org"));
  if (!req.empty() && !home::B64Of(req, 32)) return Fail(Err("req isn't a body hash"));
  if (!ParseEnum<HomeAskKind>(kind)) return Fail(Err(fmt::format("kind {}", Quote(kind))));
  // Kept for the later rules that tie the status to the public key and to gone.
  const Result<HomeStatus> st = ParseEnum<HomeStatus>(status);
  if (!st) return Fail(Err(fmt::format("status {}", Quote(status))));
  if (!by.empty() && !home::OneOf(by, {"manual", "oidc-auto", "invite"}))
    return Fail(Err(fmt::format("by {}", Quote(by))));
  if (!key_kind.empty() && !ParseEnum<IdentityKeyKind>(key_kind))
    return Fail(Err(fmt::format("key_kind {}", Quote(key_kind))));
  if (!home::KidForm(key.kid)) return Fail(Err("key.kid"));
  // A key may be given by kid alone. As soon as alg or pub is present, the pair must form a key
  // that recomputes to kid.
  if (!key.alg.empty() || !key.pub.empty())
    if (Result<protocol::PublicKey> k = key.PublicKey(); !k)
      return Fail(Err("key: " + k.error().text()));
  if (*st == HomeStatus::kApproved && key.pub.empty())
    return Fail(Err("an approval names the key's public key"));
  if (rev < 0) return Fail(Err(fmt::format("rev {}", rev)));
  // Leaves 1 <= iat < not_after. The length of the validity isn't limited here; SealHomeApproval
  // applies the one-hour limit.
  if (iat < 1 || iat >= not_after)
    return Fail(Err("iat and not_after are Unix milliseconds, not_after after iat"));
  if (idp && (!home::Sized(idp->iss, kIdentityMax) || !home::Sized(idp->sub, kIdentityMax)))
    return Fail(Err(fmt::format("idp names iss and sub, each at most {} bytes", kIdentityMax)));
  if (!first.empty() && first != "passkey") return Fail(Err(fmt::format("first {}", Quote(first))));
  if (!first.empty() && (!idp || req.empty()))
    return Fail(
        Err("first is said only in an answer to a question asked by identity (idp and req)"));
  if (gone && *st != HomeStatus::kNone) return Fail(Err("gone is said only with status none"));
  return home::PolicyValid(policy);
}

Result<HomeApproval> ParseHomeApproval(std::string_view body) {
  // v owns the tree that obj and the later pointers look into, so it has to stay alive until the
  // key checks are done.
  boost::json::value v = KORVEL_TRY(home::Strict(body));
  const boost::json::object* obj =
      KORVEL_TRY(home::Keys(v, "the body", home::JsonFields<HomeApproval>()));
  // Must precede the at("key") below, which throws when the member is missing.
  KORVEL_TRY(home::Required(
      *obj, {"pv", "home", "aud", "sub", "key", "kind", "status", "rev", "iat", "not_after"}));
  KORVEL_TRY(home::Keys(obj->at("key"), "key", home::JsonFields<HomeApprovalKey>()));
  if (const boost::json::value* idp = obj->if_contains("idp"))
    KORVEL_TRY(home::Keys(*idp, "idp", home::JsonFields<HomeIdentity>()));
  // Has to be checked on the tree: after decoding, an explicit false can't be told from an absent
  // member.
  if (const boost::json::value* gone = obj->if_contains("gone");
      gone && !(gone->is_bool() && gone->get_bool()))
    return Fail(Err("gone is true or absent"));
  if (const boost::json::value* policy = obj->if_contains("policy"))
    KORVEL_TRY(home::PolicyKeys(*policy));
  return home::DecodeValid<HomeApproval>(body);
}

Result<Envelope> SealHomeApproval(const Signer& signer, HomeApproval a) {
  // a is the sealer's own copy, so the caller's record keeps its pv.
  a.pv = 1;
  KORVEL_TRY(home::WithinHour(a.iat, a.not_after));
  // Empty optional members are left out of the encoding through kJsonOmitEmpty. Written as empty
  // strings, they would be refused by Strict when the text is read back.
  return home::SealChecked(signer, "home-approval", json::Marshal(a), ParseHomeApproval);
}

}  // namespace korvel::protocol
