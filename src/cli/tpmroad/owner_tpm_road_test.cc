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
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/random.h"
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
  // An org with its Owner signed up and signed in from a profile whose
  // device key is in the people's TPM (made with profile init's defaults),
  // its PIN kPIN: the org's id; the profile is dir_/owner.json.
  std::string OwnerSignedUp(const std::string& api) {
    boost::json::value org_v = Verb("org", "create", R"({"handle": "team"})");
    EXPECT_TRUE(org_v.is_object()) << org_v;
    if (!org_v.is_object()) return "";
    const std::string org(org_v.at("id").as_string());
    auto [icode, iout] = Korvel({"profile", "init", "--profile", dir_ + "/owner.json", "--api", api,
                                 "--aud", "ctl_test", "--org", org},
                                env_);
    EXPECT_EQ(icode, 0) << iout;
    std::unique_ptr<TerminalKorvel> up;
    int code = AtTerminal({"signup", "--profile", dir_ + "/owner.json", "--invite",
                           std::string(org_v.at("owner_invite").as_string()), "--name", "Olive",
                           "--device-name", "desk"},
                          kPIN, &up);
    EXPECT_EQ(code, 0) << up->Shown() << up->Out() << control_->Err();
    std::unique_ptr<TerminalKorvel> in;
    int login = AtTerminal({"login", "--profile", dir_ + "/owner.json"}, kPIN, &in);
    EXPECT_EQ(login, 0) << in->Shown() << in->Out();
    return code == 0 && icode == 0 && login == 0 ? org : "";
  }
  // The road started and an Owner signed up as OwnerSignedUp makes her,
  // in an org without a write window, so that every write asks the PIN:
  // the org's id ("" when a step failed).
  std::string OwnerWithoutWindow() {
    const std::string api = StartPeopleRoad();
    if (api.empty()) return "";
    const std::string org = OwnerSignedUp(api);
    if (org.empty()) return "";
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'write_window', '\"0\"')",
        org));
    return org;
  }
  // `korvel <words>` as the operator, over the admin socket: its standard
  // output alone.
  std::string Operator(const std::vector<std::string>& words) {
    control::testing::Env env = env_;
    env["KORVEL_ADMIN_SOCKET"] = AdminSocket();
    auto p = control::testing::ControlProcess::Run(words, dir_, env);
    EXPECT_EQ(p->Wait(std::chrono::seconds(120)), 0) << p->Out() << p->Err();
    return p->Out();
  }
  static size_t Files(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  // Every file in the person's folders (profiles, TPM keys, passkeys,
  // home), by path.
  std::set<std::string> PersonFiles() const {
    std::set<std::string> out;
    for (const char* sub : {"/config", "/tpm-keys", "/passkeys", "/home"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir_ + sub, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.insert(it->path().string());
    }
    return out;
  }
  // The link of an operator's admin invite for Ann (with these extra words)
  // as its JSON answer shows it: the text between the quotes.
  std::string InviteLink(const std::string& org, std::vector<std::string> extra) {
    std::vector<std::string> words{"user", "invite", "--org", org,     "--name",
                                   "Ann",  "--role", "admin", "--json"};
    words.insert(words.end(), extra.begin(), extra.end());
    const std::string answer = Operator(words);
    const size_t at = answer.find("\"link\":\"");
    EXPECT_NE(at, std::string::npos) << answer;
    if (at == std::string::npos) return "";
    return answer.substr(at + 8, answer.find('"', at + 8) - (at + 8));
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

// A person given an invite link pastes it as the answer showed it (its "&"
// written \u0026 by the JSON) and joins, control configured as scripts/run
// does: the link names the URL people sign in at (control's first), the
// profile's passkey origin is its default, and the new passkey's
// PIN is typed twice. The same link naming an IP address fails, and its
// failed join keeps no key in the TPM's key folder.
TEST_F(CliOwnerTPMRoad, AnInviteLinkPastedAsShownJoins) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());
  const std::string org = OwnerSignedUp(api);
  ASSERT_FALSE(org.empty());
  ASSERT_FALSE(HasFatalFailure());

  const std::string shown = InviteLink(org, {"--handle", "ann"});
  ASSERT_NE(shown.find("\\u0026"), std::string::npos) << shown;
  const std::string host = api.substr(std::string("http://").size());
  EXPECT_NE(shown.find("u=http://" + host), std::string::npos) << shown;

  // A link naming the control by its IP address: the join fails on the
  // passkey's relying party and takes its new key away again.
  const size_t keys = Files(dir_ + "/tpm-keys");
  std::string by_ip = shown;
  by_ip.replace(by_ip.find("localhost"), 9, "127.0.0.1");
  std::unique_ptr<TerminalKorvel> refused;
  int code = AtTerminal({"join", by_ip, "--profile", dir_ + "/ann-ip.json", "--yes", "--no-tech",
                         "--name", "Ann", "--device-name", "laptop"},
                        kPIN, &refused);
  EXPECT_NE(code, 0) << refused->Shown() << refused->Out();
  EXPECT_EQ(boost::json::parse(refused->Out()).at("error").as_string(),
            "cliprofile: passkey relying party: \"127.0.0.1\" is an IP address, and a passkey "
            "needs a domain")
      << refused->Out();
  EXPECT_EQ(Files(dir_ + "/tpm-keys"), keys);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ann-ip.json"));

  std::unique_ptr<TerminalKorvel> join;
  int asked = 0;
  code = AtTerminal({"join", shown, "--profile", dir_ + "/ann.json", "--yes", "--no-tech", "--name",
                     "Ann", "--device-name", "laptop"},
                    kPIN, &join, &asked);
  ASSERT_EQ(code, 0) << join->Shown() << join->Out() << control_->Err();
  EXPECT_EQ(asked, 2) << join->Shown();
  EXPECT_NE(join->Shown().find("  control     " + api + " (controller ctl_test)"),
            std::string::npos)
      << join->Shown();
  EXPECT_TRUE(boost::json::parse(join->Out()).at("ok").as_bool()) << join->Out();
  EXPECT_EQ(Files(dir_ + "/tpm-keys"), keys + 1);
  EXPECT_EQ(Value("SELECT count(*)::text FROM passkeys"), "2");
}

// A join that doesn't end joined leaves the person's folders as they were:
// one control refuses (the invite names no handle and the org gives no
// identifier by SSO), one whose control nothing listens for, and ones the
// person stops at the new PIN's prompt
// (Ctrl-C, which gives the terminal back with echo and ends the client by
// the signal; Enter alone; two PINs that differ). The invite the stopped
// joins used then joins.
TEST_F(CliOwnerTPMRoad, AJoinThatDoesNotJoinLeavesTheFoldersAsTheyWere) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());
  const std::string org = OwnerSignedUp(api);
  ASSERT_FALSE(org.empty());
  ASSERT_FALSE(HasFatalFailure());
  const std::string nameless = InviteLink(org, {});
  const std::string handled = InviteLink(org, {"--handle", "ann"});
  ASSERT_FALSE(nameless.empty() || handled.empty());
  const std::vector<std::string> flags{"--yes", "--no-tech",     "--name",
                                       "Ann",   "--device-name", "laptop"};
  auto join = [&](const std::string& link) {
    std::vector<std::string> words{"join", link};
    words.insert(words.end(), flags.begin(), flags.end());
    return words;
  };
  const std::set<std::string> before = PersonFiles();

  std::unique_ptr<TerminalKorvel> refused;
  int asked = 0;
  EXPECT_NE(AtTerminal(join(nameless), kPIN, &refused, &asked), 0)
      << refused->Shown() << refused->Out();
  EXPECT_EQ(asked, 2) << refused->Shown();
  EXPECT_EQ(boost::json::parse(refused->Out()).at("error").as_string(),
            "refused by policy: the person needs an identifier: a handle in the invite, or an SSO "
            "sign-in that gives an email")
      << refused->Out();
  EXPECT_EQ(PersonFiles(), before) << "the refused join: " << refused->Shown();

  // Nothing listens where the link names control: the request never went
  // out, and nothing of the join stays either.
  std::string nowhere = handled;
  const std::string host = api.substr(std::string("http://").size());
  ASSERT_NE(nowhere.find(host), std::string::npos) << nowhere;
  nowhere.replace(nowhere.find(host), host.size(), "localhost:1");
  std::unique_ptr<TerminalKorvel> unheard;
  EXPECT_NE(AtTerminal(join(nowhere), kPIN, &unheard), 0) << unheard->Shown() << unheard->Out();
  EXPECT_TRUE(std::string(boost::json::parse(unheard->Out()).at("error").as_string())
                  .starts_with("control didn't answer at http://localhost:1: nothing listens "
                               "there"))
      << unheard->Out();
  EXPECT_EQ(PersonFiles(), before) << "the unheard join: " << unheard->Shown();

  struct Case {
    std::string what;
    std::function<void(TerminalKorvel&)> stop;
    int code;
  } cases[] = {
      {"Ctrl-C", [](TerminalKorvel& t) { t.Type("\x03"); }, 128 + SIGINT},
      {"Enter alone", [](TerminalKorvel& t) { t.Type("\n"); }, 1},
      {"two PINs differ",
       [](TerminalKorvel& t) {
         t.Type(std::string(kPIN) + "\n");
         ASSERT_TRUE(t.WaitFor("PIN again: ")) << t.Shown();
         t.Type("135790\n");
       },
       1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TerminalKorvel> t = TerminalKorvel::Start(join(handled), dir_, env_);
    ASSERT_TRUE(t->WaitFor("PIN: ")) << c.what << ": " << t->Shown();
    c.stop(*t);
    EXPECT_EQ(t->Wait(), c.code) << c.what << ": " << t->Shown() << t->Out();
    EXPECT_TRUE(t->Echoes()) << c.what << ": the terminal was left without echo";
    EXPECT_EQ(PersonFiles(), before) << c.what << ": " << t->Shown();
  }

  std::unique_ptr<TerminalKorvel> joined;
  ASSERT_EQ(AtTerminal(join(handled), kPIN, &joined), 0)
      << joined->Shown() << joined->Out() << control_->Err();
  EXPECT_TRUE(boost::json::parse(joined->Out()).at("ok").as_bool()) << joined->Out();
}

