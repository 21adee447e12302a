// The signer's listeners and its server. A Listener is bound when it is
// made, so a bad address or a busy port shows at once; Serve then answers
// requests on it until it is closed. Connections that arrive between the
// two wait for Serve. Copies of a Listener share one listener; every member
// is thread-safe, and Close (from any thread but a handler's) ends Serve.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signer/rpc/ops.h"

namespace korvel::signer {

// Socket file modes: control's socket is shared with control's group, the
// operator socket is the signer user's alone.
inline constexpr unsigned kControlSocketMode = 0660;
inline constexpr unsigned kOperatorSocketMode = 0600;

// "signer: mTLS listens on a specific private address, never a wildcard".
extern const Error kErrWildcardListen;

class Listener {
 public:
  // Where it listens: the socket path, or "host:port" with the bound port.
  const std::string& Addr() const;
  // Stops listening and ends every connection at once (no draining); the
  // socket file is removed. Idempotent.
  void Close() const;

  struct State;  // defined in listener.cc
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  friend Status Serve(const Listener& l, OpTable table);
  std::shared_ptr<State> s_;
};

// Listens on a stream local socket at path, replacing whatever file stands
// there, and sets the socket file's mode after bind.
Result<Listener> ListenUnix(const std::string& path, unsigned mode);

// The server's certificate chain (leaf first) and its private key, in PEM.
struct ServerCert {
  std::string chain_pem;
  std::string key_pem;
};

// Listens on TCP at "host:port" with TLS 1.3 only: the one certificate
// given, client certificates required and verified against client_ca_pem
// (PEM certificates). With client_name, the client certificate must also
// carry it as a DNS subject alternative name. An empty host, "0.0.0.0" or
// "::" is refused (kErrWildcardListen) before anything is opened; a
// malformed address gets the address splitter's error unchanged.
Result<Listener> ListenMTLS(std::string_view address, const std::string& client_ca_pem,
                            const ServerCert& cert,
                            std::optional<std::string> client_name = std::nullopt);

// Serves Handler(table) on l (header time-out 10 s, bodies up to kMaxBody,
// each connection on its own task with its requests one after another)
// until l is closed, answering net::kErrServerClosed, or until it fails,
// answering that failure (l is then closed). A listener serves one table
// once; a second Serve is refused.
Status Serve(const Listener& l, OpTable table);

}  // namespace korvel::signer
