// Test-only: signing keys that make real JWS tokens (RS256, ES256, EdDSA)
// and a small identity provider on loopback that serves its discovery
// document and key set, with knobs for rotation, outages, slowness and
// oversized bodies. TestIdp's setters are thread-safe; TestKey is immutable.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "net/server.h"

namespace korvel::auth::testing {

class TestKey {
 public:
  // alg is "RS256", "ES256" or "EdDSA"; rsa_bits only for RS256.
  TestKey(std::string alg, std::string kid, int rsa_bits = 2048);
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::string& alg() const { return alg_; }
  const std::string& kid() const { return kid_; }

  // header.claims.signature over the given JSON texts, as they are.
  std::string SignRaw(std::string_view header_json, std::string_view claims_json) const;
  // With the header {"alg":..,"kid":..,"typ":"JWT"}; no kid member when
  // with_kid is false.
  std::string Sign(std::string_view claims_json, bool with_kid = true) const;
  // The raw signature of msg in the JWS form of alg.
  std::string SignatureOf(std::string_view msg) const;
  // The public JWK as a JSON object, with "use":"sig" and "alg".
  std::string Jwk() const;

 private:
  std::string alg_, kid_;
  crypto::PrivateKey key_;
};

class TestIdp {
 public:
  TestIdp();
  ~TestIdp();

  // "http://127.0.0.1:<port>"
  const std::string& base() const { return base_; }

  // The key set served: {"keys":[...]} of these keys' JWKs.
  void Publish(const std::vector<const TestKey*>& keys);
  // Serves this text as the key set body instead.
  void PublishRaw(std::string body);
  // The "issuer" member of the discovery document; default base().
  void SetDiscoveryIssuer(std::string iss);
  // The "jwks_uri" member; default base() + "/jwks".
  void SetJwksUri(std::string uri);
  // Every answer has this status (200: normal).
  void SetStatus(int status);
  // Every answer waits this long first (ends early when the request's
  // connection goes away).
  void SetDelay(std::chrono::milliseconds d);

  int discovery_fetches() const { return discovery_fetches_.load(); }
  int jwks_fetches() const { return jwks_fetches_.load(); }

 private:
  net::Response Serve(const net::Request& r);

  mutable std::mutex mu_;
  std::string jwks_body_ = "{\"keys\":[]}";
  std::string discovery_issuer_;
  std::string jwks_uri_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> discovery_fetches_{0}, jwks_fetches_{0};
  std::string base_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace korvel::auth::testing
