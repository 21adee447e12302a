/*
 * Answers with the instance's public keys: the controller key is required and its error ends the
 * call, while the helper optional turns the other lookups into fields that may be empty.
 */
#include "signer/trust/public_keys.h"

#include "signer/instance_keys.h"

namespace korvel::signer {

namespace {

// Drops every error, not just an absent key, so the caller sees the same empty field as for a key
// that isn't configured or asked for.
std::optional<KeyResp> optional(Result<std::pair<KeyRef, Bytes>> k) {
  if (!k) return std::nullopt;
  return MakeKeyResp(k->first, k->second);
}

}  // namespace

Result<PublicKeysResp> PublicKeys(const Service& s, const Context& ctx, const PublicKeysReq& req) {
  KORVEL_TRY(s.ready());
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  PublicKeysResp resp{.controller = {MakeKeyResp(ref, pub)}};
  if (s.Cfg.Allocator) resp.allocator = optional(instanceKey(s, ctx, "registry-allocator"));
  if (s.Cfg.DNSAuth) resp.dnsauth = optional(instanceKey(s, ctx, "dnsauth"));
  if (req.org) resp.anchor = optional(orgKey(s, ctx, *req.org, "anchor"));
  return resp;
}

}  // namespace korvel::signer
