// The Owner's emergency key from the client against the real admin API over
// a migrated database: the key made on this computer and registered with an
// Owner passkey step-up from the lab authenticator, its printed parts, and a
// new device approved from two pasted parts. Needs KORVEL_TEST_PG and a lab
// build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "adminapi/test_remote_fixture.h"
#include "auth/passkey.h"
#include "base/file.h"
#include "base/test_ids.h"
#include "base/testing/shell.h"
#include "ceremony/emergency.h"
#include "ceremony/setid.h"
#include "cli/emergency_cmd.h"
#include "cli/profile.h"
#include "cli/test_cli_fixture.h"
#include "cli/test_output.h"
#include "cliprofile/prover.h"
#include "core/access/init_access.h"
#include "core/identity/people.h"
#include "crypto/key.h"
#include "signin/lab_authenticator.h"

namespace korvel::cli {
namespace emergency_control_test {

class EmergencyControl : public adminapi::testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!signin::LabBuild()) GTEST_SKIP() << "the lab passkey isn't in this build";
    SetProcessEntry(testing::Entry);
    // The profile's relying party is the host of its API: localhost.
    core.Access.RP = {.id = "localhost", .origins = {"https://localhost"}};
    core.Access.Passkeys.reset();
    core::InitAccess(core);
    lab = remote.dir.path() + "/lab.json";
    ::setenv(signin::kLabAuthenticatorEnv, lab.c_str(), 1);
    ::unsetenv("KORVEL_PROFILE");
    ::unsetenv("KORVEL_ADMIN_SOCKET");
    // The profile's own prover over the lab authenticator (a software-key
    // profile has no platform one on this system).
    proverSource() = [](const cliprofile::Profile& p, const std::string& path, std::FILE*) {
      return cliprofile::Prover(p, path, {});
    };
    org = SeedOrg();
    owner = SeedUser(ParsedHome(org));
    Bind(ParsedOrg(org), ParsedPerson(owner), "owner");
    ownerCred = LabPasskey(owner);
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', '\\x{}', '\\x00', 'first-owner')",
        org, owner, HexEncode(ownerCred)));
  }
  void TearDown() override {
    proverSource() = platformProver;
    ::unsetenv(signin::kLabAuthenticatorEnv);
    RemoteFixture::TearDown();
  }

  // A passkey of user made by the lab authenticator and stored as control
  // stores a registration; its credential id.
  Bytes LabPasskey(const std::string& user) {
    Result<std::shared_ptr<signin::Authenticator>> a = signin::OpenLabAuthenticator(lab);
    EXPECT_TRUE(a);
    if (!a) return {};
    const signin::RP rp{"localhost", "https://localhost", "Korvel"};
    const Bytes challenge = RandomBytes(32);
    Result<json::RawJson> reg = (*a)->Register(rp, {ToBytes(user), user, user}, challenge);
    EXPECT_TRUE(reg) << reg.error().text();
    if (!reg) return {};
    Result<auth::Credential> cred =
        auth::VerifyRegistration(rp.id, {rp.origin}, AsBytes(reg->text), challenge);
    EXPECT_TRUE(cred) << cred.error().text();
    if (!cred) return {};
    EXPECT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      return core::insertPasskey(ctx, tx, ParsedPerson(user), *cred, "lab");
    }));
    return cred->ID;
  }

  // A computer of the Owner's: a profile on a fresh software key pinned to
  // passkey, its admin device in status and a live session on it.
  struct Computer {
    std::string path, kid;
  };
  Computer NewComputer(std::string_view status, const Bytes& passkey) {
    cliprofile::Profile p;
    p.API = remote.client->options().base_url;
    p.API.replace(p.API.find("127.0.0.1"), 9, "localhost");
    p.Aud = core.ControllerID;
    p.Org = org;
    p.PasskeyID = passkey;
    Computer c;
    c.kid = p.NewSoftwareKey();
    Result<adminclient::Client> client = p.Client();
    EXPECT_TRUE(client);
    if (!client) return c;
    Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'ed25519', '\\x{}', NULL)",
        c.kid, HexEncode(client->Key->Public().Raw)));
    AdminDevice(ParsedOrg(org), ParsedKey(c.kid), ParsedPerson(owner), std::string(status));
    std::string token = B64UrlEncode(RandomBytes(32));
    store::db::InsertSessionParams s{.id = core::SessionID(token),
                                     .user_id = owner,
                                     .org_ids = {org},
                                     .kid = c.kid,
                                     .amr = {"passkey"},
                                     .expires_at = now + std::chrono::hours(16),
                                     .last_seen = now};
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return store::db::InsertSession(ctx, tx, s); }));
    p.session = token;
    c.path = remote.dir.path() + "/" + c.kid.substr(0, 12) + ".json";
    EXPECT_TRUE(p.Save(c.path));
    return c;
  }

  // runEmergencyProfile for admin-device recover with pasted on standard input.
  testing::Ran Recover(const Computer& c, const std::string& pasted, bool compact = false,
                       const std::string& asOrg = "") {
    std::FILE* in = ::fmemopen(const_cast<char*>(pasted.data()), pasted.size(), "r");
    EXPECT_NE(in, nullptr);
    testing::Ran r = testing::run([&](std::FILE* o, std::FILE* e) {
      return runEmergencyProfile(c.path, "admin-device", NamedOrg(asOrg.empty() ? org : asOrg),
                                 compact, in, o, e);
    });
    std::fclose(in);
    return r;
  }

  std::string lab, org, owner;
  Bytes ownerCred;
};

}  // namespace emergency_control_test

