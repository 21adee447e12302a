// Plain HTTP request and response values shared by the server and the client.
// No network library appears here, so any module may include it. The values
// are ordinary copyable data: safe to read from several threads, not to change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace korvel::net {

// Header fields in the order received or set. Names keep their spelling;
// every lookup ignores ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` by one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping those already present.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of `name`.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True iff a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: "/v1/x?a=b"
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw query without "?"
  Headers headers;
  std::string body;
  // The peer: "host:port" ("[::1]:5000" for IPv6) over TCP, "@" over a
  // local socket.
  std::string remote_addr;
  bool local_socket = false;
  // The client's certificate chain in PEM, leaf first, when it presented one
  // over TLS; empty otherwise.
  std::string tls_peer_chain_pem;
  // The connection's tag, set by a listener's accept hook and certificate
  // choice (ListenTlsSelect); empty otherwise.
  std::string conn_tag;
  // Ends when the client goes away, the server closes, or the answer has
  // been handed over.
  Context ctx = Context::Background();
  // When the server had read the request in full, on the context's clock;
  // the epoch for a request no server read (one a test builds).
  Context::TimePoint received{};
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Makes a response with a Content-Type and a body.
Response MakeResponse(int status, std::string_view content_type, std::string body);

// The first value of query parameter `name` in a raw query ("a=1&b=x+y"),
// decoded as a form value ("+" is a blank); nullopt when absent. Pairs that
// don't decode are skipped, as are pairs holding ";".
std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name);
inline std::optional<std::string> QueryParam(const Request& r, std::string_view name) {
  return QueryParam(r.query, name);
}

// Decodes %XX escapes of a URL path ("+" stays). nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace korvel::net
