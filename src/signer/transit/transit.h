// The Vault transit key backend: every private key is a non-exportable
// Ed25519 key inside a Vault transit engine, which signs on request; the
// signer never sees a private key. Only `KeyBackend`: no import, sealing,
// escrow or restore. Holds no lock and no cache; safe from any thread, each
// operation its own Vault requests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "net/client.h"
#include "signer/custody/contracts.h"

namespace korvel::signer {

// The backend's name in key records and in its attestation.
inline constexpr std::string_view kBackendTransit = "transit";
// The engine path when none is configured.
inline constexpr std::string_view kTransitDefaultMount = "transit";
// The only Vault key names the backend ever sends.
inline constexpr std::string_view kTransitNamePattern = "^korvel-[a-z0-9_-]{1,120}$";

// True iff name matches kTransitNamePattern.
bool ValidTransitName(std::string_view name);

// "korvel-" + scope + "-" + class + "-" + 12 random hex digits: scope is
// the org id in lower case with "_" turned into "-" ("instance" for no
// org), class drops the text "registry-".
std::string TransitName(std::string_view key_class, const std::optional<OrgID>& org);

// The options of the client used when none is given: a 15 s time-out and
// answers cut at 1 MiB. A client given instead must also have an empty
// base_url (the backend sends whole URLs).
net::ClientOptions TransitClientOptions();

class Transit : public KeyBackend {
 public:
  // addr: "http(s)://host:port" (checked by the configuration); mount: the
  // engine path, kTransitDefaultMount when empty; records must outlive the
  // backend; http: null for a client of TransitClientOptions.
  Transit(std::string addr, std::string mount, std::string token, KeyRecords* records,
          std::shared_ptr<const net::HttpClient> http = nullptr);
  ~Transit() override;
  Transit(const Transit&) = delete;
  Transit& operator=(const Transit&) = delete;

  Result<BackendAttestation> Attest(const Context& ctx) override;
  Result<std::pair<KeyRef, Bytes>> Generate(const Context& ctx, std::string_view key_class,
                                            const std::optional<OrgID>& org) override;
  Result<Bytes> Public(const Context& ctx, std::string_view ref) override;
  Result<Bytes> Sign(const Context& ctx, std::string_view ref,
                     std::span<const uint8_t> message) override;

  std::string Addr;
  std::string Mount;
  std::string Token;  // cleared when the backend ends
  KeyRecords* Records;
  std::shared_ptr<const net::HttpClient> HTTP;

 private:
  // One request to path (below "/v1/"), with a JSON body when given; the
  // answer's body (at most 1 MiB) for a status below 300. A status of 300
  // or above is "transit: <method> <path>: HTTP <status>" carrying the
  // status; a failure to send is returned unchanged.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                         const std::string* body) const;
  template <class T>
  Status Call(const Context& ctx, std::string_view method, std::string_view path,
              const std::string* body, T* answer) const;
  // The Ed25519 public key of a Vault key, refused unless the key is
  // Ed25519, not exportable and without plaintext backup.
  Result<Bytes> ReadPublic(const Context& ctx, std::string_view name) const;
};

}  // namespace korvel::signer
