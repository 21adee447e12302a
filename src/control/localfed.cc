/*
 * Turns a listen address into a URL that the same host can dial.
 */
#include "control/localfed.h"

#include "base/ip.h"
#include "net/server.h"

namespace korvel::control {

std::string localFedURL(std::string_view listen) {
  auto hp = net::SplitHostPort(listen);
  if (!hp || hp->second.empty()) return "";
  std::string host = hp->first;
  if (host.empty()) {
    host = "127.0.0.1";
  } else if (Result<IPAddr> ip = IPAddr::Parse(host); ip && ip->IsUnspecified()) {
    host = "127.0.0.1";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->second;
}

}  // namespace korvel::control
