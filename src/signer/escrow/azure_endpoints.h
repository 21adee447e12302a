// The Azure platform's fixed addresses: the public host suffixes that
// container and vault URLs must end with, the instance metadata service's
// token endpoint and the resource identifiers tokens are asked for. Tests
// point them at loopback with SetAzureEndpoints before the code under test
// runs; reading and setting are safe from any thread.
#pragma once

#include <string>

namespace korvel::signer {

struct AzureEndpoints {
  std::string blob_host_suffix = ".blob.core.windows.net";
  std::string vault_host_suffix = ".vault.azure.net";
  std::string imds_token_url = "http://169.254.169.254/metadata/identity/oauth2/token";
  std::string storage_resource = "https://storage.azure.com/";
  std::string vault_resource = "https://vault.azure.net";
};

// The values in force.
AzureEndpoints Azure();
// Replaces them (tests only).
void SetAzureEndpoints(AzureEndpoints endpoints);

}  // namespace korvel::signer
