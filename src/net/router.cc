/*
 * Turns patterns into segment lists at registration and, for each request, scans all routes for
 * the best match. Serve and Pattern both go through find, so they agree on the chosen route. A
 * request path is split on its raw slashes and then decoded, while pattern literals are compared
 * as written. Stored routes are const and shared, so copying a router copies pointers and not the
 * routes.
 */
#include "net/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

namespace korvel::net {

// The trailing "/" adds no segment: "/a" and "/a/" both hold the one segment "a" and differ only
// in prefix. The root "/" has no segments and prefix set.
struct Router::Route {
  std::string text;    // as registered
  std::string method;  // empty: any
  // One entry per segment; a wildcard keeps its name and sets wild.
  struct Seg {
    std::string value;
    bool wild = false;
  };
  std::vector<Seg> segs;
  bool prefix = false;  // the path ended in "/"
  RouteHandler handler;
};

// The outcome of one lookup. The route pointer is borrowed from the router's list, so it must not
// outlive that router. values is filled only when a route was found, allow only when none was.
struct Router::Found {
  const Route* route = nullptr;
  PathValues values;
  std::vector<std::string> allow;  // methods of routes matching the path only
};

namespace router {

bool validName(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool validMethod(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The raw path of a request target, without query or fragment.
std::string_view rawPath(const Request& r) {
  // The decoded path is a fallback for a request that has no target.
  std::string_view t = r.target.empty() ? std::string_view(r.path) : std::string_view(r.target);
  return t.substr(0, t.find_first_of("?#"));
}

// The decoded segments of a clean path ("/a/b/" gives a, b and ""), or
// nullopt for a path that isn't clean or doesn't decode.
std::optional<std::vector<std::string>> segments(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    // Decoding after the split keeps "a%2Fb" as the single segment "a/b".
    std::optional<std::string> seg = PathUnescape(raw);
    if (!seg) return std::nullopt;
    bool last = slash == std::string_view::npos;
    // An empty segment is allowed only last (a trailing "/", or the root).
    if (seg->empty() && !last) return std::nullopt;
    // Tested on the decoded text, so "%2e%2e" is refused just as ".." is.
    if (*seg == "." || *seg == "..") return std::nullopt;
    out.push_back(std::move(*seg));
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Whether rt's path matches segs; fills values when given.
bool matches(const Router::Route& rt, const std::vector<std::string>& segs, PathValues* values) {
  size_t n = rt.segs.size();
  // A prefix needs at least one segment more than it has itself. For "/a/", n is 1: the path "/a/"
  // splits into "a" and "" and matches, while "/a" gives one segment and doesn't.
  if (rt.prefix ? segs.size() <= n : segs.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto& p = rt.segs[i];
    if (p.wild) {
      // A wildcard needs at least one character, so "/a/" doesn't match "/a/{x}".
      if (segs[i].empty()) return false;
    } else if (p.value != segs[i]) {
      return false;
    }
  }
  if (values)
    for (size_t i = 0; i < n; ++i)
      if (rt.segs[i].wild) values->Set(rt.segs[i].value, segs[i]);
  return true;
}

// True when a is more specific than b (both matching one path).
bool moreSpecific(const Router::Route& a, const Router::Route& b) {
  // Both routes match the same path, so literals at one position are equal and only the wild flags
  // need comparing. For "/a/b", "/a/{x}" beats "/{y}/b" at the first segment, whatever follows.
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i)
    if (a.segs[i].wild != b.segs[i].wild) return !a.segs[i].wild;
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  if (a.prefix != b.prefix) return !a.prefix;
  return !a.method.empty() && b.method.empty();
}

// Wildcard names don't count: "GET /a/{x}" and "GET /a/{y}" have the same shape. Refusing such
// pairs at registration means two routes that match one request can't tie in moreSpecific.
bool sameShape(const Router::Route& a, const Router::Route& b) {
  if (a.method != b.method || a.prefix != b.prefix || a.segs.size() != b.segs.size()) return false;
  for (size_t i = 0; i < a.segs.size(); ++i) {
    if (a.segs[i].wild != b.segs[i].wild) return false;
    if (!a.segs[i].wild && a.segs[i].value != b.segs[i].value) return false;
  }
  return true;
}

}  // namespace router

std::string PathValues::Get(std::string_view name) const {
  for (const auto& [k, v] : values_)
    if (k == name) return v;
  return "";
}

void PathValues::Set(std::string name, std::string value) {
  for (auto& [k, v] : values_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(std::move(name), std::move(value));
}

Response PlainError(int status, std::string_view text) {
  Response r = MakeResponse(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response NotFound() { return PlainError(404, "404 page not found"); }

Status Router::Handle(std::string_view pattern, RouteHandler h) {
  // Each refusal returns before the route is stored, so a refused pattern leaves the router
  // unchanged.
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("router: pattern \"{}\": {}", pattern, why));
  };
  if (!h) return bad("no handler");
  auto rt = std::make_shared<Route>();
  rt->text = std::string(pattern);
  std::string_view path = pattern;
  // Only the first space splits. A pattern that begins with a space yields an empty method, which
  // validMethod refuses.
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    rt->method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    if (!router::validMethod(rt->method)) return bad("bad method");
  }
  if (path.empty() || path[0] != '/') return bad("the path must start with \"/\"");
  std::set<std::string, std::less<>> names;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return bad("empty segment");
    Route::Seg s;
    if (seg.front() == '{') {
      // The shortest wildcard is "{a}", three characters; "{}" fails here.
      if (seg.size() < 3 || seg.back() != '}') return bad("a wildcard is a whole segment");
      s.value = std::string(seg.substr(1, seg.size() - 2));
      s.wild = true;
      if (!router::validName(s.value)) return bad("bad wildcard name");
      if (!names.insert(s.value).second) return bad("wildcard named twice");
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos)
        return bad("a wildcard is a whole segment");
      if (seg == "." || seg == "..") return bad("not a clean path");
      // The literal isn't decoded, so patterns must hold the decoded form: "%20" written here
      // would match only a request that sends "%2520".
      s.value = std::string(seg);
    }
    rt->segs.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    // Nothing left after a slash means the path ended in one; the loop then stops without adding
    // an empty segment.
    if (rest.empty()) rt->prefix = true;
  }
  // For the root the loop never runs, so prefix has to be set here. With no segments to compare,
  // it then matches every clean path.
  if (path == "/") rt->prefix = true;
  for (const auto& other : routes_)
    if (router::sameShape(*other, *rt))
      return bad(fmt::format("conflicts with \"{}\"", other->text));
  rt->handler = std::move(h);
  routes_.push_back(std::move(rt));
  return Ok();
}

Status Router::Handle(std::string_view pattern, Handler h) {
  // An empty handler must be caught before it is wrapped: the lambda below would make a non-empty
  // RouteHandler and pass the "no handler" check.
  if (!h) return Handle(pattern, RouteHandler());
  return Handle(pattern, RouteHandler([h = std::move(h)](const Request& r, const PathValues&) {
                  return h(r);
                }));
}

Router::Found Router::find(const Request& r) const {
  Found f;
  std::optional<std::vector<std::string>> segs = router::segments(router::rawPath(r));
  if (!segs) return f;
  // The set sorts the methods and drops repeats, so the Allow header doesn't depend on the order
  // of registration.
  std::set<std::string> allow;
  for (const auto& rt : routes_) {
    if (!router::matches(*rt, *segs, nullptr)) continue;
    // Methods are compared exactly, so a GET route doesn't serve HEAD; its method is only noted
    // for a possible 405.
    if (!rt->method.empty() && rt->method != r.method) {
      allow.insert(rt->method);
      continue;
    }
    if (!f.route || router::moreSpecific(*rt, *f.route)) f.route = rt.get();
  }
  // The scan passes nullptr, so values are collected just once, for the winner.
  if (f.route)
    (void)router::matches(*f.route, *segs, &f.values);
  else
    f.allow.assign(allow.begin(), allow.end());
  return f;
}

std::string Router::Pattern(const Request& r) const {
  Found f = find(r);
  return f.route ? f.route->text : std::string();
}

Response Router::Serve(const Request& r) const {
  Found f = find(r);
  if (f.route) return f.route->handler(r, f.values);
  // No methods noted means that no pattern matched the path, or that it wasn't clean.
  if (f.allow.empty()) return NotFound();
  Response resp = PlainError(405, "Method Not Allowed");
  std::string allow;
  for (const std::string& m : f.allow) allow += (allow.empty() ? "" : ", ") + m;
  resp.headers.Set("Allow", allow);
  return resp;
}

Handler Router::AsHandler() const {
  // The handler owns this copy, so it can outlive the router it came from and doesn't see later
  // registrations.
  auto self = std::make_shared<const Router>(*this);
  return [self](const Request& r) { return self->Serve(r); };
}

}  // namespace korvel::net
