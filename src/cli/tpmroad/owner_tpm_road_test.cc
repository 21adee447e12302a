// A first Owner's road on a computer whose keys live in its TPM, against
// the real `korvel control` and `korvel signer` on a scratch database: the
// org made over the operator's socket with its Owner invite, then the real
// `korvel` client at a pseudo-terminal: profile init with the device key in
// the TPM, the sign-up whose new passkey's PIN is typed twice, a login, a
// write that steps up, and the prompt's refusals (Enter alone, a pipe).
// People's keys live in a software TPM of their own, apart from the
// signer's. Needs KORVEL_TEST_PG.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "cli/tpmroad/terminal_korvel.h"
#include "control/test_control_fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::cli {
namespace owner_tpm_road_test {

using testing::TerminalKorvel;

constexpr std::string_view kPIN = "246810";

class CliOwnerTPMRoad : public control::testing::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto t = tpm::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    people_tpm_ = std::move(*t);
    std::filesystem::create_directories(dir_ + "/home");
    env_ = {{"KORVEL_TPM_TCTI", people_tpm_->Tcti()},
            {"KORVEL_TPM_KEY_DIR", dir_ + "/tpm-keys"},
            {"KORVEL_TPM_PASSKEY_DIR", dir_ + "/passkeys"},
            {"HOME", dir_ + "/home"},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"XDG_DATA_HOME", std::nullopt},
            {"KORVEL_PROFILE", std::nullopt},
            {"KORVEL_LAB_AUTHENTICATOR", std::nullopt}};
  }
  void TearDown() override {
    RoadTest::TearDown();
    people_tpm_.reset();
  }

  // `korvel <words>` at a terminal where every PIN question is answered
  // with pin: its exit code; the terminal, its output and the answers'
  // count stay in *run.
  int AtTerminal(const std::vector<std::string>& words, std::string_view pin,
                 std::unique_ptr<TerminalKorvel>* run, int* asked = nullptr) {
    *run = TerminalKorvel::Start(words, dir_, env_);
    int n = (*run)->AnswerPINs(pin);
    if (asked) *asked = n;
    return (*run)->Wait();
  }
  static size_t Files(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  std::unique_ptr<tpm::testing::SwTPM> people_tpm_;
  control::testing::Env env_;
};

