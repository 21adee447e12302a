#include "signer/escrow/http_send.h"

#include <utility>

namespace korvel::signer {

Result<net::Response> Send(const Context& ctx, const std::shared_ptr<const net::HttpClient>& client,
                           const SendOptions& opts, const net::ClientRequest& req) {
  Result<net::Response> resp;
  if (client) {
    resp = client->Do(ctx, req);
  } else {
    net::HttpClient own({.timeout = opts.timeout,
                         .max_response_bytes = opts.limit,
                         .truncate_response = true,
                         .no_proxy = opts.no_proxy});
    resp = own.Do(ctx, req);
  }
  // A caller's client may read more than this exchange takes.
  if (resp && opts.limit > 0 && resp->body.size() > opts.limit) resp->body.resize(opts.limit);
  return resp;
}

}  // namespace korvel::signer
