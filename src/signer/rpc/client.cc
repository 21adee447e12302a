/*
 * Posts one operation to the signer and sorts the outcome into three: no answer, a 200, or a
 * refusal. Call encodes the request and hands CallJson a decoder for the answer, and CallJson does
 * the rest. A refusal's code picks the sentinel that the returned error wraps, so callers match
 * with Is and not by text.
 */
#include "signer/rpc/client.h"

#include <fmt/format.h>

#include <chrono>

#include "signer/custody/errors.h"
#include "signer/rpc/ops.h"
#include "store/store.h"

namespace korvel::signer {

Error remoteError(std::string msg, const Error& is) { return Error::Wrapped(std::move(msg), is); }

// The mark is attached in one place, CallJson's transport branch, so an error built from a status
// and body doesn't carry it.
bool Unanswered(const Error& err) { return As<NoAnswer>(err) != nullptr; }

Status Client::CallJson(const Context& ctx, std::string_view op, std::string body,
                        const std::function<Status(std::string_view)>& decode) const {
  net::ClientRequest req{
      .method = "POST", .path = fmt::format("{}/v1/signer/{}", Base, op), .body = std::move(body)};
  Result<net::Response> resp = HTTP->Do(ctx, req);
  // The cause is wrapped beside the mark, so Is(err, kErrCanceled) still holds for a cancelled
  // call.
  if (!resp)
    return Fail(Error::Typed(fmt::format("signer {}: {}", op, resp.error().text()), NoAnswer{},
                             {resp.error()}));
  std::string& answer = resp->body;
  // UnixClient's limit has already cut the body; this covers a Client built over another
  // HttpClient. JSON of kMaxBody + 2 bytes loses its last byte and fails to decode as unfinished.
  if (answer.size() > kMaxBody + 1) answer.resize(kMaxBody + 1);

  // Exactly 200 counts as success; another 2xx would be treated as a refusal.
  if (resp->status == 200) {
    if (!decode) return Ok();
    return decode(answer);
  }
  RPCError refusal;
  (void)json::Unmarshal(answer, &refusal);  // a body that is not one is "HTTP <status>"
  // Text and code are judged apart: a 422 with {"code":"owner-approval"} reads "HTTP 422" and
  // still wraps the sentinel below.
  std::string text = refusal.error.empty() ? fmt::format("HTTP {}", resp->status) : refusal.error;
  std::string msg = fmt::format("signer {}: {}", op, text);
  if (refusal.code == "owner-approval") return Fail(remoteError(msg, kErrOwnerApprovalRefused));
  if (refusal.code == "home-refused") return Fail(remoteError(msg, kErrHomeApprovalRefused));
  // The signer's database trouble is this process's too: the caller answers
  // it as an outage, not as a failure of its own.
  if (refusal.code == "database") return Fail(remoteError(msg, store::kErrDBUnavailable));
  // The code "floor" and replies without a code, such as "no such operation", end here: the text
  // survives, but no sentinel is wrapped.
  return Fail(Error::New(std::move(msg)));
}

Client UnixClient(const std::string& socket_path, std::chrono::milliseconds timeout) {
  net::ClientOptions opts{.unix_socket = socket_path,
                          .timeout = timeout,
                          // Read no more than Call looks at.
                          .max_response_bytes = kMaxBody + 1,
                          .truncate_response = true};
  return Client{.HTTP = std::make_shared<const net::HttpClient>(std::move(opts)),
                .Base = "http://signer"};
}

}  // namespace korvel::signer
