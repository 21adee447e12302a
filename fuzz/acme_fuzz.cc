// Feeds outside bytes to the ACME client's readers of the CA's answers: a
// refused answer's problem document, the directory, an authorization, the
// Retry-After of a polled answer and the certificate chain. The first two
// bytes give the answer's status, the rest is its body (and the first line
// of the body its Retry-After). A problem document gives the typed error
// "acme: <type>: <detail>" whose Problem reads back the same from its own
// encoding; any other body gives the plain HTTP error; a directory that
// decodes decodes again from its own encoding unchanged. An authorization
// that reads reads again the same when written as RFC 8555 writes one, and
// one that isn't valid gives the typed problem of its challenge or names
// its status. A wait is 1 to 10 s. A chain that reads reads again to
// itself, with as many certificates.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/client.h"
#include "acme/order.h"
#include "base/json.h"
#include "crypto/pem.h"
#include "harness.h"

KORVEL_FUZZ_TARGET(acme) {
  using namespace korvel;
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  net::Response resp{.status = status, .body = body};

  Error e = acme::problemError(resp);
  if (const acme::Problem* p = As<acme::Problem>(e)) {
    if (p->type.empty() || p->status == 0 || e.text() != "acme: " + p->type + ": " + p->detail)
      __builtin_trap();
    Error again = acme::problemError({.status = status, .body = json::Marshal(*p)});
    const acme::Problem* q = As<acme::Problem>(again);
    if (!q || q->type != p->type || q->detail != p->detail || q->status != p->status ||
        again.text() != e.text())
      __builtin_trap();
    fuzz::Reached("acme problem round trip");
  } else if (!e.text().starts_with("acme: HTTP " + std::to_string(status) + ": ")) {
    __builtin_trap();
  }

  acme::Directory d;
  if (json::Unmarshal(body, &d) && !d.newNonce.empty()) {
    const std::string once = json::Marshal(d);
    acme::Directory back;
    if (!json::Unmarshal(once, &back) || json::Marshal(back) != once) __builtin_trap();
    fuzz::Reached("acme directory round trip");
  }

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    const boost::json::object& az = v.as_object();
    if (Result<acme::Authz> a = acme::ReadAuthz(az)) {
      if (!a->valid) {
        if (a->challenge.empty() || a->token.empty() || (a->wildcard && !a->name.starts_with("*.")))
          __builtin_trap();
        const std::string bare = a->wildcard ? a->name.substr(2) : a->name;
        boost::json::object again{
            {"status", "pending"},
            {"identifier", {{"type", "dns"}, {"value", bare}}},
            {"challenges",
             boost::json::array{{{"type", "dns-01"}, {"url", a->challenge}, {"token", a->token}}}}};
        if (a->wildcard) again["wildcard"] = true;
        Result<acme::Authz> b = acme::ReadAuthz(again);
        if (!b || b->valid || b->wildcard != a->wildcard || b->name != a->name ||
            b->challenge != a->challenge || b->token != a->token)
          __builtin_trap();
        fuzz::Reached("acme authz read");
      }
    }
    Error why = acme::AuthzError(az);
    if (const acme::Problem* p = As<acme::Problem>(why)) {
      if (why.text() != "acme: " + p->type + ": " + p->detail) __builtin_trap();
      fuzz::Reached("acme authz problem");
    } else if (!why.text().starts_with("acme: the authorization is ")) {
      __builtin_trap();
    }
  }

  net::Response polled{.status = status, .body = body};
  polled.headers.Set("Retry-After", body.substr(0, std::min<size_t>(body.find('\n'), 16)));
  const auto wait = acme::RetryAfter(polled);
  if (wait < std::chrono::seconds(1) || wait > std::chrono::seconds(10)) __builtin_trap();

  if (Result<std::string> chain = acme::ChainPEM(body)) {
    Result<std::string> again = acme::ChainPEM(*chain);
    if (!again || *again != *chain ||
        crypto::CountPEMCertificates(*chain) != crypto::CountPEMCertificates(*again))
      __builtin_trap();
    fuzz::Reached("acme chain round trip");
  }
  return 0;
}
