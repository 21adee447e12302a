/*
 * Finds an issuer's signing key by its id, fetching the key set over HTTP when the cached one is
 * missing, too old or lacks the id. Key copies the issuer's entry pointer under the mutex,
 * releases it, and calls Fetch if needed, which reads the discovery document and then the key set
 * through Get. A fetched set replaces the old entry whole; entries are never changed in place, so
 * readers can go on using one without the lock.
 */
#include "auth/jwks.h"

#include <fmt/format.h>

#include "auth/issuer.h"
#include "auth/refusal.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"

namespace korvel::auth {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr Duration kDefaultTTL = std::chrono::minutes(10);
constexpr Duration kDefaultMinRefetch = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kFetchTimeout{10'000};

struct Discovery {
  std::string issuer;
  std::string jwks_uri;
};
BOOST_DESCRIBE_STRUCT(Discovery, (), (issuer, jwks_uri))

struct KeySetDoc {
  std::vector<Jwk> keys;
};
BOOST_DESCRIBE_STRUCT(KeySetDoc, (), (keys))

template <class Map>
const typename Map::mapped_type* FindKey(const Map& keys, std::string_view kid) {
  // Without a key id the choice is clear only if the set holds a single key.
  if (kid.empty()) return keys.size() == 1 ? &keys.begin()->second : nullptr;
  auto it = keys.find(kid);
  return it == keys.end() ? nullptr : &it->second;
}

}  // namespace

template <class T>
Status JWKSCache::Get(const Context& ctx, const std::string& url, T* out) const {
  std::shared_ptr<net::HttpClient> client = HTTP;
  if (!client) {
    net::ClientOptions opts;
    opts.timeout = kFetchTimeout;
    opts.max_response_bytes = kFetchBodyLimit;
    opts.truncate_response = true;
    client = std::make_shared<net::HttpClient>(std::move(opts));
  }
  net::ClientRequest req;
  req.method = "GET";
  req.path = url;  // the client has no base URL of its own here
  auto resp = client->Do(ctx, req);
  if (!resp)
    return Fail(
        Error::Wrapped(fmt::format("oidc: fetch {}: {}", url, resp.error().text()), resp.error()));
  if (resp->status != 200) return Fail(fmt::format("oidc: fetch {}: HTTP {}", url, resp->status));
  std::string_view body = resp->body;
  // Cut again because a client supplied in HTTP may have a larger limit of its own.
  if (body.size() > kFetchBodyLimit) body = body.substr(0, kFetchBodyLimit);
  return json::Unmarshal(body, out);
}

Result<JWKSCache::KeySet> JWKSCache::Fetch(const Context& ctx, std::string_view issuer) const {
  // Slashes are trimmed only to build the URL; the comparison below uses the issuer exactly as
  // given, final slash included.
  std::string_view base = issuer;
  while (base.ends_with('/')) base.remove_suffix(1);
  Discovery disc;
  KORVEL_TRY(Get(ctx, std::string(base) + "/.well-known/openid-configuration", &disc));
  if (disc.issuer != issuer)
    return Fail(Refuse("oidc_issuer", fmt::format("discovery names issuer {}, not {}",
                                                  Quote(disc.issuer), Quote(issuer))));
  // This address comes from the fetched document, so it must pass the same rule as the issuer
  // before it is requested.
  if (!IssuerURLAllowed(disc.jwks_uri))
    return Fail(Refuse("oidc_issuer", "jwks_uri " + Quote(disc.jwks_uri) + " must be https"));
  KeySetDoc doc;
  KORVEL_TRY(Get(ctx, disc.jwks_uri, &doc));
  KeySet keys;
  // Keys marked for a use other than signing are left out. Of several keys with one id, the last
  // wins.
  for (const Jwk& k : doc.keys)
    if (k.use.empty() || k.use == "sig")
      keys.insert_or_assign(
          k.kid, Converted{k, JwkPublic(k, "RS256"), JwkPublic(k, "ES256"), JwkPublic(k, "EdDSA")});
  return keys;
}

Result<crypto::PublicKey> JWKSCache::Key(const Context& ctx, std::string_view issuer,
                                         std::string_view kid, std::string_view alg) {
  KORVEL_TRY(IssuerURLAllowed(issuer));
  const Duration ttl = TTL.count() ? TTL : kDefaultTTL;
  const Duration min_refetch = MinRefetch.count() ? MinRefetch : kDefaultMinRefetch;
  // Taken before the fetch, so a set's age includes the time spent fetching it.
  const Time now = Clock();

  // This shared pointer keeps the set alive after the lock is released, even if another thread
  // replaces the map's entry.
  std::shared_ptr<const Entry> entry;
  {
    MutexLock lock(mu_);
    if (auto it = issuers_.find(issuer); it != issuers_.end()) entry = it->second;
  }
  bool fetch = !entry || now - entry->fetched > ttl;
  // With the defaults and an unknown id, a set 5 minutes old is fetched again, while one 20
  // seconds old is used as it is and the id refused.
  if (!fetch && !FindKey(entry->keys, kid) && now - entry->fetched > min_refetch) fetch = true;
  if (fetch) {
    auto keys = Fetch(ctx, issuer);
    if (keys) {
      auto fresh = std::make_shared<const Entry>(Entry{std::move(*keys), now});
      MutexLock lock(mu_);
      issuers_.insert_or_assign(std::string(issuer), fresh);
      entry = std::move(fresh);
    } else if (!entry) {
      return Fail(keys.error());
    }
    // Otherwise the old set serves as it is; its fetch time stays, so the
    // next call tries again.
  }
  // The pointer leads into the entry's map and is valid while entry is held.
  const Converted* key = FindKey(entry->keys, kid);
  if (!key)
    return Fail(Refuse("oidc_signature", fmt::format("no key {} at {}", Quote(kid), issuer)));
  return key->For(alg);
}

Result<crypto::PublicKey> JWKSCache::Converted::For(std::string_view alg) const {
  if (alg == "RS256") return rs256;
  if (alg == "ES256") return es256;
  if (alg == "EdDSA") return eddsa;
  // No branch of JwkPublic takes another name, so this yields its "oidc_alg" refusal.
  return JwkPublic(jwk, alg);
}

}  // namespace korvel::auth
