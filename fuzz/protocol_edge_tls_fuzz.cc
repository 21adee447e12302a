// Feeds outside bytes to the TLS request check (as a request's DER), to the
// TLS document check (as a whole document's JSON, and as the chain of an
// otherwise valid document) and to the reload-unit check. They must refuse
// what they cannot read and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "protocol/strict_json.h"
#include "protocol/tls.h"

KORVEL_FUZZ_TARGET(tls) {
  using namespace korvel;
  using namespace korvel::protocol;
  static const TLSKey key = std::move(*NewTLSKey());
  static const std::string zone = "acme.example.com";
  static const std::vector<std::string> names = {"*." + zone,
                                                 TLSLabel("org_a", "dev_1", zone) + ".tls." + zone};
  std::span<const uint8_t> in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (CheckTLSCSR(in, names)) fuzz::Reached("tls request accepted");
  TLSDoc doc;
  if (DecodeStrict(text, 1 << 20, &doc)) {
    fuzz::Reached("tls document decoded");
    (void)VerifyTLSDoc(key.Public(), doc);
    (void)CheckReloadUnits(doc.reload_units);
  }
  TLSDoc chain{zone, names, std::string(64, '0'), std::string(text), "2030-01-01T00:00:00Z", {}};
  (void)VerifyTLSDoc(key.Public(), chain);
  return 0;
}
