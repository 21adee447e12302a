// Org setup against the real `korvel control` and `korvel signer` on a
// scratch database, over control's remote admin listener: an org made by
// the operator, its first Owner signed up from the Owner's invite with the
// lab passkey, then `korvel org setup` registering the org in a loopback
// registry and running the plan's writes, every passkey prompt counted on
// the lab authenticator. Needs KORVEL_TEST_PG and a lab build.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/file.h"
#include "base/sha256.h"
#include "cli/profile.h"
#include "cli/test_cli_fixture.h"
#include "cliprofile/init.h"
#include "cliprofile/login.h"
#include "cliprofile/prover.h"
#include "cliprofile/signup.h"
#include "control/test_control_fixture.h"
#include "core/registry/testing/registry_server.h"
#include "signin/lab_authenticator.h"

namespace korvel::cli {
namespace setup_control_test {

using control::testing::FreePort;

class CliOrgSetupControl : public control::testing::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!signin::LabBuild()) GTEST_SKIP() << "the lab passkey isn't in this build";
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", signin::kLabAuthenticatorEnv}) {
      const char* was = std::getenv(v);
      saved_[v] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    lab = dir_ + "/lab.json";
    ::setenv(signin::kLabAuthenticatorEnv, lab.c_str(), 1);
    SetProcessEntry(testing::Entry);
    // A software-key profile has no platform prover here: its own prover
    // answers through the lab authenticator.
    proverSource() = [](const cliprofile::Profile& p, const std::string& path, std::FILE*) {
      return cliprofile::Prover(p, path, {});
    };
    registry = std::make_unique<core::testing::FakeRegistry>();
    registry->Genesis(false);
  }
  void TearDown() override {
    proverSource() = platformProver;
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    RoadTest::TearDown();
    registry.reset();
  }

  // The passkey assertions the lab authenticator made so far.
  int64_t Assertions() const {
    Result<std::string> text = ReadFile(lab);
    if (!text) return 0;
    boost::json::value v = boost::json::parse(*text);
    int64_t n = 0;
    for (const auto& c : v.at("credentials").as_array()) n += c.at("counter").to_number<int64_t>();
    return n;
  }

  // Control on its road with the remote listener on port and the
  // loopback registry; more adds configuration members.
  void StartControl(uint16_t port, const std::string& more = "");
  void OwnerRoad();
  std::string Plan(const std::string& text) const {
    std::string p = dir_ + "/plan.json";
    EXPECT_TRUE(WriteFileDurable(p, text));
    return p;
  }

  std::string lab, path, org;
  std::unique_ptr<core::testing::FakeRegistry> registry;
  std::map<std::string, std::optional<std::string>> saved_;
};

void CliOrgSetupControl::StartControl(uint16_t port, const std::string& more) {
  std::string root, delegations;
  {
    auto lock = registry->Lock();
    root = B64UrlEncode(registry->log.root->Public().Raw);
    delegations = json::Marshal(registry->log.delegations);
  }
  std::string url = registry->url;
  if (url.ends_with("/")) url.pop_back();
  ASSERT_FALSE(
      StartRoad(fmt::format(R"("admin_listen": "127.0.0.1:{}",)"
                            R"( "rp": {{"id": "localhost", "origins": ["https://localhost"]}},)"
                            R"( "registry_url": "{}", "registry_root": "{}",)"
                            R"( "registry_delegations": {}, "dns": {{"publish_url":)"
                            R"( "http://127.0.0.1:1", "suffix": "orgs.example.test"}}{})",
                            port, url, root, delegations, more))
          .empty());
  // The signer checks the Owner's assertions for the relying party control
  // and the profile use: the host of the API.
  signer_->Stop();
  signer_->config.rp = {.id = "localhost", .origins = {"https://localhost"}};
  Status restarted = signer_->Start();
  ASSERT_TRUE(restarted) << restarted.error().text();
}

