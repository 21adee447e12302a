// Browser single sign-on with an OpenID Connect provider: discovery, the
// authorization-code flow with PKCE answered on a one-shot loopback server,
// the token exchange and the silent refresh. A Flow holds no state between
// calls; one SignIn owns its listener, server, state and verifier until it
// returns. Safe to call from several threads at once.
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "signin/sso.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::signin {

// What the token endpoint answered; each may be empty.
struct Tokens {
  std::string id_token;
  std::string access_token;
  std::string refresh_token;
};

// Opens a URL in a browser; returns once the opener has started.
using OpenFn = std::function<Status(const std::string& url)>;

// The part of the discovery document that is read.
struct Endpoints {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
};
BOOST_DESCRIBE_STRUCT(Endpoints, (), (issuer, authorization_endpoint, token_endpoint))

// Form fields, encoded with their keys in sorted order.
using Form = std::map<std::string, std::string, std::less<>>;

// The sign-in the profile flows call: a browser sign-in and a silent refresh.
class SSOFlow {
 public:
  virtual ~SSOFlow() = default;
  // The whole browser sign-in; the ID token must come back carrying nonce.
  // The context bounds the wait for the browser.
  virtual Result<Tokens> SignIn(const Context& ctx, std::string_view nonce) const = 0;
  // A new access token (and maybe a new refresh token), no browser.
  virtual Result<Tokens> Refresh(const Context& ctx, std::string_view refresh_token) const = 0;
};

struct Flow : SSOFlow {
  SSO sso;
  // Absent: a client with a 30 s overall time-out for each request.
  std::shared_ptr<const net::HttpClient> http;
  // Absent: OpenBrowser.
  OpenFn open;
  // The login hint, sent only when not empty.
  std::string hint;

  Result<Tokens> SignIn(const Context& ctx, std::string_view nonce) const override;
  Result<Tokens> Refresh(const Context& ctx, std::string_view refresh_token) const override;

  // The provider's endpoints, its issuer equal to sso.issuer byte for byte and
  // both endpoints passing secureEndpoint.
  Result<Endpoints> discover(const Context& ctx) const;
  // Posts the form to the token endpoint; "signin: the provider refused
  // (<error>): <description>" for any status but 200.
  Result<Tokens> token(const Context& ctx, const std::string& url, const Form& form) const;
};

// Starts "xdg-open" with the URL as one argument word (never a shell) and
// returns once it has started; its absence is an error.
Status OpenBrowser(const std::string& url);

// https, or http only to localhost or a loopback address.
bool secureEndpoint(std::string_view url);

// 32 random bytes as unpadded base64url (43 characters).
std::string random32();

// A text in double quotes, its quotes, backslashes and control characters
// escaped (the quoting of this package's messages).
std::string Quoted(std::string_view s);

// The form encoding of the fields, keys in sorted order.
std::string EncodeForm(const Form& form);

}  // namespace korvel::signin

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::signin::Endpoints);
