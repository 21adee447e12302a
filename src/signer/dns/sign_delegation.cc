/*
 * Takes a trigger through a fixed series of checks and, if they pass, signs its body with the
 * instance's DNS key and writes an audit row. The order decides which refusal a caller sees:
 * setting, shape, label, registration, deletion, time, nonce.
 */
#include "signer/dns/sign_delegation.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/key.h"
#include "signer/dns/retire_check.h"
#include "signer/dns/trigger.h"
#include "signer/instance_keys.h"
#include "store/db/registry.h"

namespace korvel::signer {

Result<SignDelegationResp> SignDelegation(const Service& s, const Context& ctx,
                                          const SignDelegationReq& req) {
  KORVEL_TRY(s.ready());
  if (!s.Cfg.DNSAuth) return Fail("signer: dnsauth isn't enabled on this instance");
  delegationTrigger t = KORVEL_TRY(parseTrigger(AsText(req.body)));
  KORVEL_TRY(checkTriggerLabel(t));

  int64_t registered = 0;
  KORVEL_TRY(s.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    registered = KORVEL_TRY(store::db::SignerRegisteredHandle(ctx, tx, t.org));
    return Ok();
  }));
  if (registered == 0)
    return Fail(fmt::format("signer: delegation trigger for {} refused: no such registered org",
                            Quote(t.org)));
  KORVEL_TRY(delegationRetireCheck(s, ctx, t.org, t.op));

  Result<Time> ts = ParseRFC3339(t.ts);
  if (!ts) return Fail("signer: a delegation trigger's ts is RFC 3339");
  Time now = s.now();
  // With a clock of 10:00:00, a ts from 09:58:00 to 10:02:00 passes, both ends included.
  if (*ts < now - kTriggerWindow || *ts > now + kTriggerWindow)
    return Fail("signer: a delegation trigger's ts is outside the window");
  std::optional<Bytes> nonce = B64UrlDecode(t.nonce);
  // The length is checked after decoding, so it counts bytes, not characters.
  if (!nonce || nonce->size() != 16)
    return Fail("signer: a delegation trigger's nonce is 16 bytes, base64url");

  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, kClassDNSAuth));
  // The key belongs to the instance, so the acting org is cleared from the context. The received
  // bytes are signed, not the parsed fields.
  Bytes sig = KORVEL_TRY(s.Backend->Sign(WithOrg(ctx, std::nullopt), ref, req.body));
  // If the audit write fails, the call fails and the signature isn't returned.
  KORVEL_TRY(s.audit(ctx, std::nullopt, "SignDelegation", ref, "dns-delegation", t.op + " " + t.org,
                     requestID(req.request_id), json::RawJson{}));
  return SignDelegationResp{
      .sig = std::move(sig), .kid = protocol::Kid(protocol::kAlgEd25519, pub), .pub = pub};
}

}  // namespace korvel::signer