// The road up to a signed-in first Owner: control, an org made by the
// operator, its Owner signed up from the invite with a lab passkey (the
// signer binds them as the first Owner) and signed in. Fills path and org.
void CliOrgSetupControl::OwnerRoad() {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartControl(port));
  boost::json::value made = Verb("org", "create", R"({"handle": "acme"})");
  ASSERT_TRUE(made.is_object()) << made;
  org = std::string(made.at("id").as_string());
  const std::string invite(made.at("owner_invite").as_string());
  path = dir_ + "/owner.json";
  const Context ctx = Context::Background();
  Result<cliprofile::InitResult> init = cliprofile::Init(
      path, cliprofile::InitOptions{.API = fmt::format("http://localhost:{}", port),
                                    .Aud = "ctl_test",
                                    .Org = org,
                                    .Key = "software",
                                    .RPOrigin = "https://localhost"});
  ASSERT_TRUE(init) << init.error().text();
  Result<cliprofile::SignupResult> up =
      cliprofile::Signup(ctx, path, nullptr, nullptr, nullptr,
                         {.Invite = invite, .Name = "Olga", .DeviceName = "desk"});
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_TRUE(up->Resp.ok) << up->Resp.code << ": " << up->Resp.error;
  Result<adminclient::Response> in =
      cliprofile::Login(ctx, path, nullptr, nullptr, nullptr, {.NoSSO = true});
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(in->ok) << in->code << ": " << in->error;
}

TEST_F(CliOrgSetupControl, RegistersAndWritesWithTheCountedPrompts) {
  ASSERT_NO_FATAL_FAILURE(OwnerRoad());
  const std::string plan =
      Plan(R"({"register": true, "writes": ["korvel profile set --name web --ports 443",)"
           R"( "group create --name web-tier --description \"the web tier\""]})");
  const int64_t before = Assertions();

  testing::Outcome dry =
      testing::Exec({"org", "setup", "--plan", plan, "--profile", path, "--dry-run", "--json"});
  EXPECT_EQ(dry.code, 0) << dry.out;
  EXPECT_TRUE(dry.out.starts_with(
      R"({"ok":true,"result":{"dry_run":true,"passkey_prompts":2,"publish_names":false,)"))
      << dry.out;
  EXPECT_EQ(Assertions(), before) << "a dry run asks no passkey";
  EXPECT_EQ(Value("SELECT count(*)::text FROM groups WHERE name = 'web-tier'"), "0");
  EXPECT_EQ(Value("SELECT registry_state FROM orgs WHERE id = '" + org + "'"), "unregistered");

  testing::Outcome o = testing::Exec({"org", "setup", "--plan", plan, "--profile", path});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.err.find("This setup asks your passkey 2 times.\n"), std::string::npos) << o.err;
  EXPECT_EQ(Assertions() - before, 2) << "the batch's step-up and the Owner's approval";
  boost::json::value v = boost::json::parse(o.out);
  EXPECT_EQ(v.at("result").at("passkey_prompts").as_int64(), 2);
  const auto& steps = v.at("result").at("steps").as_array();
  ASSERT_EQ(steps.size(), 2u) << o.out;
  EXPECT_EQ(steps[0].at("status").as_string(), "done");
  EXPECT_EQ(steps[0].at("items").as_array()[0].at("status").as_string(), "pending");
  EXPECT_EQ(steps[1].at("step").as_string(),
            "the Owner's approval of the registry statements, and the finish");
  EXPECT_EQ(steps[1].at("status").as_string(), "done");
  EXPECT_EQ(Value("SELECT registry_state FROM orgs WHERE id = '" + org + "'"), "registered");
  EXPECT_EQ(Value("SELECT description FROM groups WHERE name = 'web-tier'"), "the web tier");
  {
    auto lock = registry->Lock();
    EXPECT_GT(registry->submits, 0);
  }

  // The plan isn't meant to run again: the registry state says so first.
  const int64_t ran = Assertions();
  testing::Outcome again = testing::Exec({"org", "setup", "--plan", plan, "--profile", path});
  EXPECT_EQ(again.code, 2) << again.out;
  EXPECT_NE(
      again.out.find(R"("error": "the org is already registered: drop register from the plan")"),
      std::string::npos)
      << again.out;
  EXPECT_EQ(Assertions(), ran);
}