TEST_F(CliOwnerTPMRoad, AFirstOwnerSignsUpLogsInAndStepsUpWithTheTPMPasskey) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());
  boost::json::value org_v = Verb("org", "create", R"({"handle": "team"})");
  ASSERT_TRUE(org_v.is_object()) << org_v;
  const std::string org(org_v.at("id").as_string());
  const std::string invite(org_v.at("owner_invite").as_string());
  const std::string profile = dir_ + "/owner.json";

  // The device key is made in the TPM; only its wrapped parts are kept.
  auto [icode, iout] = Korvel({"profile", "init", "--profile", profile, "--api", api, "--aud",
                               "ctl_test", "--org", org, "--rp-origin", "https://localhost"},
                              env_);
  ASSERT_EQ(icode, 0) << iout;
  boost::json::value init = boost::json::parse(iout.substr(0, iout.rfind('}') + 1));
  EXPECT_EQ(init.at("result").at("key").as_string(), "tpm");
  const std::string kid(init.at("result").at("kid").as_string());
  EXPECT_EQ(Files(dir_ + "/tpm-keys"), 1u);

  // The sign-up: a new passkey, its PIN set twice at the terminal, never
  // echoed there.
  std::unique_ptr<TerminalKorvel> up;
  int asked = 0;
  int code = AtTerminal({"signup", "--profile", profile, "--invite", invite, "--name", "Olive",
                         "--device-name", "desk"},
                        kPIN, &up, &asked);
  ASSERT_EQ(code, 0) << up->Shown() << up->Out() << control_->Err();
  EXPECT_EQ(asked, 2) << up->Shown();
  EXPECT_NE(up->Shown().find("Creating your Korvel passkey: this terminal asks you to set its "
                             "PIN.\nSet the PIN for this computer's Korvel passkey"),
            std::string::npos)
      << up->Shown();
  EXPECT_NE(up->Shown().find("PIN: \nThe same PIN again: \n"), std::string::npos) << up->Shown();
  EXPECT_EQ(up->Shown().find(kPIN), std::string::npos) << "the PIN was echoed: " << up->Shown();
  boost::json::value signed_up = boost::json::parse(up->Out());
  EXPECT_TRUE(signed_up.at("ok").as_bool()) << up->Out();
  const std::string owner = Value(fmt::format(
      "SELECT user_id FROM admin_devices WHERE org_id = '{}' AND kid = '{}'", org, kid));
  ASSERT_TRUE(owner.starts_with("usr")) << owner;
  EXPECT_EQ(Value(fmt::format("SELECT count(*)::text FROM passkeys WHERE user_id = '{}'", owner)),
            "1");
  EXPECT_EQ(Files(dir_ + "/passkeys"), 1u);

  // A login asks the PIN once.
  std::unique_ptr<TerminalKorvel> in;
  code = AtTerminal({"login", "--profile", profile}, kPIN, &in, &asked);
  ASSERT_EQ(code, 0) << in->Shown() << in->Out();
  EXPECT_EQ(asked, 1);
  EXPECT_NE(in->Shown().find("Signing in to Korvel: this terminal asks for your PIN.\nYour Korvel "
                             "passkey PIN"),
            std::string::npos)
      << in->Shown();
  EXPECT_EQ(in->Shown().find(kPIN), std::string::npos) << in->Shown();
  EXPECT_TRUE(boost::json::parse(in->Out()).at("ok").as_bool()) << in->Out();

  // A write that needs a step-up: the passkey answers its challenge.
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'write_window', '\"0\"')", org));
  std::unique_ptr<TerminalKorvel> wrote;
  code = AtTerminal({"org", "ring", "--org", org, "--ring", "early", "--profile", profile}, kPIN,
                    &wrote, &asked);
  ASSERT_EQ(code, 0) << wrote->Shown() << wrote->Out() << control_->Err();
  EXPECT_EQ(asked, 1);
  EXPECT_NE(wrote->Shown().find(fmt::format(
                "Confirm: org ring in team: {{\"org\":\"{}\",\"ring\":\"early\"}}\nYour Korvel "
                "passkey PIN (",
                org)),
            std::string::npos)
      << wrote->Shown();
  EXPECT_EQ(Value(fmt::format("SELECT ring FROM orgs WHERE id = '{}'", org)), "early");

  // A wrong PIN: the TPM counts it, the prompt says so with one try less,
  // and the right PIN then signs in.
  std::unique_ptr<TerminalKorvel> wrong =
      TerminalKorvel::Start({"login", "--profile", profile}, dir_, env_);
  ASSERT_TRUE(wrong->WaitFor("wrong tries left"));
  const std::string before = wrong->Shown();
  size_t end = before.find(" wrong tries left"), start = before.rfind(' ', end - 1) + 1;
  const int tries = std::stoi(before.substr(start, end - start));
  ASSERT_GE(tries, 2) << before;
  ASSERT_TRUE(wrong->WaitFor("PIN: "));
  wrong->Type("999999\n");
  ASSERT_TRUE(wrong->WaitFor("Wrong PIN. Your Korvel passkey PIN ("));
  ASSERT_TRUE(
      wrong->WaitFor(fmt::format("{} wrong {} left", tries - 1, tries == 2 ? "try" : "tries")));
  ASSERT_TRUE(wrong->WaitFor("PIN: "));
  wrong->Type(std::string(kPIN) + "\n");
  EXPECT_EQ(wrong->Wait(), 0) << wrong->Shown() << wrong->Out();
  EXPECT_TRUE(boost::json::parse(wrong->Out()).at("ok").as_bool()) << wrong->Out();

  // Enter alone cancels; a PIN from a pipe is never read, and nothing of the
  // prompt shows. Neither signs.
  const std::string counts = Value("SELECT sign_count::text FROM passkeys");
  std::unique_ptr<TerminalKorvel> cancel =
      TerminalKorvel::Start({"login", "--profile", profile}, dir_, env_);
  ASSERT_TRUE(cancel->WaitFor("PIN: "));
  cancel->Type("\n");
  EXPECT_EQ(cancel->Wait(), 1) << cancel->Shown();
  EXPECT_EQ(cancel->Out(),
            "{\"ok\":false,\"error\":\"signin: the passkey prompt was cancelled or timed "
            "out\",\"code\":\"error\"}\n");
  std::unique_ptr<TerminalKorvel> piped =
      TerminalKorvel::Start({"login", "--profile", profile}, dir_, env_, std::string(kPIN) + "\n");
  EXPECT_EQ(piped->Wait(), 1) << piped->Err();
  EXPECT_EQ(piped->Out(),
            "{\"ok\":false,\"error\":\"the passkey PIN is typed at the keyboard: stdin must "
            "be a terminal (never a pipe or a file)\",\"code\":\"error\"}\n");
  EXPECT_EQ(piped->Err(), "Signing in to Korvel: this terminal asks for your PIN.\n");
  EXPECT_EQ(Value("SELECT sign_count::text FROM passkeys"), counts);
}

}  // namespace owner_tpm_road_test
}  // namespace korvel::cli
