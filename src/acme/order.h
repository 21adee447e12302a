// One ACME order with dns-01 challenges: every challenge value is published
// through the caller's TXT writer before any challenge is answered, the
// authorizations and the order are polled (Retry-After honoured), the CSR is
// finalized and the chain fetched. The published values are removed on
// every way out under a context that is never cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/client.h"
#include "base/context.h"
#include "base/error.h"

namespace korvel::acme {

// Writes and removes one challenge value for a certificate name.
struct TXTWriter {
  std::function<Status(const Context&, std::string_view name, std::string_view value)> Add;
  std::function<Status(const Context&, std::string_view name, std::string_view value)> Remove;
};

// The dns-01 value of a token for the account key: base64url(SHA-256(token
// "." JWK thumbprint)).
std::string DNS01Value(const crypto::PublicKey& account, std::string_view token);

// Orders the names (the first led by "*."), answers their dns-01 challenges
// through txt and finalizes with the DER CSR; the chain PEM. The whole order
// ends by deadline.
Result<std::string> Order(const Context& ctx, Client& c, const std::vector<std::string>& names,
                          std::span<const uint8_t> csr_der, const TXTWriter& txt,
                          std::chrono::seconds deadline = std::chrono::minutes(5));

// Revokes the chain's leaf with the reason code (RFC 5280: 1 key
// compromise, 5 cessation of operation), signed by the account; an
// "alreadyRevoked" answer counts as done.
Status Revoke(const Context& ctx, Client& c, std::string_view chain_pem, int reason);

inline constexpr std::string_view kAlreadyRevoked = "urn:ietf:params:acme:error:alreadyRevoked";

}  // namespace korvel::acme
