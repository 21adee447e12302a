/*
 * Decides from the text alone whether a URL is acceptable: it is parsed, its parts are checked,
 * and then the scheme settles the matter, with the host consulted only for http.
 */
#include "auth/issuer.h"

#include <boost/url/parse.hpp>

#include "auth/refusal.h"
#include "base/gotext.h"
#include "base/ip.h"

namespace korvel::auth {
namespace {

// URL schemes ignore case, so "HTTPS" must pass as "https" does.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool LoopbackHost(const boost::urls::url_view& u) {
  // The host address form drops the brackets of an IPv6 literal, so "[::1]" arrives as "::1",
  // ready for the address parser.
  const std::string_view host(u.encoded_host_address().data(), u.encoded_host_address().size());
  if (host == "localhost") return true;
  auto ip = IPAddr::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

}  // namespace

Status IssuerURLAllowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // parse_uri demands a scheme, so a relative reference fails here already.
  if (!parsed || parsed->encoded_host().empty() || !parsed->encoded_query().empty() ||
      !parsed->encoded_fragment().empty())
    return Fail(Refuse("oidc_issuer", "issuer " + Quote(url) + " isn't a URL"));
  const boost::urls::url_view& u = *parsed;
  const std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (EqualFoldAscii(scheme, "https")) return Ok();
  if (EqualFoldAscii(scheme, "http") && LoopbackHost(u)) return Ok();
  return Fail(Refuse("oidc_issuer", "issuer " + Quote(url) + " must be https"));
}

}  // namespace korvel::auth
