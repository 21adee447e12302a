/*
 * Serves a table of signer operations over HTTP, choosing the operation by the last path segment.
 * Handler checks path, method, name and body size in that order, then runs the table's entry. An
 * operation's error becomes a 422 whose code comes from RefusalCode, and Client::CallJson turns
 * some of those codes back into sentinels on the other side.
 */
#include "signer/rpc/handler.h"

#include <memory>
#include <string>
#include <vector>

#include "base/ids_json.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "protocol/errors.h"
#include "signer/custody/errors.h"
#include "store/store.h"

namespace korvel::signer {
namespace {

constexpr std::string_view kPrefix = "/v1/signer/";

struct PlainError {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(PlainError, (), (error))

net::Response Plain(int status, std::string text) {
  net::Response r = net::MakeResponse(status, "text/plain; charset=utf-8", text + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

// The body is JSON although the type says text/plain. CallJson decodes it without looking at the
// content type, so its "error" text still reaches the caller.
net::Response PlainJsonError(int status, std::string text) {
  return Plain(status, json::Marshal(PlainError{.error = std::move(text)}));
}

net::Response MethodNotAllowed(std::string_view allow) {
  net::Response r = Plain(405, "Method Not Allowed");
  r.headers.Set("Allow", allow);
  return r;
}

net::Response JsonReply(int status, std::string json) {
  json += '\n';
  return net::MakeResponse(status, "application/json", std::move(json));
}

}  // namespace

// Order matters when an error wraps several sentinels: one that joins an owner and a home refusal
// is sent as "home-refused", and the client then matches only the home sentinel.
std::string_view RefusalCode(const Error& err) {
  if (Is(err, kErrHomeApprovalRefused)) return "home-refused";
  if (Is(err, kErrOwnerApprovalRefused)) return "owner-approval";
  // SameAs keeps the bare sentinel out, so "floor" is sent only when something was wrapped around
  // it.
  if (Is(err, kErrCustodyFloor) && !err.SameAs(kErrCustodyFloor)) return "floor";
  if (store::Unavailable(err)) return "database";
  return "";
}

// A malformed org ID is answered as an org that doesn't exist; any other decoding error keeps its
// text under kErrNotStrictJSON.
Error decodeRefusal(const Error& err) {
  if (Is(err, ids::kErrOrgIDForm)) return store::kErrNoOrg;
  return Error::Wrap(protocol::kErrNotStrictJSON, err.text());
}

net::Response BadBodyReply() { return PlainJsonError(400, "bad body"); }

net::Handler Handler(OpTable table) {
  // Copies of the returned handler share this one table. It is const, so concurrent requests read
  // it without a lock.
  auto ops = std::make_shared<const OpTable>(std::move(table));
  return [ops](const net::Request& req) -> net::Response {
    std::string_view path = req.path;
    if (!path.starts_with(kPrefix)) return Plain(404, "404 page not found");
    std::string_view op = path.substr(kPrefix.size());
    // Both "/v1/signer/" and "/v1/signer/a/b" stop here, so an operation name is exactly one
    // segment.
    if (op.empty() || op.find('/') != std::string_view::npos)
      return Plain(404, "404 page not found");

    // Only GET is taken here; a POST to "ops" goes on to the table like any other name.
    if (op == "ops" && req.method == "GET") {
      std::vector<std::string> names;
      names.reserve(ops->size());
      for (const auto& [name, h] : *ops) names.push_back(name);  // the map keeps byte order
      net::Response r;
      r.body = json::Marshal(names) + "\n";
      return r;
    }
    // Checked before the lookup, so a GET of an unknown operation gets 405, not 404.
    if (req.method != "POST") return MethodNotAllowed(op == "ops" ? "GET, POST" : "POST");

    auto it = ops->find(op);
    if (it == ops->end()) return PlainJsonError(404, "no such operation");
    // The server stops reading at the limit; this holds for any other path in.
    if (req.body.size() > kMaxBody) return BadBodyReply();

    Result<std::string> out = it->second(req.ctx, req.body);
    if (!out) {
      RPCError body{.error = out.error().text(), .code = std::string(RefusalCode(out.error()))};
      return JsonReply(422, json::Marshal(body));
    }
    return JsonReply(200, std::move(*out));
  };
}

}  // namespace korvel::signer