using namespace emergency_control_test;

TEST_F(EmergencyControl, MadeThroughTheDispatcherThenSpentOnANewDevice) {
  Computer old = NewComputer("approved", ownerCred);
  // Compact: one line whose result holds control's record, the parts and
  // the words.
  testing::Outcome first = testing::Exec(
      {"owner", "emergency-key", "new", "--profile", old.path, "--org", org, "--json"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  ASSERT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1) << first.out;
  Result<boost::json::value> v = json::Parse(first.out);
  ASSERT_TRUE(v) << first.out;
  const boost::json::object& res = v->at("result").as_object();
  EXPECT_EQ(res.at("show").as_string(), kEmergencyShow);
  std::string firstSet(res.at("key").at("set_id").as_string());
  ASSERT_EQ(res.at("parts").as_array().size(), 3u);
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(std::string(res.at("parts").at(n - 1).as_string())
                  .find(fmt::format("KORVEL EMERGENCY KEY   E{}", n)),
              std::string::npos);

  // Indented: the words and the three parts, then the answer. The new key
  // retires the first.
  testing::Outcome second =
      testing::Exec({"owner", "emergency-key", "new", "--profile", old.path, "--org", org});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  ASSERT_TRUE(second.out.starts_with(kEmergencyShow)) << second.out;
  size_t answerAt = second.out.find("\n{\n");
  ASSERT_NE(answerAt, std::string::npos) << second.out;
  std::string sheets =
      second.out.substr(kEmergencyShow.size(), answerAt + 1 - kEmergencyShow.size());
  Result<boost::json::value> answer = json::Parse(second.out.substr(answerAt + 1));
  ASSERT_TRUE(answer) << second.out;
  std::string set(answer->at("result").at("set_id").as_string());
  EXPECT_NE(set, firstSet);
  EXPECT_NE(sheets.find("set id:       " + set), std::string::npos) << sheets;
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(set_id, ',' ORDER BY made_at) FROM "
                              "owner_emergency_keys WHERE org_id = '{}' AND retired_at IS NULL",
                              org)),
            set);
  size_t e1 = sheets.find("KORVEL EMERGENCY KEY   E1"),
         e2 = sheets.find("KORVEL EMERGENCY KEY   E2"),
         e3 = sheets.find("KORVEL EMERGENCY KEY   E3");
  ASSERT_TRUE(e1 < e2 && e2 < e3 && e3 != std::string::npos) << sheets;
  auto lineStart = [&](size_t at) { return sheets.rfind('\n', at) + 1; };
  std::string part1 = sheets.substr(0, lineStart(e2));
  std::string part2 = sheets.substr(lineStart(e2), lineStart(e3) - lineStart(e2));
  std::string part3 = sheets.substr(lineStart(e3));

  // Every device the Owner had is gone; a new one signs in and waits.
  Sql(fmt::format("UPDATE admin_devices SET status = 'revoked' WHERE kid = '{}'", old.kid));
  Computer fresh = NewComputer("pending", ownerCred);

  // A signature made for another device's key id doesn't approve this one.
  ceremony::EmergencyPrivate priv{};
  ASSERT_TRUE(ceremony::RebuildEmergency(part1 + part2, priv));
  std::optional<crypto::PrivateKey> k = crypto::PrivateKey::Ed25519(std::span(priv).first(32));
  std::fill(priv.begin(), priv.end(), 0);
  ASSERT_TRUE(k);
  Result<Bytes> forOld = k->SignEd25519(AsBytes(ceremony::EmergencyMessage(org, old.kid, set)));
  ASSERT_TRUE(forOld);
  testing::Outcome wrongDevice =
      testing::Exec({"admin-device", "recover", "--profile", fresh.path, "--org", org,
                     "--signature", B64UrlEncode(*forOld)});
  EXPECT_EQ(wrongDevice.code, 2) << wrongDevice.out;
  EXPECT_EQ(wrongDevice.err.find("Paste two parts"), std::string::npos) << wrongDevice.err;
  EXPECT_NE(wrongDevice.out.find(fmt::format(
                "the parts don't make your active emergency key's signature for this device (set "
                "{})",
                set)),
            std::string::npos)
      << wrongDevice.out;

  // E3, E1 and E2 pasted amid chatter, with Windows line ends on one.
  std::string pasted = "here they are:\n" + part3 + "\r\n" + part1 + "-- cut --\n" + part2;
  testing::Ran ok = Recover(fresh, pasted);
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err,
            "Paste two parts of your emergency key, then end the input (Ctrl-Z then Enter on "
            "Windows, Ctrl-D elsewhere):\n");
  EXPECT_EQ(ok.answer().at("result").at("status").as_string(), "approved");
  EXPECT_EQ(ok.answer().at("result").at("kid").as_string(), fresh.kid);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", fresh.kid)),
            "approved");
  EXPECT_EQ(
      Value(fmt::format("SELECT used_for_kid FROM owner_emergency_keys WHERE set_id = '{}'", set)),
      fresh.kid);

  // Spent: the same parts approve no further device.
  Computer another = NewComputer("pending", ownerCred);
  testing::Ran again = Recover(another, part1 + part2);
  EXPECT_EQ(again.code, 2) << again.out;
  EXPECT_EQ(std::string(again.answer().at("error").as_string()),
            "refused by policy: emergency key: you have no active emergency key (it was used, "
            "cancelled or never "
            "made)");
}

