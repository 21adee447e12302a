/*
 * Reads, seals, hashes and verifies home proofs, short statements signed by a device key and
 * naming a home org and the org asking. The other functions go through ParseHomeProof, which
 * checks the JSON form and then calls Validate for the value rules. Only VerifyHomeProof checks a
 * signature, the expected orgs and the clock. Refusals made here wrap kErrHomeProofRefused with a
 * reason.
 */
#include "protocol/home_proof.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "protocol/home_approval.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {

const Error kErrHomeProofRefused = NewError("protocol: home proof refused");

namespace {

constexpr size_t kOrgMax = 128;
// How far a proof's making time may lie from the verifier's clock.
constexpr int64_t kWindowMs = 120'000;

Error refuseProof(std::string_view reason) { return Error::Wrap(kErrHomeProofRefused, reason); }

}  // namespace

// The prefix home:: still finds the namespace although home is also a member here, because a name
// before :: is looked up only among namespaces and types.
Status HomeProof::Validate() const {
  if (pv != 1) return Fail(refuseProof(fmt::format("pv {}", pv)));
  if (!home::Sized(home, kOrgMax) || !home::Sized(aud, kOrgMax))
    return Fail(refuseProof(fmt::format("home and aud are org ids of at most {} bytes", kOrgMax)));
  if (home == aud) return Fail(refuseProof("home and aud are the same org"));
  if (!home::KidForm(kid)) return Fail(refuseProof("kid"));
  if (ts <= 0) return Fail(refuseProof("ts"));
  // The length is that of the decoded bytes, so the nonce text itself is longer than 16
  // characters.
  if (!home::B64Of(nonce, 16)) return Fail(refuseProof("nonce isn't 16 bytes, base64url"));
  if (!passkey.empty() && !home::B64Of(passkey, 32))
    return Fail(refuseProof("passkey isn't a 32-byte hash, base64url"));
  return Ok();
}

Result<HomeProof> ParseHomeProof(std::string_view body) {
  // home::Strict and home::Keys would wrap kErrMalformedHomeApproval, so the same steps are
  // written out here to keep this unit's own error identity.
  if (Status s = CheckStrict(body, kHomeBodyLimit); !s) return Fail(refuseProof(s.error().text()));
  Result<boost::json::value> v = json::Parse(body);
  if (!v) return Fail(refuseProof(v.error().text()));
  const boost::json::object* obj = v->if_object();
  if (!obj) return Fail(refuseProof("the body isn't an object"));
  const auto& fields = home::JsonFields<HomeProof>();
  for (const auto& kv : *obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (!fields.contains(k))
      return Fail(refuseProof(fmt::format("the body has no field {}", Quote(k))));
  }
  for (std::string_view k : {"pv", "home", "aud", "kid", "ts", "nonce"})
    if (!obj->contains(boost::json::string_view(k.data(), k.size())))
      return Fail(refuseProof(fmt::format("no {}", Quote(k))));
  if (const boost::json::value* pk = obj->if_contains("passkey");
      pk && pk->is_string() && pk->get_string().empty())
    return Fail(refuseProof("passkey is a hash or absent"));
  HomeProof p;
  if (Status s = json::Unmarshal(body, &p); !s) return Fail(refuseProof(s.error().text()));
  KORVEL_TRY(p.Validate());
  return p;
}

Result<Envelope> SealHomeProof(const Signer& signer, HomeProof p) {
  p.pv = 1;
  // Checked before encoding, so a proof is never signed by a key other than the one it names.
  if (p.kid != signer.Public().Kid())
    return Fail(refuseProof("the proof names another key than the one signing it"));
  std::string enc = json::Marshal(p);
  // Reads the encoding back so that nothing is signed that the reader would refuse.
  KORVEL_TRY(ParseHomeProof(enc));
  return Seal(signer, "home-proof", AsBytes(enc), false);
}

// Takes no key, so a result says nothing about the signature.
Result<std::string> HomeProofHash(std::string_view envelope) {
  Result<Envelope> env = ParseEnvelope(envelope, kHomeBodyLimit);
  if (!env) return Fail(refuseProof(env.error().text()));
  if (env->p != "home-proof")
    return Fail(refuseProof(fmt::format("the envelope isn't a home proof (p {})", Quote(env->p))));
  Result<Bytes> body = env->Body();
  if (!body) return Fail(refuseProof(body.error().text()));
  HomeProof p = KORVEL_TRY(ParseHomeProof(AsText(*body)));
  if (p.kid != env->kid)
    return Fail(refuseProof("the proof names another key than the envelope's"));
  // The body's hash, as text, is hashed again behind a fixed first line, which keeps this value
  // distinct from the plain body hash. It depends on the body alone and not on the signature.
  return BodyHash(AsBytes("korvel/1/home-proof-passkey\n" + BodyHash(*body)));
}

Result<HomeProof> VerifyHomeProof(std::string_view envelope, const PublicKey& key,
                                  std::string_view home, std::string_view aud, Time now) {
  Result<Envelope> env = ParseEnvelope(envelope, kHomeBodyLimit);
  if (!env) return Fail(refuseProof(env.error().text()));
  // Another purpose is turned away before the key is used, and it gets the same message as a bad
  // signature.
  Result<Bytes> body = env->p == "home-proof" ? env->Verify(key) : Fail(kErrPurpose);
  if (!body)
    return Fail(refuseProof("the signature doesn't verify as a home proof by the device key"));
  HomeProof p = KORVEL_TRY(ParseHomeProof(AsText(*body)));
  if (p.kid != key.Kid()) return Fail(refuseProof("the proof names another key"));
  if (p.home != home) return Fail(refuseProof("the proof is for another home org"));
  if (p.aud != aud) return Fail(refuseProof("the proof is for another org than the one asking"));
  // Both sides are in microseconds, and 128 bits keep a large ts from overflowing when multiplied
  // by 1000. A difference of exactly 120000000 either way passes; one more is refused.
  __int128 skewUs =
      static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(p.ts) * 1000;
  if (skewUs > kWindowMs * 1000 || skewUs < -kWindowMs * 1000)
    return Fail(refuseProof("the proof is outside the time window"));
  return p;
}

}  // namespace korvel::protocol