// A write control refuses stops the setup after the registration request:
// the error names the approval it left, and nothing after it ran.
TEST_F(CliOrgSetupControl, ARefusedWriteStopsWithThePendingApprovalsId) {
  ASSERT_NO_FATAL_FAILURE(OwnerRoad());
  const std::string plan =
      Plan(R"({"register": true, "writes": ["group create --name 'Web Servers'",)"
           R"( "profile set --name jump --ports 22"]})");
  const int64_t before = Assertions();
  testing::Outcome o = testing::Exec({"org", "setup", "--plan", plan, "--profile", path});
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_EQ(Assertions() - before, 1) << "only the batch's step-up";
  std::string id = Value("SELECT id FROM approvals WHERE org_id = '" + org + "'");
  ASSERT_FALSE(id.empty());
  boost::json::value v = boost::json::parse(o.out);
  EXPECT_EQ(v.at("error").as_string(),
            fmt::format("the setup stopped at a step (see steps): what ran before it stays; the "
                        "registration request is pending: approve it with `korvel approval "
                        "approve --id {0}`, finish with `korvel org register --approval {0}`, and "
                        "run the writes that didn't run (refused, not_run) on their own or with "
                        "`korvel batch run`; don't run the plan again",
                        id));
  const auto& items = v.at("result").at("steps").as_array()[0].at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].at("status").as_string(), "refused");
  EXPECT_EQ(items[2].at("status").as_string(), "not_run");
  EXPECT_EQ(Value("SELECT count(*)::text FROM profiles WHERE name = 'jump'"), "0");
}

// The self-serve road: `korvel signup --new-org --register` makes the org
// with its registry request under the sign-up's passkey and names the next
// command; the setup with that --approval approves and finishes the same
// request instead of filing another.
TEST_F(CliOrgSetupControl, TheSignupsRegistryRequestFinishesWithApproval) {
  const std::string notice = dir_ + "/signup.md";
  constexpr std::string_view kNotice =
      "# The sign-up statement\n\n## Text\n\n```\nI agree to the terms\nfor my org.\n```\n";
  ASSERT_TRUE(WriteFileDurable(notice, kNotice));
  std::string docs;
  for (std::string_view id : {"terms", "aup", "dpa", "privacy"})
    docs +=
        fmt::format(R"({}{{"id": "{}", "title": "The {}", "version": "1.0.0", "sha256": "{}"}})",
                    docs.empty() ? "" : ", ", id, id, HexEncode(Sha256(id)));
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartControl(
      port, fmt::format(R"(, "self_serve": {{}}, "legal": {{"base_url": "https://legal.example/",)"
                        R"( "docs": [{}], "statement": {{"id": "signup", "title": "The signup",)"
                        R"( "version": "1.0.0", "sha256": "{}"}}, "statement_file": "{}"}})",
                        docs, HexEncode(Sha256(kNotice)), notice)));
  path = dir_ + "/owner.json";
  testing::Outcome init = testing::Exec(
      {"profile", "init", "--profile", path, "--api", fmt::format("http://localhost:{}", port),
       "--aud", "ctl_test", "--key", "software", "--rp-origin", "https://localhost"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  testing::Outcome up = testing::Exec({"signup", "--profile", path, "--new-org", "acme", "--ident",
                                       "olga", "--name", "Olga", "--accept-terms", "--register"});
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  constexpr std::string_view kNext = "Next: korvel org setup --plan <file> --approval ";
  size_t at = up.err.find(kNext);
  ASSERT_NE(at, std::string::npos) << up.err;
  at += kNext.size();
  const std::string id = up.err.substr(at, up.err.find(' ', at) - at);
  Result<cliprofile::Profile> p = cliprofile::Load(path);
  ASSERT_TRUE(p);
  org = p->Org;
  EXPECT_EQ(Value("SELECT registry_state FROM orgs WHERE id = '" + org + "'"), "pending");

  const std::string plan = Plan(R"({"register": true, "writes": ["group create --name ops"]})");
  const int64_t before = Assertions();
  testing::Outcome o =
      testing::Exec({"org", "setup", "--plan", plan, "--profile", path, "--approval", id});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Assertions() - before, 2) << "the writes' step-up and the Owner's approval";
  boost::json::value v = boost::json::parse(o.out);
  const auto& steps = v.at("result").at("steps").as_array();
  ASSERT_EQ(steps.size(), 2u) << o.out;
  EXPECT_EQ(steps[0].at("step").as_string(),
            "the first batch: the writes (the sign-up made the registration request)");
  EXPECT_EQ(steps[0].at("status").as_string(), "done");
  EXPECT_EQ(steps[1].at("step").as_string(),
            "the Owner's approval of the sign-up's registry request, and the finish");
  EXPECT_EQ(steps[1].at("status").as_string(), "done");
  EXPECT_EQ(Value("SELECT registry_state FROM orgs WHERE id = '" + org + "'"), "registered");
  EXPECT_EQ(Value("SELECT count(*)::text FROM approvals WHERE org_id = '" + org + "'"), "1")
      << "no second registry request";
}

}  // namespace setup_control_test
}  // namespace korvel::cli
