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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using namespace korvel::dadaze::cert;
  std::span<const uint8_t> in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<Certificate> c = Parse(in); c) {
    if (c->Marshal() != Bytes(in.begin(), in.end())) std::abort();
    Result<FromPEM> back = ParsePEM(c->MarshalPEM());
    if (!back || !(back->cert == *c) || !back->rest.empty()) std::abort();
    (void)c->Fingerprint();
    (void)c->Issuer();
    (void)c->CheckSignature(c->PublicKey());
    (void)c->VerifyPrivateKey(c->GetCurve(), in.first(std::min<size_t>(32, size)));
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
