// The access configuration group of Core: the passkey relying party, the
// console's origins, the session and invite lengths, self-serve caps, the
// legal texts and the same-TPM check with its roots. The control role fills
// it before start-up; it is only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "protocol/keys.h"

namespace korvel::auth {
class OIDCVerifier;
class PasskeyStore;
}  // namespace korvel::auth

namespace korvel::core {

struct LegalPin;  // the control configuration's "legal" object (core/people/legal.h)

// The same-TPM check's question and answer (core/access/same_tpm.h).
struct SameTPMInput {
  std::string Claims;  // the join tech member's claims, raw JSON
  Bytes Challenge;
  protocol::PublicKey Kid1;  // the console key: the signing key
  protocol::PublicKey Kid2;  // the agent's machine key
  std::vector<Bytes> Roots;  // DER X.509 TPM roots
  bool Chain = false;
  Time Now{};
};

struct SameTPMResult {
  bool OK = false;
  std::string Reason;
  std::string AIKThumbprint;
  std::string Manufacturer;
};

// The same-TPM check of a join. May be called from any task at once.
class SameTPMCheck {
 public:
  virtual ~SameTPMCheck() = default;
  virtual SameTPMResult Check(const SameTPMInput& in) const = 0;
};

// The default until InitAccess (core/access/init_access.h) installs the
// built-in check: nothing is proven, for the reason "core: SameTPM isn't
// built in this build".
class NoSameTPMCheck final : public SameTPMCheck {
 public:
  SameTPMResult Check(const SameTPMInput&) const override {
    return {.OK = false, .Reason = "core: SameTPM isn't built in this build"};
  }
};

// The passkey relying party.
struct RPConfig {
  std::string id;
  std::vector<std::string> origins;
};

// The console's origins; dezu is the early build's origin (also listed in
// origins) or empty.
struct ConsoleOrigins {
  std::vector<std::string> origins;
  std::string dezu;
};

// Self-serve sign-up caps; zero or less means the default (3 and 50).
struct SelfServe {
  int64_t per_ip_per_day = 0;
  int64_t per_day = 0;
};

struct Access {
  RPConfig RP;
  ConsoleOrigins Console;
  std::shared_ptr<auth::OIDCVerifier> OIDC;
  std::shared_ptr<auth::PasskeyStore> Passkeys;
  // Zero until the control role sets the access defaults (16 h, 16 h, 7 days).
  Duration SessionTTL{0};
  Duration IdleTTL{0};
  Duration InviteTTL{0};
  std::shared_ptr<const struct SelfServe> SelfServe;  // absent: no self-serve caps
  std::shared_ptr<const LegalPin> Legal;              // absent: no legal texts
  bool InviteV2 = false;
  std::vector<Bytes> TPMRoots;  // DER X.509 certificates
  bool SameTPMChain = false;
  std::shared_ptr<const SameTPMCheck> SameTPM = std::make_shared<NoSameTPMCheck>();
};

}  // namespace korvel::core
