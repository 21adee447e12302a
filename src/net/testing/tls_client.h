// One TLS connection for a test, with the server name, the application
// protocols and the highest version the client offers under the test's
// control, and the certificate the server chose read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::net::testing {

struct TlsOutcome {
  Status handshake;      // the handshake's failure, or Ok
  std::string leaf_cn;   // the served leaf's common name
  std::string alpn;      // the protocol the server chose, or empty
  int version = 0;       // TLS1_2_VERSION, TLS1_3_VERSION, ...
  std::string response;  // everything read after sending the request
};

struct TlsDial {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string server_name;  // empty: no server name sent
  std::vector<std::string> alpn;
  int max_version = 0;  // 0: the library's highest
  std::chrono::milliseconds timeout{5000};
};

// Connects, completes the handshake without verifying the server, sends
// request (when not empty) and reads until the server closes or the
// timeout passes.
TlsOutcome TlsRequest(const TlsDial& d, std::string_view request);

}  // namespace korvel::net::testing
