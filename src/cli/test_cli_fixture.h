// Test-only: runs client command lines with captured outputs, an in-test
// admin API (TCP for profiles, a local socket for the operator) that
// records what it was sent, and a scratch home with a software-key profile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "cli/cli.h"
#include "cli/clicurrency.h"
#include "cli/flagset.h"
#include "cli/profile.h"
#include "cli/test_output.h"
#include "cliprofile/profile.h"
#include "net/server.h"
#include "protocol/envelope.h"

namespace korvel::cli::testing {

struct Outcome {
  int code = 0;
  std::string out, err;
};

// The process entry as the probes need it: version and the client.
inline int Entry(const Words& w, std::FILE* out, std::FILE* err) {
  if (!w.empty() && w[0] == "version") return runVersion(Words(w.begin() + 1, w.end()), out, err);
  return runCLI(w, out, err);
}

inline Outcome Exec(const Words& w) {
  Output out, err;
  int code = Entry(w, out.f(), err.f());
  return {code, out.text(), err.text()};
}

// One request the fake API received; body is the signed body when the
// request came signed by the key the API knows.
struct Seen {
  std::string path;
  std::string body;
  bool local = false;  // came over the operator's socket
};

class FakeAPI {
 public:
  using Answerer = std::function<net::Response(const Seen&)>;
  FakeAPI(const std::string& sock, Answerer a)
      : answer_(std::move(a)),
        server_({}, net::Handler([this](const net::Request& r) { return Handle(r); })) {
    auto port = server_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port);
    port_ = port ? *port : 0;
    EXPECT_TRUE(server_.ListenUnix(sock));
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Knows(protocol::PublicKey key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  void SetAnswer(Answerer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::Response Handle(const net::Request& r) {
    Seen s{r.path, r.body, r.local_socket};
    Answerer answer;
    {
      std::lock_guard lock(mu_);
      if (key_) {
        if (Result<protocol::Envelope> env = protocol::ParseEnvelope(r.body, 1 << 20)) {
          if (Result<Bytes> body = env->VerifyAs("dev-req", *key_))
            s.body = std::string(AsText(*body));
        }
      }
      seen_.push_back(s);
      answer = answer_;
    }
    return answer(s);
  }

  std::mutex mu_;
  Answerer answer_;
  std::optional<protocol::PublicKey> key_;
  std::vector<Seen> seen_;
  net::HttpServer server_;
  uint16_t port_ = 0;
};

inline net::Response Reply(std::string json, int status = 200) {
  return net::MakeResponse(status, "application/json", std::move(json));
}

// A scratch HOME, no KORVEL_* variables, the process entry set, and the
// replaceable steps put back after each test.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "KORVEL_PROFILE", "KORVEL_ADMIN_SOCKET",
                          "KORVEL_PASSKEY_FILE", "KORVEL_SSO_TOKEN"}) {
      const char* was = std::getenv(v);
      saved_[v] = was ? std::optional<std::string>(was) : std::nullopt;
      ::unsetenv(v);
    }
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    SetProcessEntry(Entry);
    fetcher_ = verbFetcher();
  }
  void TearDown() override {
    api_.reset();
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    verbFetcher() = fetcher_;
    proverSource() = platformProver;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Socket() const { return dir_ + "/admin.sock"; }
  FakeAPI& API(FakeAPI::Answerer a) {
    api_ = std::make_unique<FakeAPI>(Socket(), std::move(a));
    return *api_;
  }
  // A saved software-key profile for the fake API's org "org_a".
  std::string MakeProfile(const std::string& api, const std::string& org = "org_a") {
    cliprofile::Profile p;
    p.API = api;
    p.Aud = "ctl_1";
    p.Org = org;
    p.session = "sess_1";
    (void)p.NewSoftwareKey();
    std::string path = dir_ + "/p.json";
    EXPECT_TRUE(p.Save(path));
    if (api_) {
      Result<adminclient::Client> c = p.Client();
      if (c) api_->Knows(c->Key->Public());
    }
    return path;
  }

  std::string dir_;
  std::unique_ptr<FakeAPI> api_;
  std::map<std::string, std::optional<std::string>> saved_;
  VerbFetcher fetcher_;
};

}  // namespace korvel::cli::testing
