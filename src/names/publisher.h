// The DNS publish API's client in the control role: it completes each
// publish request (version, time, a fresh nonce, the org's current trust
// document), has the controller key seal it through the signer, posts it and
// turns the answer into a result or an error matching core's kErrRefused.
// It never retries. Holds only its settings: any number of tasks may call it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/service/dns_config.h"
#include "dnsauth/server.h"
#include "protocol/envelope.h"

namespace korvel::core {
struct Core;
}  // namespace korvel::core
namespace korvel::net {
class HttpClient;
}

namespace korvel::names {

// Seals a request body as a "dns-req" envelope.
using Sealer =
    std::function<Result<protocol::Envelope>(const Context&, std::span<const uint8_t> body)>;
// The current trust document envelope of the org a request names.
using TrustReader = std::function<Result<Bytes>(const Context&, std::string_view org)>;

// The control role's: the trust documents from the core's store, and the
// seal by the controller key through the core's signer. Each refers to c,
// which must outlive it.
TrustReader StoredTrust(core::Core& c);
Sealer ControllerSeal(core::Core& c);

class Publisher final : public core::DNSPublisher {
 public:
  std::string URL;
  std::shared_ptr<const net::HttpClient> HTTP;  // none: a new 30 s client per request
  // What a request naming an org without its trust document carries; none:
  // it goes without.
  TrustReader Trust;
  Sealer Seal;  // none: every request fails before it is sent
  Clock Now;    // default: the system clock

  // Completes, seals and posts the request; a status other than 200 gives
  // the answer and "%w: publish API: HTTP %d: %s" over kErrRefused.
  Result<dnsauth::Resp> Send(const Context& ctx, dnsauth::Req req) const;

  // The zone's DS records; an answer without any (one that didn't decode
  // included) fails, so no zone statement drops the zone's DS.
  Result<std::vector<std::string>> ZoneDS(const Context& ctx, const OrgID& org,
                                          std::string_view zone) const override;

  // 16 random bytes, unpadded base64url.
  static std::string nonce();

 private:
  Status setRRSet(const Context& ctx, const OrgID& org, std::string_view zone,
                  std::string_view label, std::string_view type,
                  const std::vector<std::string>& values, int64_t generation,
                  bool gated) const override;
  Status txtAdd(const Context& ctx, const OrgID& org, const core::TXTValue& txt) const override;
  Status txtRemove(const Context& ctx, const OrgID& org, const core::TXTValue& txt) const override;
};

}  // namespace korvel::names
