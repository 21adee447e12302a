// Key sources of the issue-tracker kind: the bytes of a secret kept in a
// file of this host or in an Azure Key Vault secret. The issue-tracker
// client and the bug watch's model key read their keys through them, again
// for every use, so a rotated key is picked up. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace korvel::signer {
class TokenSource;
}
namespace korvel::net {
class HttpClient;
}

namespace korvel::github {

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The secret's bytes; the caller clears them when done.
  virtual Result<Bytes> AppKey(const Context& ctx) const = 0;
};

// A key on a file path. Reading refuses a file any group or other
// permission bit is set on: "the key file %s is readable by group or others
// (mode %v)" with the bits in symbolic form ("-rw-r--r--").
std::shared_ptr<const KeySource> FileKey(std::string path);

// A key in an Azure Key Vault secret read with a managed identity. Checks,
// in order: the vault URL is https://<vault>.vault.azure.net with nothing
// after the host ("bugintake: vault_url %q isn't https://<name>.vault.azure.net"),
// the secret name is 1-127 of [0-9A-Za-z-] ("bugintake: %q isn't a Key
// Vault secret name"), the client id is set ("bugintake: the Key Vault key
// needs the managed identity's client_id"). Its AppKey gets a bearer token
// for the managed identity and reads the secret's current value: "key
// vault: secret %s: HTTP %d" for any answer but 200, "key vault: secret %s:
// no value" for one without a value.
Result<std::shared_ptr<const KeySource>> NewKeyVaultKey(std::string_view vault_url,
                                                        std::string_view secret,
                                                        std::string_view client_id);

// The Key Vault source with its parts given: tests point `token` at an IMDS
// fake and `http` at a Key Vault fake (its base address stands in for the
// vault's; null: a client of VaultURL with a 20 s time-out).
struct KeyVaultKey final : KeySource {
  std::string VaultURL;  // "https://" and the vault's host
  std::string Secret;
  std::shared_ptr<signer::TokenSource> Token;
  std::shared_ptr<const net::HttpClient> HTTP;
  Result<Bytes> AppKey(const Context& ctx) const override;
};

// Go's symbolic form of permission bits: 0644 is "-rw-r--r--".
std::string ModeText(unsigned mode);

}  // namespace korvel::github
