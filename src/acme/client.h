// The ACME (RFC 8555) client's request layer: the directory, replay nonces
// (kept from every answer, one retry on badNonce), ES256 JWS requests signed
// by the account key (by its JWK until the account exists, then by the
// account URL), POST-as-GET, problem documents as typed errors, and the
// account itself. Every call is bounded by 30 s. A Client is one caller's:
// its nonce pool is guarded, the rest is set before use.
#pragma once

#include <boost/describe.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "crypto/key.h"
#include "net/http.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::acme {

// An ACME problem document (RFC 8555 section 6.7), carried as the error's
// payload: As<Problem>(err).
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:badNonce", ...
  std::string detail;
  int64_t status = 0;
};
BOOST_DESCRIBE_STRUCT(Problem, (), (type, detail, status))

inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Directory {
  std::string newNonce, newAccount, newOrder, revokeCert, keyChange, renewalInfo;
};
BOOST_DESCRIBE_STRUCT(Directory, (),
                      (newNonce, newAccount, newOrder, revokeCert, keyChange, renewalInfo))

// The error of a refused answer: "acme: <type>: <detail>" carrying the
// Problem (its status the answer's when the document has none), or
// "acme: HTTP <status>: <the body's first 200 bytes>" when the body is no
// problem document.
Error problemError(const net::Response& resp);

// The account key as a JWK with its members in lexical order (the text its
// thumbprint hashes).
std::string JWK(const crypto::PublicKey& pub);

class Client {
 public:
  std::string DirectoryURL;
  std::shared_ptr<const net::HttpClient> HTTP;  // none: a 30 s client trusting the system
  crypto::PrivateKey Key;                       // the account key (P-256)
  std::string KID;                              // the account URL, once known
  std::string UserAgent;                        // empty: the HTTP library's own

  Result<Directory> directory(const Context& ctx);
  // A signed POST of payload (JSON text; nullopt: POST-as-GET) to url. A
  // problem answer is an error "acme: <type>: <detail>" carrying the
  // Problem; badNonce is tried once more with the answer's nonce.
  Result<net::Response> post(const Context& ctx, const std::string& url,
                             const std::optional<std::string>& payload);
  // Registers the account key (or finds its account) and keeps the URL.
  Result<std::string> Register(const Context& ctx);

  // Puts a nonce in the pool (tests give a stale one).
  void addNonce(std::string n);

 private:
  Result<std::string> nonce(const Context& ctx);
  Result<net::Response> postOnce(const Context& ctx, const std::string& url,
                                 const std::optional<std::string>& payload);
  const net::HttpClient& http();

  std::optional<Directory> dir_;
  std::shared_ptr<const net::HttpClient> own_;
  Mutex mu_;
  std::vector<std::string> nonces_ GUARDED_BY(mu_);
};

}  // namespace korvel::acme

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::acme::Directory);
KORVEL_JSON_EXTERN(Unmarshal, korvel::acme::Problem);
KORVEL_JSON_EXTERN(Marshal, korvel::acme::Directory);
KORVEL_JSON_EXTERN(Marshal, korvel::acme::Problem);
