/*
 * Carries a statement from body text to signed envelope and back. The body is encoded once into b;
 * signing and parsing both decode b, so signatures and hash cover the same bytes. Parsing judges
 * no signature: callers ask SigBy for each role and key they need.
 */
#include "registry/statement.h"

#include <algorithm>

#include "base/sha256.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"
#include "registry/payloads.h"

namespace korvel::registry {

bool AllocatorCosigned(std::string_view type) {
  return std::find(kStatementTypes.begin(), kStatementTypes.end(), type) != kStatementTypes.end();
}

Result<protocol::PublicKey> Owner::key() const {
  return protocol::TrustKey{kid, alg, pub, {}}.PublicKey();
}

std::string StatementEnvelope::Marshal() const { return json::Marshal(*this); }

std::string Hash(std::span<const uint8_t> body) {
  Digest d = Sha256(body);
  // 256 bits at 6 per character fill 42 characters and leave 4 bits for the 43rd.
  return B64UrlEncode(std::span<const uint8_t>(d.data(), d.size()));
}

std::string NewStatementBody(Statement st) {
  st.pv = 1;
  return json::Marshal(st);
}

StatementEnvelope NewStatementEnvelope(std::string_view body) {
  return StatementEnvelope{1, std::string(kPurposeStatement), B64UrlEncode(body), std::nullopt};
}

Status SignStatement(StatementEnvelope& env, const protocol::Signer& signer,
                     std::string_view role) {
  std::optional<Bytes> body = B64UrlDecode(env.b);
  if (!body) return Fail("registry: body isn't base64url");
  Bytes sig = KORVEL_TRY(signer.Sign(protocol::SigningInput(kPurposeStatement, *body)));
  protocol::PublicKey pub = signer.Public();
  // Created only after decoding and signing succeed, so a failure can't turn null sigs into an
  // empty list.
  if (!env.sigs) env.sigs.emplace();
  env.sigs->push_back(Sig{pub.Kid(), pub.Alg, std::string(role), B64UrlEncode(sig)});
  return Ok();
}

bool Parsed::SigBy(std::string_view role, const protocol::PublicKey& key) const {
  if (!Env.sigs) return false;
  const std::string kid = key.Kid();
  Bytes input;  // made once, on the first candidate
  for (const Sig& s : *Env.sigs) {
    if (s.role != role || s.kid != kid || s.alg != key.Alg) continue;
    std::optional<Bytes> raw = B64UrlDecode(s.s);
    if (!raw) continue;
    if (input.empty()) input = protocol::SigningInput(kPurposeStatement, Body);
    // A failed check moves on, so a bad signature can't hide a good one listed later under the
    // same kid.
    if (key.VerifySig(input, *raw)) return true;
  }
  return false;
}

Result<Parsed> ParseStatement(std::string_view data) {
  Parsed p;
  KORVEL_TRY(protocol::DecodeStrict(data, kLimit, &p.Env));
  if (p.Env.tv != 1 || p.Env.p != kPurposeStatement)
    return Fail("registry: not a registry statement envelope");
  std::optional<Bytes> body = B64UrlDecode(p.Env.b);
  if (!body) return Fail("registry: body isn't base64url");
  p.Body = std::move(*body);
  // Base64url makes 4 characters of 3 bytes, so an envelope within 4194304 bytes carries a body
  // under 3145728.
  KORVEL_TRY(protocol::DecodeStrict(p.Body, kLimit, &p.St));
  p.Hash = Hash(p.Body);
  return p;
}

}  // namespace korvel::registry
