// The admin API's operator socket served in this process, for benchmarks:
// a fresh folder holding admin.sock, the server on it and a client of it.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "adminapi/routes.h"
#include "adminapi/server.h"
#include "base/error.h"
#include "net/client.h"
#include "net/server.h"

namespace korvel::core::bench {

struct OperatorSocket {
  std::string dir, path;
  std::unique_ptr<net::HttpServer> server;
  std::unique_ptr<net::HttpClient> client;
};

// Serves s's operator handler on a socket in a new folder under /tmp named
// after the benchmark.
inline Status ServeOperatorSocket(adminapi::Server& s, std::string_view bench_name,
                                  OperatorSocket& out) {
  std::string tmpl = fmt::format("/tmp/korvel-{}-bench-XXXXXX", bench_name);
  if (!::mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  out.dir = tmpl;
  out.path = out.dir + "/admin.sock";
  net::ServerOptions o;
  o.max_body_bytes = adminapi::kOperatorBodyLimit;
  out.server = std::make_unique<net::HttpServer>(o, adminapi::OperatorHandler(s));
  KORVEL_TRY(adminapi::ListenOperatorSocket(*out.server, out.path));
  out.client = std::make_unique<net::HttpClient>(
      net::ClientOptions{.base_url = "http://admin", .unix_socket = out.path});
  return Ok();
}

}  // namespace korvel::core::bench
