#include "core/service/clientip.h"

#include <string_view>
#include <vector>

#include "net/server.h"

namespace korvel::core {

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string RequestClientIP(const net::Request& req) {
  auto split = net::SplitHostPort(req.remote_addr);
  // An address that doesn't split into host and port is used whole.
  std::string host = split ? split->first : req.remote_addr;
  Result<IPAddr> peer = IPAddr::Parse(host);
  if (!peer || !peer->Unmap().IsLoopback()) return host;
  std::vector<std::string> lines = req.headers.Values("X-Forwarded-For");
  if (lines.empty()) return host;
  // This view points into lines, which must outlive it.
  std::string_view last = lines.back();
  size_t comma = last.rfind(',');
  if (comma != std::string_view::npos) last = last.substr(comma + 1);
  Result<IPAddr> client = IPAddr::Parse(TrimSpace(last));
  if (!client) return host;
  return client->Unmap().String();
}

bool KnownSourceAddr(IPAddr addr) {
  IPAddr a = addr.Unmap();
  if (!a.Is4() || a.IsLoopback() || a.IsUnspecified()) return false;
  auto b = a.As4();
  return !(b[0] == 169 && b[1] == 254);
}

}  // namespace korvel::core
