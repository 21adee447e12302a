/*
 * Runs two signing clients built from one profile file against an HTTP server inside the test and
 * checks that no counter is sent twice. The handler verifies each request, then reads the profile
 * file again while the client still waits for its answer, so each recorded arrival pairs the
 * counter sent with the one on disk at that moment. The test makes its calls first, judges the
 * collected arrivals afterwards, and ends by saving one client back to the file.
 */
#include "adminclient/client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "cliprofile/profile.h"
#include "cliprofile/test_scratch.h"
#include "net/server.h"
#include "protocol/client_version.h"
#include "protocol/envelope.h"

namespace korvel::cliprofile {
namespace client_test {

using testing::Scratch;

// One signed request as the in-test admin API saw it, with the counter the
// profile file held when it arrived.
struct Arrival {
  bool signature_ok = false;
  uint64_t ctr = 0;
  uint64_t file_ctr = 0;
  std::string client;
};

class CliprofileClient : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    path_ = Path("p.json");
    ASSERT_TRUE(Software(7, 9).write(path_));
    // Handle verifies against this key, so it is read from the written profile before the server
    // starts.
    key_ = Load(path_)->Client()->Key->Public();
    server_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{}, net::Handler([this](const net::Request& r) { return Handle(r); }));
    Result<uint16_t> port = server_->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port);
    api_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  // Answers 200 even when the envelope doesn't parse or verify. Such a request is still recorded,
  // with signature_ok false and ctr 0, and fails the test's checks later.
  net::Response Handle(const net::Request& r) {
    Arrival a;
    if (Result<protocol::Envelope> env = protocol::ParseEnvelope(r.body, 64 * 1024)) {
      Result<Bytes> body = env->VerifyAs("dev-req", key_);
      a.signature_ok = body.has_value();
      if (body) {
        if (Result<boost::json::value> v = json::Parse(AsText(*body)); v && v->is_object()) {
          if (const auto* c = v->as_object().if_contains("ctr"); c && c->is_number())
            a.ctr = c->to_number<uint64_t>();
          if (const auto* c = v->as_object().if_contains("client"))
            a.client = boost::json::serialize(*c);
        }
      }
    }
    if (Result<Profile> p = Load(path_)) a.file_ctr = p->Ctr;
    {
      std::lock_guard l(mu_);
      seen_.push_back(a);
    }
    return net::MakeResponse(200, "application/json", R"({"ok":true,"result":{}})");
  }

  Result<adminclient::Client> ClientOf() {
    Result<Profile> p = Load(path_);
    if (!p) return Fail(p.error());
    Result<adminclient::Client> c = p->Client();
    // Port 0 let the system pick a free port, so the address is known only at run time and
    // replaces the profile's own.
    if (c) c->BaseURL = api_;
    return c;
  }

  std::string path_;
  protocol::PublicKey key_;
  std::unique_ptr<net::HttpServer> server_;
  std::string api_;
  std::mutex mu_;
  std::vector<Arrival> seen_;
};

TEST_F(CliprofileClient, EveryRequestCarriesACounterTheFileAlreadyHolds) {
  protocol::SetProcessClientVersion({"korvel-cli", "9.9.9"});
  // Two commands on one profile at once, taking turns.
  Result<adminclient::Client> a = ClientOf(), b = ClientOf();
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 3; ++i) {
    for (adminclient::Client* c : {&*a, &*b}) {
      Result<adminclient::Answer> ans =
          c->Call(Context::Background(), "me", "show", adminclient::Request{});
      ASSERT_TRUE(ans) << ans.error().text();
      EXPECT_TRUE(ans->resp.ok);
    }
  }
  ASSERT_EQ(seen_.size(), 6u);
  std::set<uint64_t> ctrs;
  for (const Arrival& s : seen_) {
    EXPECT_TRUE(s.signature_ok);
    // The profile was written with counter 9, so the lowest acceptable value is 10.
    EXPECT_GT(s.ctr, 9u);
    // Durable before the request left.
    EXPECT_GE(s.file_ctr, s.ctr);
    EXPECT_EQ(s.client, R"({"name":"korvel-cli","version":"9.9.9"})");
    ctrs.insert(s.ctr);
  }
  EXPECT_EQ(ctrs.size(), 6u);

  // Keeping the client whose last counter is lower never lowers the file.
  Result<Profile> pa = Load(path_);
  ASSERT_TRUE(pa);
  ASSERT_TRUE(pa->Keep(path_, *a));
  // The set is sorted, so its last element is the highest counter sent, drawn by b in the final
  // turn.
  EXPECT_EQ(Load(path_)->Ctr, *ctrs.rbegin());
}

}  // namespace client_test
}  // namespace korvel::cliprofile