// What a person is told when what they reach is down: control (over the
// operator's socket, and at the profile's control URL), then the TPM the
// profile's key lives in. Each names the thing that doesn't answer.
TEST_F(CliOwnerTPMRoad, ThingsThatDoNotAnswerAreNamed) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());
  const std::string org = OwnerSignedUp(api);
  ASSERT_FALSE(org.empty());
  const std::string profile = dir_ + "/owner.json";
  control_.reset();  // killed: its socket file stays, nothing listens on it

  control::testing::Env op = env_;
  op["KORVEL_ADMIN_SOCKET"] = AdminSocket();
  op["KORVEL_PROFILE"] = std::nullopt;
  struct Case {
    std::vector<std::string> words;
    control::testing::Env env;
    std::string want;
  } cases[] = {
      {{"org", "list", "--json"},
       op,
       "the admin socket " + AdminSocket() +
           " doesn't answer: nothing listens there (is korvel control running with this "
           "admin_socket?)"},
      {{"org", "list", "--json", "--socket", dir_ + "/none.sock"},
       op,
       "the admin socket " + dir_ +
           "/none.sock doesn't answer: nothing listens there (is korvel control running with "
           "this admin_socket?)"},
      {{"org", "show", "--org", org, "--profile", profile, "--json"},
       env_,
       "control didn't answer at " + api +
           ": nothing listens there (is korvel control running, and is that its "
           "admin API?)"},
  };
  for (const Case& c : cases) {
    auto p = control::testing::ControlProcess::Run(c.words, dir_, c.env);
    EXPECT_EQ(p->Wait(std::chrono::seconds(120)), 1) << p->Out() << p->Err();
    boost::json::value v = boost::json::parse(p->Out());
    const std::string error(v.at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.want)) << error;
  }

  // The people's TPM stopped: the profile's key can't be reached.
  const std::string tcti = people_tpm_->Tcti();
  people_tpm_.reset();
  auto p = control::testing::ControlProcess::Run(
      {"org", "show", "--org", org, "--profile", profile, "--json"}, dir_, env_);
  EXPECT_EQ(p->Wait(std::chrono::seconds(120)), 1) << p->Out() << p->Err();
  const std::string error(boost::json::parse(p->Out()).at("error").as_string());
  EXPECT_NE(error.find("devkey: the TPM that holds this computer's Korvel keys doesn't answer: "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(tcti), std::string::npos) << error;
  EXPECT_EQ(error.find("no TPM-held device key"), std::string::npos) << error;
}

