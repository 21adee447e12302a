// The first road, as a new operator runs it: the database made and migrated
// with `korvel db`, the signer initialised and serving, `korvel control`
// started, an org made over the admin socket, a join code minted by an
// operator verb, and a machine that enrols, checks in and watches through
// the device API client.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <string>

#include "base/encoding.h"
#include "base/random.h"
#include "control/test_control_fixture.h"
#include "net/client.h"
#include "protocol/client/client.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/trust.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::control {
namespace firstroad_test {

using testing::ControlProcess;

class ControlFirstRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    auto t = signer::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    tpm_ = std::move(*t);
    dir_ = signer::testing::MakeTempDir("korvel-road-");
    name_ = "korvel_road_" + HexEncode(RandomBytes(4));
  }
  void TearDown() override {
    control_.reset();
    signer_.reset();
    if (!name_.empty() && !store::testing::ServerUrl().empty()) {
      auto c = store::Conn::Connect(Context::Background(), Url(""));
      if (c)
        (void)(*c)->Exec(Context::Background(),
                         "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The URL of a role (the superuser for "") on the road's database
  // ("postgres" for the superuser's administrative URL when db is false).
  std::string Url(std::string_view role, bool db = true) const {
    return store::testing::WithUser(store::testing::ServerUrl(), role, db ? name_ : "postgres");
  }
  // `korvel <words>` to its end: exit code and standard output.
  std::pair<int, std::string> Korvel(const std::vector<std::string>& words,
                                     const testing::Env& env) const {
    auto p = ControlProcess::Run(words, dir_, env);
    int code = p->Wait(std::chrono::seconds(120));
    return {code, p->Out() + p->Err()};
  }
  // One operator verb over the admin socket: its result, or null (with a
  // test failure) when it was refused.
  boost::json::value Verb(const std::string& noun, const std::string& verb,
                          const std::string& args) const {
    net::HttpClient hc({.base_url = "http://admin", .unix_socket = dir_ + "/admin.sock"});
    net::ClientRequest req{.method = "POST",
                           .path = "/v1/admin/" + noun + "/" + verb,
                           .body = R"({"args": )" + args + "}"};
    req.headers.Set("Content-Type", "application/json");
    Result<net::Response> got = hc.Do(Context::Background(), req);
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return nullptr;
    boost::json::value v = boost::json::parse(got->body);
    EXPECT_TRUE(v.at("ok").as_bool()) << noun << " " << verb << ": " << got->body;
    if (!v.at("ok").as_bool()) return nullptr;
    return v.at("result");
  }
  // The org's current trust document envelope, as the superuser reads it.
  Bytes TrustEnvelope(const std::string& org) const {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    auto rows = (*c)->Query(Context::Background(),
                            "SELECT encode(envelope, 'base64') FROM trust_docs WHERE org_id = '" +
                                org + "' AND state = 'current'");
    EXPECT_TRUE(rows) << rows.error().text();
    std::string b64;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(&b64));
    }
    std::erase(b64, '\n');
    return StdB64Decode(b64).value_or(Bytes{});
  }

  std::unique_ptr<signer::testing::SwTPM> tpm_;
  std::unique_ptr<signer::testing::SignerHarness> signer_;
  std::unique_ptr<ControlProcess> control_;
  std::string dir_, name_;
};

