/*
 * Renews a person's home statement for a device key, with limits on how often this may be tried. A
 * request is decoded, checked against the limits, counted, and only then passed to the core. Two
 * counters on the server carry state between requests: one of attempts by key and by key and
 * person, one of refused renewals by source address. The second grows only after the core has
 * refused.
 */
#include "deviceapi/homestatement.h"

#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/core.h"
#include "core/identity/home_renew.h"
#include "core/identity/homestatement.h"
#include "core/service/clientip.h"
#include "core/service/errors.h"
#include "deviceapi/frame.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"
#include "protocol/records.h"

namespace korvel::deviceapi {

namespace homestatement_detail {

OpAnswer refused(std::string_view code, std::string reason, int64_t retry_s = 0) {
  protocol::ProtoError pe{{std::string(code), std::move(reason)}, {}};
  pe.Resp.retry_after_s = retry_s;
  return {.answer = {}, .err = Fail(pe.AsError())};
}

}  // namespace homestatement_detail

// Gives the text that refusals are counted under. IPv4 addresses, including those mapped into
// IPv6, count singly; IPv6 addresses sharing their first 64 bits count as one source. Text that
// doesn't parse is used as it is.
std::string renewSource(std::string_view addr) {
  Result<IPAddr> a = IPAddr::Parse(addr);
  if (!a) return std::string(addr);
  IPAddr ip = a->Unmap();
  if (ip.Is4()) return ip.String();
  return IPPrefix(ip, 64).Masked().String();
}

std::optional<renewRefusal> renewLimit(Server& s, std::string_view source, const KeyID& kid,
                                       std::string_view user, Time now) {
  if (s.renewRefused().count(source, now, kRenewRefusedWindow) > kRenewRefusedAllowed)
    return renewRefusal{"refused renews from this address", kRenewRefusedRetryS};
  // Attempts are counted before the current one is added: with a limit of 5, the fifth passes and
  // the sixth is refused.
  if (s.renews().count(kid, now, kRenewWindow) >= kRenewsPerKey)
    return renewRefusal{"renews for this key", kRenewRetryS};
  // Must be built exactly as homeStatement builds it when adding, or this limit would never see
  // the attempts.
  std::string pair = kid.Text() + '\0' + std::string(user);
  if (s.renews().count(pair, now, kRenewWindow) >= kRenewsPerKeyPerson)
    return renewRefusal{"renews for this key and person", kRenewRetryS};
  return std::nullopt;
}

OpAnswer homeStatement(Server& s, const Context& ctx, const protocol::Verified& v,
                       const net::Request& r) {
  using homestatement_detail::refused;
  protocol::HomeStatementReq req;
  if (!json::Unmarshal(AsText(v.Body), &req) || req.user.empty())
    return refused(protocol::kCodePolicyDenied, "body: a renew names the person");

  // One reading of the clock serves the limit check and the records that follow.
  Time t = now(s);
  std::string source = renewSource(core::RequestClientIP(r));
  const Result<KeyID> kid = verifiedKid(v);
  if (!kid) return {.answer = {}, .err = Fail(kid.error())};
  if (std::optional<renewRefusal> limit = renewLimit(s, source, *kid, req.user.Text(), t))
    return refused("rate_limited", std::move(limit->reason), limit->retry_s);
  // Counted before the statement is asked for, so failed renewals count too.
  s.renews().add(*kid, t);
  s.renews().add(kid->Text() + '\0' + req.user.Text(), t);

  // An org or person text not of its form is no person at their own home.
  const std::optional<OrgID> org = OrgID::Parse(req.org);
  const std::optional<PersonID>& user = req.user.ID();
  Result<core::HomeRenewal> renewed =
      org && user ? core::RenewHomeStatement(s.core(), ctx, *org, *user, *kid)
                  : Fail(core::notAtOwnHome());
  if (!renewed) {
    const Error& err = renewed.error();
    // Both errors get the same answer, so the caller can't tell them apart. Other errors pass
    // through and don't count against the source.
    if (Is(err, core::kErrStatementRefused) || Is(err, core::kErrNotFound)) {
      s.renewRefused().add(source, t);
      return refused("statement_refused", "no home statement for this key and person here");
    }
    return {.answer = {}, .err = Fail(err)};
  }
  return {.answer = {.home_statement = B64UrlEncode(renewed->statement),
                     .home_trust = B64UrlEncode(renewed->trust)},
          .err = Ok()};
}

}  // namespace korvel::deviceapi