// Every way out of the PIN prompt gives the terminal back as it was: echo
// is off while the PIN is asked and on again after Ctrl-C, a terminate or a
// hang-up signal, each ending the client by that signal.
TEST_F(CliOwnerTPMRoad, EchoComesBackOnEveryWayOutOfThePINPrompt) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());
  ASSERT_FALSE(OwnerSignedUp(api).empty());
  struct Case {
    std::string what;
    std::function<void(TerminalKorvel&)> leave;
    int code;
  } cases[] = {
      {"Ctrl-C", [](TerminalKorvel& t) { t.Type("\x03"); }, 128 + SIGINT},
      {"SIGTERM", [](TerminalKorvel& t) { t.Signal(SIGTERM); }, 128 + SIGTERM},
      {"SIGHUP", [](TerminalKorvel& t) { t.Signal(SIGHUP); }, 128 + SIGHUP},
      {"Enter alone", [](TerminalKorvel& t) { t.Type("\n"); }, 1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TerminalKorvel> t =
        TerminalKorvel::Start({"login", "--profile", dir_ + "/owner.json"}, dir_, env_);
    ASSERT_TRUE(t->WaitFor("PIN: ")) << c.what << ": " << t->Shown();
    EXPECT_FALSE(t->Echoes()) << c.what << ": echo is on while the PIN is asked";
    c.leave(*t);
    EXPECT_EQ(t->Wait(), c.code) << c.what << ": " << t->Shown();
    EXPECT_TRUE(t->Echoes()) << c.what << ": the terminal was left without echo";
  }
}

