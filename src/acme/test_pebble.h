// Test-only: pebble (a local ACME authority) on free loopback ports with a
// TLS certificate made here, stopped by its PID (one per test), and CSRs.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/testing/await_server.h"
#include "base/testing/spawn.h"
#include "net/client.h"
#include "net/test_certs.h"
#include "net/test_util.h"

namespace korvel::acme::testing {

// A DER certificate signing request for the names (DNS subject
// alternative names) with a fresh P-256 key.
inline Bytes CSR(const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key);
  std::string san;
  // Two names give "DNS:*.z.example.test,DNS:z.example.test", the comma-separated list that
  // OpenSSL's extension parser reads.
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts,
                         X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  // The request gets its own encoding of the extensions, so the stack and the extension in it can
  // be freed right after.
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signed last, since the signature covers the key and the extensions; a later change would make
  // it invalid.
  X509_REQ_sign(req, key, EVP_sha256());
  // A null pointer makes i2d_X509_REQ allocate the buffer itself, hence the OPENSSL_free once the
  // bytes are copied.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

// Owns one pebble process and its temporary folder. The gtest macros in Start return from Start
// alone, so a test checks IsSkipped and HasFatalFailure before it uses directory or http.
class Pebble {
 public:
  // Starts pebble with its DNS checks sent to dns ("127.0.0.1:5353"),
  // reusing valid authorizations for the given percentage of orders; skips
  // the test when pebble isn't installed (fails under CI).
  void Start(const std::string& dns, int authz_reuse = 0) {
    const char* bin = "/usr/bin/pebble";
    if (::access(bin, X_OK) != 0) {
      if (std::getenv("CI")) FAIL() << "pebble isn't installed (run scripts/setup)";
      GTEST_SKIP() << "pebble isn't installed";
    }
    // mkdtemp writes the final name into this array, so it can't be a string literal. dir_ is set
    // only after success, so the destructor never removes a folder that wasn't made.
    char tmpl[] = "/tmp/korvel-pebble.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    net::testing::Issued tls;
    net::testing::Issue(tls, "localhost", nullptr, false, "DNS:localhost,IP:127.0.0.1");
    ca_pem = tls.cert_pem;
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // pebble is started.
    std::ofstream(dir_ + "/cert.pem") << tls.cert_pem;
    std::ofstream(dir_ + "/key.pem") << tls.key_pem;
    const int port = net::testing::FreeTcpPort(), mgmt = net::testing::FreeTcpPort();
    // Doubled braces print as single ones: after tlsPort's placeholder, four closing braces print
    // two and end both JSON objects.
    std::ofstream(dir_ + "/pebble.json") << fmt::format(
        R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}",)"
        R"("certificate":"{}/cert.pem","privateKey":"{}/key.pem","httpPort":{},"tlsPort":{}}}}})",
        port, mgmt, dir_, dir_, net::testing::FreeTcpPort(), net::testing::FreeTcpPort());
    directory = fmt::format("https://127.0.0.1:{}/dir", port);
    const std::string cfg = dir_ + "/pebble.json", log = dir_ + "/pebble.log";
    // Pebble by default delays its validations and rejects some good nonces at random; the first
    // two settings turn that off, so that tests run fast and repeatably.
    korvel::testing::ExecLine line({bin, "-config", cfg, "-dnsserver", dns},
                                   {{"PEBBLE_VA_NOSLEEP", "1"},
                                    {"PEBBLE_WFE_NONCEREJECT", "0"},
                                    {"PEBBLE_AUTHZREUSE", std::to_string(authz_reuse)}});
    pid_ = korvel::testing::SpawnTo(line, log, log);
    ASSERT_GT(pid_, 0);
    http = std::make_unique<net::HttpClient>(net::ClientOptions{
        .timeout = std::chrono::seconds(5), .no_proxy = true, .tls = {.ca_pem = ca_pem}});
    // A refused connection makes r false and just counts as not answered yet.
    const korvel::testing::ServerStart started = korvel::testing::AwaitServer(pid_, [&] {
      auto r = http->Do(Context::Background(), {.path = directory});
      return r && r->status == 200;
    });
    if (started == korvel::testing::ServerStart::kAnswered) return;
    // With pid_ cleared the destructor doesn't signal a process that is gone. After a timeout pid_
    // stays set, so the process is still stopped.
    if (started == korvel::testing::ServerStart::kExited) pid_ = -1;
    FAIL() << (started == korvel::testing::ServerStart::kExited
                   ? "pebble exited before it answered"
                   : fmt::format("pebble didn't answer within {} s",
                                 korvel::testing::kServerStartLimit.count()));
  }
  ~Pebble() {
    // Waiting for the exit leaves no zombie and ensures that pebble no longer writes its log when
    // the folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string directory;                  // "https://127.0.0.1:<port>/dir"
  std::string ca_pem;                     // pebble's own TLS certificate
  // Tests move this client out and then hold it themselves, which leaves null here; the destructor
  // doesn't need it.
  std::unique_ptr<net::HttpClient> http;  // trusts only ca_pem

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace korvel::acme::testing
