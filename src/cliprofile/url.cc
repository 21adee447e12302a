/*
 * Splits URL text with Boost.URL into owned strings and flags, so the parts outlive the text they
 * came from. Only the scheme is lowered; host_port and path keep their written case and escapes.
 */
#include "cliprofile/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace korvel::cliprofile {

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<URLParts> SplitURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  URLParts p;
  p.scheme = LowerASCII(u.scheme());
  p.has_authority = u.has_authority();
  p.host_port = std::string(u.encoded_host_and_port());
  // host() percent-decodes a name; for an IP literal host_address() leaves the brackets off, so
  // "[::1]:80" gives "::1".
  p.hostname = u.host_type() == boost::urls::host_type::name ? std::string(u.host())
                                                             : std::string(u.host_address());
  p.has_port = u.has_port();
  p.has_user = u.has_userinfo();
  p.path = std::string(u.encoded_path());
  p.has_query = u.has_query();
  p.has_fragment = u.has_fragment();
  return p;
}

}  // namespace korvel::cliprofile