// Ctrl-Z at the PIN prompt, in a shell with job control: the shell has the
// terminal back with echo while the client is stopped; after fg echo is off
// again and the prompt shows once more; the suspend threw away what was
// typed of the PIN, and the PIN typed then signs in.
TEST_F(CliOwnerTPMRoad, CtrlZAtThePINPromptGivesTheShellEchoUntilFg) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());
  ASSERT_FALSE(OwnerSignedUp(api).empty());
  std::unique_ptr<TerminalKorvel> t = TerminalKorvel::StartLine(
      {"/bin/bash", "-c", R"(set -m; "$0" "$@"; echo "korvel stopped: $?" >&2; read -r; fg >&2)",
       signer::testing::KorvelBinary(), "login", "--profile", dir_ + "/owner.json"},
      dir_, env_);
  ASSERT_TRUE(t->WaitFor("PIN: ")) << t->Shown();
  EXPECT_FALSE(t->Echoes()) << "echo is on while the PIN is asked";
  t->Type("13\x1a");  // the start of a PIN, then Ctrl-Z
  ASSERT_TRUE(t->WaitFor(fmt::format("korvel stopped: {}", 128 + SIGTSTP))) << t->Shown();
  EXPECT_TRUE(t->Echoes()) << "the shell was given the terminal without echo";
  t->Type("\n");  // the shell's read, then fg
  ASSERT_TRUE(t->WaitFor("PIN: ")) << t->Shown();
  EXPECT_FALSE(t->Echoes()) << "echo is on at the prompt after fg";
  t->Type(std::string(kPIN) + "\n");
  EXPECT_EQ(t->Wait(), 0) << t->Shown() << t->Out();
  EXPECT_TRUE(boost::json::parse(t->Out()).at("ok").as_bool()) << t->Out();
  EXPECT_EQ(t->Shown().find(kPIN), std::string::npos) << "the PIN was echoed: " << t->Shown();
}