TEST_F(EmergencyControl, RefusalsPrintNoPartAndLocalErrorsExitOne) {
  // Another passkey of the Owner's isn't their Owner passkey: control
  // refuses, no part is printed, exit 2.
  Bytes other = LabPasskey(owner);
  Computer pinnedOther = NewComputer("approved", other);
  for (bool compact : {false, true}) {
    Words w{"owner", "emergency-key", "new", "--profile", pinnedOther.path, "--org", org};
    if (compact) w.push_back("--json");
    testing::Outcome refused = testing::Exec(w);
    EXPECT_EQ(refused.code, 2) << refused.out;
    EXPECT_EQ(refused.out.find("KORVEL EMERGENCY KEY"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find(kEmergencyShow.substr(0, 20)), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("an emergency-key act needs a step-up from your Owner passkey, not "
                               "another passkey of yours"),
              std::string::npos)
        << refused.out;
  }
  EXPECT_EQ(
      Value(fmt::format("SELECT count(*) FROM owner_emergency_keys WHERE org_id = '{}'", org)),
      "0");

  // A key to paste, made on the Owner's own computer.
  Computer own = NewComputer("approved", ownerCred);
  Result<cliprofile::Profile> ownProfile = cliprofile::Load(own.path);
  ASSERT_TRUE(ownProfile);
  Result<adminclient::Client> client = ownProfile->Client();
  ASSERT_TRUE(client);
  adminclient::Prover prover = cliprofile::Prover(*ownProfile, own.path, {});
  Result<MadeEmergencyKey> made = makeEmergencyKey(ctx, *client, NamedOrg(org), prover, now);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(made->key) << made->answer.resp.error;
  std::string p1(made->key->Parts[0].text()), p2(made->key->Parts[1].text());
  made->key->Wipe();
  for (const ceremony::FixedBuf& part : made->key->Parts)
    EXPECT_TRUE(
        std::all_of(part.whole().begin(), part.whole().end(), [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(ownProfile->Keep(own.path, *client));

  Computer fresh = NewComputer("pending", ownerCred);
  auto errorAnswer = [](const std::string& text) {
    return fmt::format("{{\n  \"ok\": false,\n  \"error\": {},\n  \"code\": \"error\"\n}}\n",
                       json::Marshal(text));
  };
  struct Case {
    std::string name, pasted;
    bool compact;
    std::string org, error;
  } cases[] = {
      {"one part", p1, false, "", "need 2 parts of your emergency key, got 1"},
      {"one part, --json still indents", p1, true, "", "need 2 parts of your emergency key, got 1"},
      {"parts after 64 KiB aren't read", std::string(kEmergencyPasteMax, ' ') + p1 + p2, false, "",
       "need 2 parts of your emergency key, got 0"},
      {"the same part twice", p2 + p2, false, "",
       "part E2 is given twice: use two different parts"},
      {"an org that isn't there", p1 + p2, false, "org_none",
       "can't read which org this is (org show: "},
  };
  for (const Case& c : cases) {
    testing::Ran r = Recover(fresh, c.pasted, c.compact, c.org);
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
    if (c.error.ends_with("(org show: ")) {
      EXPECT_TRUE(r.out.find(c.error) != std::string::npos) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, errorAnswer(c.error)) << c.name;
    }
  }
  EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", fresh.kid)),
            "pending");
  // The real executable reads the paste from its standard input. Its own
  // prover asks no passkey for a software-key profile on this system, so
  // control's step-up refusal is the answer once the parts are read.
  if (const char* bin = std::getenv("KORVEL_BIN"); bin && *bin) {
    struct Run {
      std::string pasted;
      int code;
      std::string has;
    } runs[] = {
        {p1, 1, "need 2 parts of your emergency key, got 1"},
        {p1 + p2, 2, R"("code":"step_up")"},
    };
    for (const Run& run : runs) {
      std::string file = remote.dir.path() + "/paste.txt";
      ASSERT_TRUE(WriteFileDurable(file, run.pasted));
      std::string cmd = fmt::format(
          "env -u KORVEL_PROFILE -u KORVEL_ADMIN_SOCKET '{}' admin-device recover --profile '{}' "
          "--org {} --json < '{}' 2>/dev/null",
          bin, fresh.path, org, file);
      auto [status, out] = korvel::testing::Shell(cmd);
      ASSERT_NE(status, -1) << out;
      EXPECT_EQ(status, run.code) << out;
      EXPECT_NE(out.find(run.has), std::string::npos) << out;
    }
  }

  // Just under the limit, the parts are read.
  std::string padded = std::string(kEmergencyPasteMax - p1.size() - p2.size(), ' ') + p1 + p2;
  testing::Ran r = Recover(fresh, padded, true);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

}  // namespace korvel::cli
