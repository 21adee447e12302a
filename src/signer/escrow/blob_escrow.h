// AzureBlobEscrow: the escrow store in an Azure Blob Storage container
// (REST version "2023-11-03"), create-only through "If-None-Match: *", so
// two writers of one name get one success and one kErrEscrowExists. Each
// request is authorised by a bearer token from Token when there is one,
// else by the shared-access signature SAS. A value type; copies share the
// token source (and its cache). Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "signer/custody/contracts.h"

namespace korvel::signer {

class AzureBlobEscrow final : public EscrowStore {
 public:
  AzureBlobEscrow() = default;
  // A store authorised by a token source (a managed identity).
  AzureBlobEscrow(std::string container_url, std::shared_ptr<TokenSource> token)
      : ContainerURL(std::move(container_url)), Token(std::move(token)) {}
  // A store authorised by a shared-access signature.
  AzureBlobEscrow(std::string container_url, std::string sas)
      : ContainerURL(std::move(container_url)), SAS(std::move(sas)) {}

  // The blob's bytes, cut at 1 MiB. Transport failures are the client's,
  // unchanged; another status than 200 is the Azure error below.
  Result<Bytes> Get(const Context& ctx, std::string_view name) override;
  // Creates the blob: kErrEscrowExists on 409 or 412; a transport failure
  // is "escrow: azure: %w".
  Status Put(const Context& ctx, std::string_view name, std::span<const uint8_t> data) override;
  // Every blob name of the container, ascending, page by page (at most 100
  // pages of 5000). Names are not held to the escrow name pattern.
  // Failures: "escrow: azure: list: %w", "escrow: azure: list: more than
  // 100 pages", the Azure error.
  // The Azure error: "escrow: azure: HTTP %d (%s)" with the
  // "x-ms-error-code" header, or "escrow: azure: HTTP %d" without one.
  // A token failure: "escrow: azure: managed identity: %w".
  Result<std::vector<std::string>> List(const Context& ctx) const;

  std::string ContainerURL;  // https://<account>.<blob host>/<container>, a trailing "/" allowed
  std::string SAS;           // with or without its leading "?"; unused beside a token source
  std::shared_ptr<TokenSource> Token;
  std::shared_ptr<const net::HttpClient> HTTP;  // null: a client per call, 30 s time-out

 private:
  Result<std::string> blobURL(std::string_view name) const;
  Status authorize(const Context& ctx, net::Headers& headers) const;
};

// A store on a container URL for a user-assigned managed identity. The URL
// must be https, on the Azure Blob Storage host suffix, without port,
// query, fragment or user information, with the container as its only
// path segment. Refusals: "escrow: container URL %q: %w" (unparsable),
// "escrow: container URL %q isn't https://<account><suffix>/<container>",
// "escrow: the container URL needs the managed identity's client_id".
Result<AzureBlobEscrow> NewAzureVaultContainer(std::string_view container_url,
                                               std::string_view client_id);
// One store per container name, in order, under endpoint (trailing "/"
// dropped); each with its own token source. The first failure, no stores.
Result<std::vector<AzureBlobEscrow>> NewAzureVaultContainers(std::string_view endpoint,
                                                             std::string_view client_id,
                                                             const std::vector<std::string>& names);

}  // namespace korvel::signer
