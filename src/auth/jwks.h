// JWKSCache: the issuers' signing keys, found by OIDC discovery and kept per
// issuer for a time-to-live, fetched again early (at most every MinRefetch)
// when a token names a key id the set lacks. Set the public fields before
// first use; after that Key may run on any number of threads at once. The
// mutex guards only the issuer map and is never held across a fetch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "auth/jwk.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "crypto/key.h"
#include "net/client.h"

namespace korvel::auth {

// The largest discovery document or key set read; longer bodies are cut
// here and so fail to decode.
inline constexpr size_t kFetchBodyLimit = 1 << 20;

class JWKSCache {
 public:
  // Absent: a client with a 10-second overall time-out, made per request.
  std::shared_ptr<net::HttpClient> HTTP;
  // default: the system clock.
  korvel::Clock Now;
  // Age after which an issuer's set is fetched again; 0 means 10 minutes.
  Duration TTL{0};
  // Least age before a set is fetched again for a missing key id; 0 means
  // 30 seconds.
  Duration MinRefetch{0};

  // The key `kid` (or, for an empty kid, the set's only key) of `issuer`,
  // converted for the token algorithm `alg`. Refusals "oidc_issuer" and
  // "oidc_signature"; fetch failures are plain errors, returned only when
  // no earlier set of the issuer is at hand.
  Result<crypto::PublicKey> Key(const Context& ctx, std::string_view issuer, std::string_view kid,
                                std::string_view alg);

 private:
  // Each key converted once per fetch for every token algorithm, since a
  // token may name any of them; a conversion's refusal is kept as well.
  struct Converted {
    Jwk jwk;
    Result<crypto::PublicKey> rs256, es256, eddsa;
    Result<crypto::PublicKey> For(std::string_view alg) const;
  };
  using KeySet = std::map<std::string, Converted, std::less<>>;
  struct Entry {
    KeySet keys;
    Time fetched;
  };

  Time Clock() const { return Now(); }
  Result<KeySet> Fetch(const Context& ctx, std::string_view issuer) const;
  template <class T>
  Status Get(const Context& ctx, const std::string& url, T* out) const;

  Mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> issuers_ GUARDED_BY(mu_);
};

}  // namespace korvel::auth
