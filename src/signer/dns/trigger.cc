/*
 * Turns a trigger body into its four string fields and judges whether its label and op are
 * acceptable. parseTrigger deals with form alone, so checkTriggerLabel has to follow before org or
 * op is used.
 */
#include "signer/dns/trigger.h"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <regex>

#include "base/gotext.h"
#include "base/json.h"
#include "protocol/strict_json.h"

namespace korvel::signer {

namespace {

constexpr size_t kMaxTrigger = 512;

constexpr std::array<std::string_view, 7> kReservedLabels = {
    "ns1", "ns2", "www", "mail", "_dmarc", "_acme-challenge", "console",
};

}  // namespace

Result<delegationTrigger> parseTrigger(std::string_view body) {
  const Error refused =
      Error::New("signer: a delegation trigger is one {org, op, ts, nonce} object");
  // Emptiness is tested first because front() needs a character. Requiring "{" at once refuses
  // leading white space that a JSON parser would skip.
  if (body.empty() || body.front() != '{' || body.size() > kMaxTrigger) return Fail(refused);
  // The strict check refuses a member given twice: the worker acts on these
  // same bytes, so the signer must not judge one value and sign another.
  if (!protocol::CheckStrict(body, kMaxTrigger)) return Fail(refused);
  Result<boost::json::value> v = json::Parse(body);
  if (!v || !v->is_object()) return Fail(refused);
  delegationTrigger t;
  for (const auto& m : v->as_object()) {
    // An unknown name or a value that isn't a string is refused. An absent member leaves its field
    // empty, which the later label, time or nonce check turns down.
    std::string* field = m.key() == "org"     ? &t.org
                         : m.key() == "op"    ? &t.op
                         : m.key() == "ts"    ? &t.ts
                         : m.key() == "nonce" ? &t.nonce
                                              : nullptr;
    if (!field || !m.value().is_string()) return Fail(refused);
    *field = std::string(m.value().as_string());
  }
  return t;
}

Status checkTriggerLabel(const delegationTrigger& t) {
  // One character, up to 61 more and a last one make 63 at most, with no hyphen at either end.
  static const std::regex kLabel("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  bool reserved =
      std::find(kReservedLabels.begin(), kReservedLabels.end(), t.org) != kReservedLabels.end();
  // "xn--abc" fits the pattern, so that prefix needs its own test.
  if (!std::regex_match(t.org, kLabel) || (t.op != "upsert" && t.op != "remove") || reserved ||
      t.org.starts_with("xn--") || t.org.starts_with("_"))
    return Fail(fmt::format("signer: delegation trigger {} {} refused", Quote(t.op), Quote(t.org)));
  return Ok();
}

}  // namespace korvel::signer
