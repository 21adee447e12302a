// Test-only: signing keys that make real JWS tokens (RS256, ES256, EdDSA)
// and a small identity provider on loopback that serves its discovery
// document and key set, with knobs for rotation, outages, slowness and
// oversized bodies. TestIdp's setters are thread-safe; TestKey is immutable.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "crypto/key.h"
#include "net/http.h"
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

// The sign-in side of TestIdp: an authorization endpoint (code flow with
// PKCE S256, checked at the token endpoint; state and nonce handed back), a
// token endpoint (authorization-code and refresh grants) and a tenant's
// admin-consent endpoint. Tokens are signed with the provider's own key.
struct SignInKnobs {
  // The provider's error for the authorization request (the redirect then
  // carries error and error_description instead of a code).
  std::string authorize_error, authorize_error_description;
  // Every token request is refused with 400 and these.
  std::string token_error, token_error_description;
  // Shapes the claims of the tokens before signing: mis-shaped tokens.
  std::function<void(boost::json::object& id, boost::json::object& access)> shape;
  bool no_refresh_token = false;
  std::string id_token_text;   // when set, answered as the ID token as it is
  bool rotate_refresh = true;  // a refresh grant answers a new refresh token
  std::chrono::milliseconds token_delay{0};
  // Overrides of the discovery document's endpoints; empty: this server's.
  std::string authorization_endpoint, token_endpoint;
  // The query the admin-consent redirect carries besides the state;
  // empty: "admin_consent=True&tenant=<tenant>".
  std::string consent_answer;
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

  void SetSignIn(SignInKnobs k);
  // The key the sign-in's tokens are signed with: publish it for a
  // verifier that should take them.
  const TestKey& token_key() const { return *token_key_; }
  // The issuer the tokens carry: the discovery issuer.
  std::string issuer() const;
  // The form of the last token request and the last authorization query.
  std::string last_token_form() const;
  std::string last_authorize_query() const;
  int token_requests() const { return token_requests_.load(); }

  int discovery_fetches() const { return discovery_fetches_.load(); }
  int jwks_fetches() const { return jwks_fetches_.load(); }

 private:
  net::Response Serve(const net::Request& r);
  net::Response Authorize(const net::Request& r);
  net::Response Token(const net::Request& r);
  net::Response AdminConsent(const net::Request& r, std::string_view tenant);
  std::string Tokens(const std::string& client_id, const std::string& nonce,
                     const std::string& scope, bool with_refresh);

  struct Grant {
    std::string challenge, nonce, client_id, redirect_uri, scope;
  };
  SignInKnobs knobs_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, std::string> refresh_;  // token -> client id
  std::string last_token_form_, last_authorize_query_;
  std::unique_ptr<TestKey> token_key_;
  std::atomic<int> token_requests_{0};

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

// A browser for tests: it fetches the authorization (or consent) URL and
// follows the provider's redirect to the loopback callback, on a thread of
// its own, so the sign-in that opened it can go on. Safe from any thread.
class ScriptedBrowser {
 public:
  struct Visit {
    std::string url;
    int status = 0;
    std::string body;
    net::Headers headers;
  };
  struct Script {
    // Fetches the callback first with another state (a foreign callback).
    bool foreign_first = false;
    // Fetches the callback a second time, this long after the first.
    std::optional<std::chrono::milliseconds> again_after;
    // Never follows the redirect (the person doesn't finish).
    bool stall = false;
  };

  ScriptedBrowser() = default;
  explicit ScriptedBrowser(Script s) : script_(s) {}
  ~ScriptedBrowser();  // Wait()

  // The open function for a sign-in or consent; an error when fail is set.
  std::function<Status(const std::string& url)> Opener();
  // Joins the browser's threads.
  void Wait();
  // Every callback visit so far, in the order they finished.
  std::vector<Visit> visits() const;
  std::string opened() const;

 private:
  void Run(std::string url);
  Visit Get(const std::string& url) const;

  Script script_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Visit> visits_;
  std::string opened_;
};

}  // namespace korvel::auth::testing
