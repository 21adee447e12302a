// KeyVaultRequests: the operator requests, read afresh on every call from
// one secret of an Azure Key Vault with a bearer token of the signer's
// managed identity. The secret's value is {"v":1,"requests":[...]}. Only
// the token is cached (by the token source). Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "signer/custody/contracts.h"

namespace korvel::signer {

class KeyVaultRequests final : public OperatorRequestReader {
 public:
  // The requests in the secret's order; none when it has no "requests".
  // Failures: the token source's and the transport's, unchanged; "key
  // vault: HTTP %d"; "key vault: %w" (an answer without a string "value");
  // "operator requests: %w" (a value that is not the document);
  // "operator requests: version %d".
  Result<std::vector<OperatorRequest>> Requests(const Context& ctx) override;

  std::string VaultURL;  // "https://" + the vault's host name
  std::string Secret;    // the secret's name
  std::shared_ptr<TokenSource> Token;
  std::shared_ptr<const net::HttpClient> HTTP;  // null: a client per call, 20 s time-out
};

// The reader of secret `secret` in the vault at `vault_url`, with a token
// source for the managed identity `client_id` and the Key Vault resource.
// Refusals, checked in this order:
// "signer: operator_requests.vault_url %q isn't https://<vault><suffix>",
// "signer: operator_requests.secret %q isn't a Key Vault secret name",
// "signer: operator_requests needs the managed identity's client_id".
Result<KeyVaultRequests> NewKeyVaultRequests(std::string_view vault_url, std::string_view secret,
                                             std::string_view client_id);

}  // namespace korvel::signer
