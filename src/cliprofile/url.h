// The parts of a URL that the profile's checks compare: its scheme, host,
// port, user information, path, query and fragment. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::cliprofile {

struct URLParts {
  std::string scheme;     // lower case
  std::string host_port;  // as written, port included ("Example.com:8443")
  std::string hostname;   // without port or IPv6 brackets, percent-decoded
  bool has_authority = false;
  bool has_port = false;  // a ":" after the host, even with no digits
  bool has_user = false;  // user information, even an empty one
  std::string path;       // as written
  bool has_query = false;
  bool has_fragment = false;
};

// The text with A-Z lowered.
std::string LowerASCII(std::string_view text);

// nullopt when the text is no URL reference.
std::optional<URLParts> SplitURL(std::string_view text);

}  // namespace korvel::cliprofile
