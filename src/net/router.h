// Router: a small request multiplexer over net::Handler. Patterns read
// "[METHOD ]PATH": PATH starts with "/" and is made of literal segments and
// whole-segment wildcards "{name}"; a PATH ending in "/" also matches every
// path below it. Paths are matched segment by segment on the raw request
// target, each segment percent-decoded on its own, so "%20" stays inside a
// segment and "%2F" never makes a new one. A path that isn't in clean form
// (an empty, "." or ".." segment) matches nothing.
//
// Of several matching patterns the most specific serves: at the first
// segment where they differ a literal beats a wildcard, then a longer
// pattern beats a shorter one, an exact pattern beats a prefix, and a
// pattern with a method beats one without. A path some pattern matches
// under another method only gets 405 with "Allow"; anything else 404.
//
// Register every route before serving; afterwards the router is only read
// and may serve from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "net/server.h"

namespace korvel::net {

// The decoded values of a matched route's wildcards.
class PathValues {
 public:
  // The value of wildcard `name`, empty when the route has none of that name.
  std::string Get(std::string_view name) const;
  void Set(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<Response(const Request&, const PathValues&)>;

// The HTTP layer's plain-text error form: a UTF-8 text/plain answer that
// forbids content sniffing, holding `text` and a newline.
Response PlainError(int status, std::string_view text);
// 404 "404 page not found".
Response NotFound();

class Router {
 public:
  // Registers `h` for `pattern`. Refuses a malformed pattern and one that
  // matches exactly the requests of a pattern already registered.
  Status Handle(std::string_view pattern, RouteHandler h);
  Status Handle(std::string_view pattern, Handler h);

  // The pattern text (as registered) that would serve r; empty when r would
  // get 404 or 405.
  std::string Pattern(const Request& r) const;
  // Serves r with the matching route, or answers 404 or 405.
  Response Serve(const Request& r) const;
  // A handler serving through a copy of this router.
  Handler AsHandler() const;

  struct Route;

 private:
  struct Found;
  Found find(const Request& r) const;

  std::vector<std::shared_ptr<const Route>> routes_;
};

}  // namespace korvel::net
