// One ACME order with dns-01 challenges: every challenge value is published
// through the caller's TXT writer before any challenge is answered, the
// authorizations and the order are polled (Retry-After honoured), the CSR is
// finalized and the chain fetched. The published values are removed on
// every way out under a context that is never cancelled.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/client.h"
#include "base/context.h"
#include "base/error.h"

namespace korvel::acme {

// Writes and removes one challenge value for a certificate name; the tag
// names the order the value belongs to, so one order's values stay apart
// from another's.
struct TXTWriter {
  using Op = std::function<Status(const Context&, std::string_view name, std::string_view value,
                                  std::string_view tag)>;
  Op Add;
  Op Remove;
};

// "acme: authorization": the authority found the wildcard's challenge
// invalid (the zone itself fails, not one device's name).
extern const Error kErrAuthorization;

// What an order gave: the chain (PEM "CERTIFICATE" blocks, leaf first) and
// the order's URL.
struct Ordered {
  std::string chain_pem;
  std::string order_url;
};

// "order:" and the lower-case hex of the first 16 bytes of SHA-256 of the
// order URL.
std::string OrderTag(std::string_view order_url);

// The dns-01 value of a token for the account key: base64url(SHA-256(token
// "." JWK thumbprint)).
std::string DNS01Value(const crypto::PublicKey& account, std::string_view token);

// The readers of the CA's answers that an order meets, as Order uses them.
//
// An authorization: valid already (an earlier order proved it), or the name
// to prove (led by "*." for a wildcard) with its dns-01 challenge's URL and
// token; "acme: no dns-01 challenge offered" when it offers none.
struct Authz {
  bool valid = false;
  bool wildcard = false;
  std::string name, challenge, token;
};
Result<Authz> ReadAuthz(const boost::json::object& az);
// Why an authorization isn't valid: its first challenge's problem, typed as
// a Problem with the text "acme: <type>: <detail>", else "acme: the
// authorization is <status>".
Error AuthzError(const boost::json::object& az);
// The wait an answer asks for: its Retry-After in whole seconds, 1 s when
// there is none or it isn't digits, at most 10 s.
std::chrono::seconds RetryAfter(const net::Response& resp);
// The certificate chain's answer: its certificates re-encoded one PEM block
// each in the order received; "acme: empty chain" without any.
Result<std::string> ChainPEM(std::string_view body);

// Orders the names (the first led by "*.", else "acme: names start with the
// zone's wildcard" before any request), answers their dns-01 challenges
// through txt under the order's tag and finalizes with the DER CSR. Errors:
// "acme: order: %w", "acme: no dns-01 challenge offered", "acme: publish
// the challenge: %w", "acme: accept: %w", "acme: authorization: %w" (over
// kErrAuthorization as well when the wildcard's challenge was found
// invalid), "acme: order not ready: %w", "acme: finalize: %w". The whole
// order ends by deadline, so a silent authority can't hold its caller.
Result<Ordered> Order(const Context& ctx, Client& c, const std::vector<std::string>& names,
                      std::span<const uint8_t> csr_der, const TXTWriter& txt,
                      std::chrono::seconds deadline = std::chrono::minutes(5));

// Revokes the chain's leaf with the reason code (RFC 5280: 1 key
// compromise, 5 cessation of operation), signed by the account; an
// "alreadyRevoked" answer counts as done.
Status Revoke(const Context& ctx, Client& c, std::string_view chain_pem, int reason);

inline constexpr std::string_view kAlreadyRevoked = "urn:ietf:params:acme:error:alreadyRevoked";

}  // namespace korvel::acme
