// IMDSToken: bearer tokens for a managed identity, read from the instance
// metadata service's token endpoint and kept until 5 minutes before they
// expire. Shared by pointer; every caller queues on one mutex, held across
// the fetches and the waits between them. Set the fields before the first
// Token call and leave them alone afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "signer/custody/contracts.h"

namespace korvel::signer {

class IMDSToken final : public TokenSource {
 public:
  IMDSToken() = default;
  explicit IMDSToken(std::string client_id, std::string resource = {})
      : ClientID(std::move(client_id)), Resource(std::move(resource)) {}

  // The cached token while the clock reads before its expiry less 5
  // minutes; else a fresh one, in up to three attempts 500 ms and then 1 s
  // apart. Only transport failures, 429 and 5xx answers are tried again.
  // Errors: the transport's, unchanged; "IMDS: HTTP %d"; "IMDS: no
  // access_token in the response"; "IMDS: token for %q, not %q" (answered,
  // asked); "IMDS: bad expires_on"; the context's error when it ends
  // during a wait. A failure leaves the cache as it was.
  Result<std::string> Token(const Context& ctx) override;

  std::string Endpoint;  // empty: the platform's (Azure().imds_token_url)
  std::string ClientID;  // a user-assigned identity's client id; sent only when set
  std::string Resource;  // empty: Azure Storage (Azure().storage_resource)
  std::shared_ptr<const net::HttpClient> HTTP;  // null: a proxy-free client, 10 s time-out
  korvel::Clock Clock;                          // default: the system clock

 private:
  struct Fetched {
    std::string token;
    Time expiry;
  };
  Result<Fetched> fetch(const Context& ctx, bool* retryable) const;

  Mutex mu_;
  std::string token_ GUARDED_BY(mu_);  // empty: none cached
  Time expiry_ GUARDED_BY(mu_){};
};

}  // namespace korvel::signer