TEST_F(ControlFirstRoadTest, FromAnEmptyClusterToACheckedInMachine) {
  const Context ctx = Context::Background();
  // 1. The database and its roles, then the schema.
  {
    auto roles = store::testing::RolesLock::Take();  // no other test resets the roles meanwhile
    ASSERT_TRUE(roles) << roles.error().text();
    testing::Env env{{"KORVEL_ROAD_ADMIN", Url("", false)}};
    for (std::string_view role : store::kRoles) {
      std::string var = "KORVEL_ROAD_PW_" + std::string(role);
      for (char& ch : var) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      env[var] = "pw-" + HexEncode(RandomBytes(4));
    }
    auto [code, out] = Korvel({"db", "bootstrap", "--admin-url-env", "KORVEL_ROAD_ADMIN",
                               "--password-env-prefix", "KORVEL_ROAD_PW_", "--db", name_},
                              env);
    ASSERT_EQ(code, 0) << out;
  }
  auto [mcode, mout] = Korvel({"db", "migrate", "--migrate-url-env", "KORVEL_ROAD_MIGRATE"},
                              {{"KORVEL_ROAD_MIGRATE", Url("korvel_migrate")}});
  ASSERT_EQ(mcode, 0) << mout;

  // 2. The signer: its keys, then serving.
  auto h = signer::testing::SignerHarness::Make(Url("korvel_signer"), *tpm_);
  ASSERT_TRUE(h) << h.error().text();
  signer_ = std::move(*h);
  auto init = signer_->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  Status started = signer_->Start();
  ASSERT_TRUE(started) << started.error().text();

  // 3. The control role.
  std::string cfg = R"({"db_url_env": "KORVEL_ROAD_DB", "controller_id": "ctl_test",)"
                    R"( "listen": "127.0.0.1:0", "watch_hold_s": 1, "admin_socket": ")" +
                    dir_ + R"(/admin.sock", "signer_socket": ")" + signer_->config.socket + "\"}";
  ASSERT_TRUE(WriteFileDurable(dir_ + "/control.json", cfg, 0600));
  control_ = ControlProcess::Start(dir_ + "/control.json", dir_,
                                   {{"KORVEL_ROAD_DB", Url("korvel_control")}});
  std::optional<std::string> start = control_->WaitLine("korvel control ctl_test: device API on ");
  ASSERT_TRUE(start) << control_->Err();
  std::string rest =
      start->substr(std::string_view("korvel control ctl_test: device API on ").size());
  std::string base = "http://" + rest.substr(0, rest.find(','));

  // 4. An org and a join code, by the instance operator.
  boost::json::value org = Verb("org", "create", R"({"handle": "road", "no_owner_invite": true})");
  ASSERT_TRUE(org.is_object());
  std::string org_id(org.at("id").as_string());
  boost::json::value minted = Verb("code", "create", R"({"org": "road", "kind": "device"})");
  ASSERT_TRUE(minted.is_object());
  std::string code(minted.at("code").as_string());

  // 5. A machine pinned to the org's trust document enrols, then checks in.
  Bytes seed = RandomBytes(32);
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  auto key = std::make_shared<const protocol::Ed25519Signer>(protocol::Ed25519KeyFromSeed(s));
  Bytes env = TrustEnvelope(org_id);
  auto parsed = protocol::ParseTrustDoc(AsText(env));
  ASSERT_TRUE(parsed) << parsed.error().text();
  protocol::TrustState trust;
  trust.org = org_id;
  trust.pinned_anchor = parsed->doc.anchor.kid;
  auto ev = trust.Evaluate(AsText(env), Now());
  ASSERT_TRUE(ev) << ev.error().text();
  protocol::client::Client machine({.HTTP = std::make_shared<net::HttpClient>(net::ClientOptions{}),
                                    .BaseURL = base,
                                    .Key = key,
                                    .Counter = std::make_shared<protocol::DeviceCounter>(0),
                                    .Org = org_id,
                                    .Aud = "ctl_test",
                                    .Trust = ev->state});

  protocol::EnrollReq enrol;
  static_cast<protocol::ReqCommon&>(enrol) = machine.Common("enroll");
  enrol.code = code;
  enrol.host_pub = B64UrlEncode(RandomBytes(32));
  enrol.kind = "endpoint";
  enrol.hostname = "laptop-1";
  auto enrolled = machine.Do(ctx, "enroll", enrol);
  ASSERT_TRUE(enrolled.result) << (enrolled.status ? "" : enrolled.status.error().text());
  ASSERT_EQ(enrolled.result->error, "") << enrolled.result->reason;
  EXPECT_EQ(enrolled.result->status, "active");
  ASSERT_FALSE(enrolled.result->dev.empty());

  protocol::CheckinReq checkin;
  static_cast<protocol::ReqCommon&>(checkin) = machine.Common(protocol::kOpCheckin);
  checkin.dev = enrolled.result->dev;
  auto checked = machine.Do(ctx, protocol::kOpCheckin, checkin);
  ASSERT_TRUE(checked.result) << (checked.status ? "" : checked.status.error().text());
  EXPECT_EQ(checked.result->error, "") << checked.result->reason;
  EXPECT_EQ(checked.result->status, "active");
  // The first check-in delivers the machine's certificate and configuration.
  auto opened = machine.OpenDocs(*checked.result);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->docs.contains("cert"));
  EXPECT_TRUE(opened->docs.contains("config"));

  // 6. A watch behind the org's generation answers at once with it; one at
  // the generation is held for watch_hold_s (1 s), not the device API's own
  // 50 s.
  auto Watch = [&](int64_t gen_seen) {
    protocol::WatchReq watch;
    static_cast<protocol::ReqCommon&>(watch) = machine.Common(protocol::kOpWatch);
    watch.dev = enrolled.result->dev;
    watch.gen_seen = gen_seen;
    return machine.Do(ctx, protocol::kOpWatch, watch);
  };
  auto behind = Watch(0);
  ASSERT_TRUE(behind.result) << (behind.status ? "" : behind.status.error().text());
  ASSERT_GT(behind.result->gen, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto held = Watch(behind.result->gen);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(held.result) << (held.status ? "" : held.status.error().text());
  EXPECT_EQ(held.result->error, "") << held.result->reason;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));

  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

}  // namespace firstroad_test
}  // namespace korvel::control
