/*
 * Checks a JSON body and seals its exact bytes for one purpose. The exported functions are thin:
 * each hands signController a purpose string and the check that goes with it, and signController
 * runs the shared path from the readiness gate to the marshalled envelope. Decoding gives a map of
 * raw member texts, which the checks read through small typed readers. Those readers turn an
 * absent or mistyped member into an empty value, so a test for an empty string also covers absence
 * and a wrong type.
 */
#include "signer/trust/controller_ops.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "base/doc_kind.h"
#include "base/gotext.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"

namespace korvel::signer {

namespace {

// The body's members, each its raw JSON text.
using Members = std::map<std::string, json::RawJson, std::less<>>;
using BodyCheck = std::function<Status(const Members&)>;

constexpr size_t kControllerBodyLimit = 4194304;

// A member's parsed value; a missing or unreadable member is null.
boost::json::value member(const Members& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  // Members are parsed one at a time, when a check asks for them. A JSON null, an absent member
  // and unparsable text come back alike, so callers can't tell them apart.
  auto v = json::Parse(it->second.text);
  return v ? std::move(*v) : boost::json::value(nullptr);
}

// A missing member or one of another JSON type reads as empty.
std::string str(const Members& m, std::string_view key) {
  boost::json::value v = member(m, key);
  return v.is_string() ? std::string(v.as_string()) : std::string();
}
std::optional<int64_t> integer(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  return std::nullopt;
}
// An integer member, 0 when it is none; one past int64 reads as the largest.
int64_t intOf(const Members& m, std::string_view key) {
  boost::json::value v = member(m, key);
  // A uint64 here is a number too large for int64: 9223372036854775808 reads as INT64_MAX and
  // passes a lower bound such as seq >= 1. Without this line it would read as 0.
  if (v.is_uint64()) return INT64_MAX;
  return integer(v).value_or(0);
}
bool boolOf(const Members& m, std::string_view key) {
  boost::json::value v = member(m, key);
  return v.is_bool() && v.as_bool();
}
bool listHas(const Members& m, std::string_view key, std::string_view want) {
  boost::json::value v = member(m, key);
  if (!v.is_array()) return false;
  return std::ranges::any_of(v.as_array(),
                             [&](const auto& e) { return e.is_string() && e.as_string() == want; });
}

bool pvOK(const Members& m, std::string_view purpose) {
  boost::json::value v = member(m, "pv");
  if (integer(v) == 1) return true;
  // all_of is true for an empty list, so the empty case is refused first. With "disc", [1,2]
  // passes and [] doesn't; with "doc", [1,2] is refused too.
  if (purpose != "disc" || !v.is_array() || v.as_array().empty()) return false;
  return std::ranges::all_of(v.as_array(),
                             [](const auto& e) { return e.is_int64() || e.is_uint64(); });
}

Result<EnvelopeResp> signController(const Service& s, const Context& ctx, std::string_view purpose,
                                    const BodyCheck& check, const Bytes& body) {
  // The gate comes before the body is decoded or a key is fetched, so a service that isn't ready
  // gives its own refusal whatever the body holds.
  KORVEL_TRY(s.ready());
  Members m;
  KORVEL_TRY(protocol::DecodeStrict(body, kControllerBodyLimit, &m));
  if (!pvOK(m, purpose)) return Fail("signer: the body isn't a protocol v1 object");
  // An empty BodyCheck tests false here; calling it would throw std::bad_function_call.
  if (check) KORVEL_TRY(check(m));
  // The key is looked up after the body checks, so a bad body gets the same refusal whether or not
  // the instance has a controller key.
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  backendSigner signer(s, ctx, std::nullopt, ref, pub);
  // Seals the received bytes and not a text rebuilt from m, which is there for the checks alone.
  protocol::Envelope env = KORVEL_TRY(protocol::Seal(signer, purpose, body, false));
  return EnvelopeResp{.envelope = ToBytes(env.Marshal())};
}

Status checkResponse(const Members& m) {
  auto it = m.find("req");
  // The length is that of the raw JSON text, quotes included: "" has 2 characters and is refused,
  // "a" has 3 and passes.
  if (it == m.end() || it->second.text.size() < 3) return Fail("signer: a response must carry req");
  return Ok();
}

Status checkDoc(const Members& m) {
  std::string text = str(m, "kind");
  Result<DocKind> kind = ParseEnum<DocKind>(text);
  if (!kind) return Fail(fmt::format("signer: unknown doc kind {}", Quote(text)));
  if (*kind == DocKind::kNode && !listHas(m, "crit", "node"))
    return Fail("signer: a node doc must be crit");
  if (*kind == DocKind::kPlacement && !listHas(m, "crit", "placement"))
    return Fail("signer: a placement doc must be crit");
  return Ok();
}

Status checkGrant(const Members& m) {
  static const std::set<std::string, std::less<>> kKinds = {"offer", "accept", "revoke", "refresh"};
  std::string kind = str(m, "kind");
  if (!kKinds.contains(kind))
    return Fail(fmt::format("signer: unknown grant doc kind {}", Quote(kind)));
  // intOf gives 0 for an absent or non-integer seq, so one comparison covers those and a seq of 0.
  if (str(m, "id").empty() || intOf(m, "seq") < 1)
    return Fail("signer: a grant doc needs an id and seq >= 1");
  return Ok();
}

Status checkFedReq(const Members& m) {
  if (str(m, "from").empty() || str(m, "to").empty())
    return Fail("signer: a fed-req names from and to");
  return Ok();
}

Status checkFedResp(const Members& m) {
  static const std::set<std::string, std::less<>> kFields = {"pv",    "req",    "from",   "to",
                                                             "grant", "intake", "reason", "ts"};
  // The member set is closed. This loop runs first, so an extra member is reported even when a
  // required one is absent; of several, the first in key order is named.
  for (const auto& [k, v] : m)
    if (!kFields.contains(k))
      return Fail(fmt::format("signer: a fed-resp has no field {}", Quote(k)));
  if (str(m, "req").empty() || str(m, "from").empty() || str(m, "to").empty() ||
      str(m, "grant").empty() || !boolOf(m, "intake"))
    return Fail("signer: a fed-resp is an intake refusal naming req, from, to and grant");
  if (intOf(m, "ts") <= 0) return Fail("signer: a fed-resp names its ts in Unix milliseconds");
  // Read through member and not str: an empty reason is allowed and an absent one isn't, but str
  // gives an empty string for both.
  if (!member(m, "reason").is_string()) return Fail("signer: a fed-resp's reason is a string");
  return Ok();
}

Status checkDNSReq(const Members& m) {
  if (str(m, "zone").empty()) return Fail("signer: a dns-req names its zone");
  return Ok();
}

}  // namespace

Result<EnvelopeResp> SignResponse(const Service& s, const Context& ctx,
                                  const SignControllerReq& req) {
  return signController(s, ctx, "ctl-resp", checkResponse, req.body);
}
Result<EnvelopeResp> SignDoc(const Service& s, const Context& ctx, const SignControllerReq& req) {
  return signController(s, ctx, "doc", checkDoc, req.body);
}
Result<EnvelopeResp> SignDiscovery(const Service& s, const Context& ctx,
                                   const SignControllerReq& req) {
  // Discovery has no check of its own, but pvOK still applies and compares the purpose with
  // "disc", so the two strings must stay equal.
  return signController(s, ctx, "disc", nullptr, req.body);
}
Result<EnvelopeResp> SignGrant(const Service& s, const Context& ctx, const SignControllerReq& req) {
  return signController(s, ctx, "grant", checkGrant, req.body);
}
Result<EnvelopeResp> SignFedReq(const Service& s, const Context& ctx,
                                const SignControllerReq& req) {
  return signController(s, ctx, "fed-req", checkFedReq, req.body);
}
Result<EnvelopeResp> SignFedResp(const Service& s, const Context& ctx,
                                 const SignControllerReq& req) {
  return signController(s, ctx, "fed-resp", checkFedResp, req.body);
}
Result<EnvelopeResp> SignDNSReq(const Service& s, const Context& ctx,
                                const SignControllerReq& req) {
  return signController(s, ctx, "dns-req", checkDNSReq, req.body);
}

}  // namespace korvel::signer
