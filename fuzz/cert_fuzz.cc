// Feeds outside bytes to the overlay certificate reader (raw and PEM), the
// signing-key PEM reader and partner CA admission. They must refuse what they
// cannot read, never crash, and whatever they accept must re-encode to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "admission/admission.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "harness.h"

namespace {

const korvel::dadaze::cert::testing::SoftKey& OwnKey() {
  static const auto* k = new korvel::dadaze::cert::testing::SoftKey(
      korvel::dadaze::cert::testing::SoftKey::Ed25519(9));
  return *k;
}

// A CA of OwnKey() whose bounds hold every host's networks and times.
const korvel::dadaze::cert::Certificate& OwnCA() {
  using namespace korvel;
  static const auto* ca = [] {
    dadaze::cert::Details d;
    d.name = "fuzz CA";
    d.networks = {*IPPrefix::Parse("::/0"), *IPPrefix::Parse("0.0.0.0/0")};
    d.is_ca = true;
    d.not_before = FromUnixSeconds(0);
    d.not_after = FromUnixSeconds(4'102'444'800);
    return new dadaze::cert::Certificate(dadaze::cert::testing::SelfSigned(d, OwnKey()));
  }();
  return *ca;
}

}  // namespace

KORVEL_FUZZ_TARGET(cert) {
  using namespace korvel;
  using namespace korvel::dadaze::cert;
  std::span<const uint8_t> in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<Certificate> c = Parse(in); c) {
    if (c->Marshal() != Bytes(in.begin(), in.end())) std::abort();
    Result<FromPEM> back = ParsePEM(c->MarshalPEM());
    if (!back || !(back->cert == *c) || !back->rest.empty()) std::abort();
    fuzz::Reached("cert round trip");
    (void)c->Fingerprint();
    (void)c->Issuer();
    (void)c->CheckSignature(c->PublicKey());
    (void)c->VerifyPrivateKey(c->GetCurve(), in.first(std::min<size_t>(32, size)));
    // The mutated details signed again under the harness's own CA key (a
    // CA's by itself): what it signs must read back equal and check against
    // that key, so the writer and reader see real variety.
    Details d = c->details();
    d.curve = OwnKey().curve();
    if (d.is_ca) d.public_key = OwnKey().Public();
    if (Result<Certificate> re = Sign(d, d.is_ca ? nullptr : &OwnCA(), OwnKey().Func()); re) {
      fuzz::Reached("cert re-signed");
      Result<Certificate> again = Parse(re->Marshal());
      if (!again || !(*again == *re) || !again->CheckSignature(OwnKey().Public())) std::abort();
    }
  }
  if (Result<FromPEM> p = ParsePEM(text); p) {
    if (Parse(p->cert.Marshal())->Fingerprint() != p->cert.Fingerprint()) std::abort();
  }
  if (Result<SigningKeyFromPEM> k = ParseSigningKeyPEM(text); k) {
    Result<std::string> again = MarshalSigningKeyPEM(k->key);
    if (!again || ParseSigningKeyPEM(*again)->key != k->key) std::abort();
  }
  registry::State state;
  state.orgs["org_p"].allocation = *IPPrefix::Parse("fd14:4fb8:1::/48");
  admission::Verdict v = admission::Admit(text, &state, "org_p", "org_me", {}, size % 2 == 0,
                                          FromUnixSeconds(1'800'000'000));
  if (v.ok != v.reasons.empty()) std::abort();
  return 0;
}