// A write the server refuses on its arguments or its target is refused
// before any PIN is asked; one it takes still asks the PIN once.
TEST_F(CliOwnerTPMRoad, ARefusableWriteIsRefusedBeforeThePIN) {
  const std::string org = OwnerWithoutWindow();
  ASSERT_FALSE(org.empty());
  const std::string profile = dir_ + "/owner.json";
  const std::string counts = Value("SELECT sign_count::text FROM passkeys");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string answer_code;
  } cases[] = {
      {{"role", "bind", "--org", org, "--user", "usr_00000000000000000000000000", "--role",
        "admin"},
       4,
       "not_found"},
      {{"admin-device", "approve", "--org", org, "--kid", "kid_nothing_here"}, 4, "not_found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--profile", profile, "--json"});
    std::unique_ptr<TerminalKorvel> run;
    int asked = 0;
    EXPECT_EQ(AtTerminal(words, kPIN, &run, &asked), c.code) << run->Shown() << run->Out();
    EXPECT_EQ(asked, 0) << c.words[0] << " " << c.words[1] << ": " << run->Shown();
    EXPECT_EQ(run->Shown().find("PIN"), std::string::npos) << run->Shown();
    EXPECT_EQ(boost::json::parse(run->Out()).at("code").as_string(), c.answer_code) << run->Out();
  }
  EXPECT_EQ(Value("SELECT sign_count::text FROM passkeys"), counts);

  std::unique_ptr<TerminalKorvel> taken;
  int asked = 0;
  EXPECT_EQ(AtTerminal({"org", "ring", "--org", org, "--ring", "early", "--profile", profile}, kPIN,
                       &taken, &asked),
            0)
      << taken->Shown() << taken->Out();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Value(fmt::format("SELECT ring FROM orgs WHERE id = '{}'", org)), "early");
}

// The client dry-runs an approval before it asks for the PIN: cancelled
// there (Enter alone), it leaves the device pending and tells the Owners
// nothing; made with the PIN, it tells them once. Notices reach control's
// log, its sink being the log alone here.
TEST_F(CliOwnerTPMRoad, AnApprovalCancelledAtThePINSendsNoNotice) {
  const std::string org = OwnerWithoutWindow();
  ASSERT_FALSE(org.empty());
  const std::string profile = dir_ + "/owner.json";
  const std::string erin = NewID("usr"), kid = "kerinsdeviceispendingaaaaaa";
  Sql(
      fmt::format("INSERT INTO users (id, display_name, home_org, ident) VALUES ('{}', 'Erin', "
                  "'{}', 'erin@example.com')",
                  erin, org));
  Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x01')",
                  kid));
  Sql(
      fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{}', "
                  "'{}', '{}', 'pending', 'laptop')",
                  org, kid, erin));
  auto status = [&] {
    return Value(fmt::format("SELECT status FROM admin_devices WHERE org_id = '{}' AND kid = '{}'",
                             org, kid));
  };
  auto notices = [&] {
    const std::string log = control_->Err();
    size_t n = 0;
    for (size_t at = log.find("korvel.notice.control.device-approved"); at != std::string::npos;
         at = log.find("korvel.notice.control.device-approved", at + 1))
      ++n;
    return n;
  };
  const std::vector<std::string> approve{"admin-device", "approve", "--org",     org,
                                         "--kid",        kid,       "--profile", profile};

  std::unique_ptr<TerminalKorvel> cancel = TerminalKorvel::Start(approve, dir_, env_);
  ASSERT_TRUE(cancel->WaitFor("PIN: ")) << cancel->Shown();
  cancel->Type("\n");
  EXPECT_EQ(cancel->Wait(), 1) << cancel->Shown() << cancel->Out();
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(notices(), 0u) << control_->Err();

  std::unique_ptr<TerminalKorvel> approved;
  int asked = 0;
  ASSERT_EQ(AtTerminal(approve, kPIN, &approved, &asked), 0)
      << approved->Shown() << approved->Out() << control_->Err();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(status(), "approved");
  EXPECT_EQ(notices(), 1u) << control_->Err();
}

}  // namespace owner_tpm_road_test
}  // namespace korvel::cli
