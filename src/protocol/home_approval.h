// Home approvals: the home org's signed answer about one person's device key
// seen at another org, with its strict reader and its sealer; also the
// strictness helpers the home statements and visit vouchers share. The key
// sets are built once on first use; every function is pure and thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"

namespace korvel::protocol {

// "protocol: malformed home approval"; every refusal of a home approval,
// statement or visit voucher wraps it with the reason.
extern const Error kErrMalformedHomeApproval;

// The largest home record body, in bytes.
inline constexpr size_t kHomeBodyLimit = 65536;
// The longest validity a sealed approval or any statement may carry.
inline constexpr int64_t kHomeMaxValidityMs = 3'600'000;

struct HomeApprovalKey {
  std::string kid;
  std::string alg;
  std::string pub;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"alg", "pub"};

  // The key, checked to validate and to recompute to kid.
  Result<protocol::PublicKey> PublicKey() const;
};
BOOST_DESCRIBE_STRUCT(HomeApprovalKey, (), (kid, alg, pub))

// A person's identity at the home org's single sign-on.
struct HomeIdentity {
  std::string iss;
  std::string sub;
  bool operator==(const HomeIdentity&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeIdentity, (), (iss, sub))

struct HomeIssuer {
  std::string iss;
  std::string client_id;
};
BOOST_DESCRIBE_STRUCT(HomeIssuer, (), (iss, client_id))

// The home org's policy for its people's keys elsewhere.
struct HomeApprovalPolicy {
  std::string session_length;
  std::string write_window;
  std::string write_window_browser;
  std::string sso_max_auth_age;
  std::vector<std::string> ask;
  std::vector<HomeIssuer> sso;
  static constexpr std::array<std::string_view, 6> kJsonOmitEmpty{
      "session_length", "write_window", "write_window_browser", "sso_max_auth_age", "ask", "sso"};
};
BOOST_DESCRIBE_STRUCT(HomeApprovalPolicy, (),
                      (session_length, write_window, write_window_browser, sso_max_auth_age, ask,
                       sso))

// The body of a "home-approval" envelope, signed by the home controller key.
struct HomeApproval {
  int64_t pv = 0;
  std::string home;
  std::string aud;
  std::string req;
  std::string sub;
  HomeApprovalKey key;
  std::string key_kind;
  std::string kind;
  std::string status;
  std::string by;
  int64_t rev = 0;
  int64_t iat = 0;
  int64_t not_after = 0;
  std::optional<HomeApprovalPolicy> policy;
  std::optional<HomeIdentity> idp;
  std::string first;
  bool gone = false;
  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "req", "key_kind", "by", "policy", "idp", "first", "gone"};

  // Checks a decoded record's field rules.
  Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(HomeApproval, (),
                      (pv, home, aud, req, sub, key, key_kind, kind, status, by, rev, iat,
                       not_after, policy, idp, first, gone))

// Reads and checks an approval body (the signature is the caller's business).
Result<HomeApproval> ParseHomeApproval(std::string_view body);
// Seals an approval with the home controller key, after reading it back;
// refuses a validity of more than one hour.
Result<Envelope> SealHomeApproval(const Signer& signer, HomeApproval a);

// Strictness helpers of the home records.
namespace home {

// The refusal with its reason.
Error Err(std::string_view reason);

// The JSON keys of a described record (trailing "_" dropped).
template <class T>
const std::set<std::string, std::less<>>& JsonFields() {
  static const std::set<std::string, std::less<>> kFields = [] {
    std::set<std::string, std::less<>> s;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) {
          std::string_view n = d.name;
          if (n.ends_with('_')) n.remove_suffix(1);
          s.emplace(n);
        });
    return s;
  }();
  return kFields;
}

// The strict check of a body (64 KiB), refusing any null or empty string,
// and the body parsed.
Result<boost::json::value> Strict(std::string_view body);
// The value as an object whose keys are all in allowed; name is for messages.
Result<const boost::json::object*> Keys(const boost::json::value& v, std::string_view name,
                                        const std::set<std::string, std::less<>>& allowed);
// The value as an array; prefix names it in the decoder's error.
Result<const boost::json::array*> Array(const boost::json::value& v, std::string_view prefix);
// "no %q" for the first of required missing from obj.
Status Required(const boost::json::object& obj, std::initializer_list<std::string_view> required,
                std::string_view format = "no {}");
// The key checks of a policy object.
Status PolicyKeys(const boost::json::value& policy);
// The value rules of a policy; an absent policy passes.
Status PolicyValid(const std::optional<HomeApprovalPolicy>& policy);
// Decodes the checked body into a record (the decoder's error is the
// reason), then applies the record's field rules.
template <class T>
Result<T> DecodeValid(std::string_view body) {
  T out;
  if (Status s = json::Unmarshal(body, &out); !s) return Fail(Err(s.error().text()));
  KORVEL_TRY(out.Validate());
  return out;
}

// True iff kid has the form of a key id: "k" and 26 of a-z, 2-7.
bool KidForm(std::string_view kid);
// True iff s is 1 to max bytes long.
inline bool Sized(std::string_view s, size_t max) { return !s.empty() && s.size() <= max; }
// True iff s is strict base64url of exactly n bytes.
bool B64Of(std::string_view s, size_t n);
// True iff v is one of the listed texts.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set);
// The refusal for a validity past one hour, or Ok.
Status WithinHour(int64_t iat, int64_t notAfter);
// The key of a (kid, alg, pub) entry by the trust-document key rule.
Result<PublicKey> EntryKey(std::string_view kid, std::string_view alg, std::string_view pub);
// Reads enc back with parse, then seals it under purpose without the public key.
template <class Parse>
Result<Envelope> SealChecked(const Signer& signer, std::string_view purpose, const std::string& enc,
                             Parse parse) {
  KORVEL_TRY(parse(enc));
  return Seal(signer, purpose, AsBytes(enc), false);
}

}  // namespace home

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HomeIdentity);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HomeApproval);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::HomeApproval);
