// HttpClient: an HTTP/1.1 client over TCP, TLS or a local socket, with
// connection reuse. One client may serve any number of concurrent calls from
// any thread; its options are fixed at construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace korvel::net {

// Identity of "net: response too large"; the full text names the limit.
extern const Error kErrResponseTooLarge;
// Identity of a call that reached no server: nothing accepted the
// connection (no listener on the port or the local socket, or no socket
// file). The full text is the call's, with the transport's words.
extern const Error kErrNoListener;

struct ClientTls {
  std::string ca_pem;    // CAs trusted for the server; empty: the system's store
  std::string cert_pem;  // client certificate chain, when the server asks for one
  std::string key_pem;   // its private key
  bool min_tls13 = false;
  // The server's certificate and name are not checked (a LAN service behind
  // a front that terminates TLS itself).
  bool skip_verify = false;
};

struct ClientOptions {
  std::string base_url;     // prefixed to every request path: "http://signer"
  std::string unix_socket;  // when set, every connection goes to this local socket
  // Bounds a whole call; zero means no bound beyond the context's deadline.
  std::chrono::milliseconds timeout{30'000};
  // Bounds connecting (TCP and TLS); zero means curl's own bound.
  std::chrono::milliseconds connect_timeout{0};
  // Largest body accepted; zero means no limit. Over it the call fails with
  // kErrResponseTooLarge, or with `truncate_response` the body keeps its
  // first max_response_bytes bytes and the call succeeds.
  std::size_t max_response_bytes = 0;
  bool truncate_response = false;
  // Never sends through a proxy, whatever the environment names.
  bool no_proxy = false;
  ClientTls tls;
};

// Takes an answer's body piece by piece instead of collecting it, so that a
// large download is never held whole. Both run on the calling thread.
struct BodySink {
  // Once, with the status and headers, before the first body byte (for an
  // answer without a body, when it ends); false ends the transfer there.
  std::function<bool(int status, const Headers& headers)> start;
  // Each piece of the body in order; false ends the transfer there.
  std::function<bool(std::string_view piece)> piece;
};

struct ClientRequest {
  std::string method = "GET";
  std::string path;  // appended to base_url: "/v1/signer/ops"
  Headers headers;
  std::string body;
  // When set, the answer's body keeps at most this many bytes and the call
  // succeeds (the rest is not read), whatever the client's own limit.
  std::size_t read_at_most = 0;
  // When set, the body goes to the sink (the answer's body stays empty and
  // no size limit applies); a transfer the sink ended is a success.
  const BodySink* sink = nullptr;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. The call ends early when
  // ctx is cancelled or its deadline passes. Transport failures read
  // `Post "http://signer/v1/x": <cause>`; a cancelled or expired call wraps
  // kErrCanceled or kErrDeadlineExceeded (the client time-out counts as the
  // latter). Any HTTP status is a success here; redirects are not followed.
  // Headers curl would add on its own (Content-Type, Accept, Expect) are
  // left out unless `req` sets them.
  Result<Response> Do(const Context& ctx, const ClientRequest& req) const;

  const ClientOptions& options() const { return opts_; }

 private:
  struct Pool;  // reusable connection caches
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace korvel::net
