/*
 * Checks the origin of a request before the wrapped handler runs. An unlisted origin and every
 * preflight are answered here; other requests go on to next, and a listed origin is then added to
 * the answer. Each return passes through one helper that adds Vary, so a new exit must use it too.
 */
#include "adminapi/cors.h"

#include <string>

#include "adminapi/server.h"
#include "core/core.h"
#include "core/identity/browser.h"
#include "net/router.h"

namespace korvel::adminapi {

namespace cors_rules {

// Cuts spaces only; a part with a tab keeps it and is refused.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace cors_rules

// For "content-type, x-a" the first pass accepts the part before the comma and the second refuses
// "x-a".
bool onlyContentType(std::string_view value) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view part = cors_rules::trim(value.substr(0, comma));
    if (!part.empty() && !net::EqualFold(part, "content-type")) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The handler keeps a reference to s, so the server must outlive it.
net::Handler cors(Server& s, net::Handler next, PreflightTest preflight) {
  return [&s, next = std::move(next), preflight = std::move(preflight)](const net::Request& r) {
    auto vary = [](net::Response resp) {
      resp.headers.Add("Vary", "Origin");
      return resp;
    };
    std::string origin = r.headers.Get("Origin");
    if (origin.empty()) return vary(next(r));
    if (!core::Listed(s.core().Access.Console, origin))
      return vary(net::PlainError(403, "origin refused"));
    // From a listed origin, no OPTIONS request reaches next.
    if (r.method == "OPTIONS") {
      if (r.headers.Get("Access-Control-Request-Method") != "POST" ||
          !onlyContentType(r.headers.Get("Access-Control-Request-Headers")) ||
          !preflight(r.target.empty() ? r.path : r.target))
        return vary(net::PlainError(403, "preflight refused"));
      net::Response resp;
      resp.status = 204;
      resp.headers.Set("Access-Control-Allow-Origin", origin);
      resp.headers.Set("Access-Control-Allow-Methods", "POST");
      resp.headers.Set("Access-Control-Allow-Headers", "content-type");
      resp.headers.Set("Access-Control-Max-Age", "7200");
      return vary(std::move(resp));
    }
    net::Response resp = next(r);
    // Set on failed answers of next too, so the page can read the error.
    resp.headers.Set("Access-Control-Allow-Origin", origin);
    return vary(std::move(resp));
  };
}

}  // namespace korvel::adminapi
