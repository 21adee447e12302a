// `korvel audit export` and `korvel audit verify --file` through a saved
// profile against the real admin API and the chain control's audit writer
// stored. Needs KORVEL_TEST_PG.
#include <gtest/gtest.h>

#include "adminapi/test_remote_fixture.h"
#include "cli/audit_cmd.h"
#include "cli/test_output.h"

namespace korvel::cli {
namespace audit_control_test {

// Adds a signed-in admin to the remote fixture, so the commands go through a saved profile, the
// admin API and the database together. SignedInProfile must run before a test uses org, which
// stays empty until then.
class AuditCommandControl : public adminapi::testing::RemoteFixture {
 protected:
  // A profile whose software key is an approved admin device of a new org
  // with a live session, the way a sign-in leaves it.
  std::string SignedInProfile() {
    cliprofile::Profile p;
    p.API = remote.client->options().base_url;
    p.Aud = core.ControllerID;
    (void)p.NewSoftwareKey();
    // The client gives access to the public half of the new key, which the rows below register
    // under its kid.
    Result<adminclient::Client> c = p.Client();
    EXPECT_TRUE(c);
    protocol::PublicKey pub = c->Key->Public();
    org = SeedOrg();
    std::string user = SeedUser(ParsedHome(org)).Text();
    Bind(ParsedOrg(org), ParsedPerson(user), "admin");
    // The doubled backslash leaves \x and the hex digits in the SQL text, the form in which
    // Postgres reads bytes.
    Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'ed25519', '\\x{}', NULL)",
        pub.Kid(), HexEncode(pub.Raw)));
    AdminDevice(ParsedOrg(org), ParsedKey(pub.Kid()), ParsedPerson(user), "approved");
    // The session row is keyed by the SessionID made from this token, while the profile gets the
    // token itself. Both must come from the same value, or the session wouldn't be found.
    std::string token = B64UrlEncode(RandomBytes(32));
    store::db::InsertSessionParams s{.id = core::SessionID(token),
                                     .user_id = user,
                                     .org_ids = {org},
                                     .kid = pub.Kid(),
                                     .amr = {"passkey"},
                                     .expires_at = now + std::chrono::hours(16),
                                     .last_seen = now};
    EXPECT_TRUE(core.DB->Unscoped(
        ctx, [&](store::Tx& tx) -> Status { return store::db::InsertSession(ctx, tx, s); }));
    p.Org = org;
    p.session = token;
    std::string path = remote.dir.path() + "/me.json";
    EXPECT_TRUE(p.Save(path));
    return path;
  }
  std::string org;
};

}  // namespace audit_control_test

using namespace audit_control_test;

TEST_F(AuditCommandControl, TheExportFileProvesTheStoredChain) {
  std::string profile = SignedInProfile();
  // Details with uneven spacing and markup characters, with no text at all and with a non-ASCII
  // letter, each written by its own InOrg call. The exported chain has to verify whatever the
  // detail looked like.
  for (std::string detail : {R"({"z": 1,   "a": "x <y>"})", "", R"({"why": "π"})"})
    ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      core::AuditJSON(ctx, tx, "user:someone", "device.rename", "", detail);
      return Ok();
    }));

  const std::string file = remote.dir.path() + "/org.audit.jsonl";
  auto exec = [](auto f, const Words& args) {
    return testing::run([&](std::FILE* o, std::FILE* e) { return f(args, o, e); });
  };
  testing::Ran exported = exec(runAuditExport, {"--out", file, "--profile", profile});
  ASSERT_EQ(exported.code, 0) << exported.out;
  boost::json::object manifest = exported.answer().at("result").at("manifest").as_object();
  EXPECT_EQ(manifest.at("org_id").as_string(), org);
  // At least 3, since the setup may have added rows of its own to the chain.
  EXPECT_GE(manifest.at("rows").as_int64(), 3);

  testing::Ran offline = exec(runAuditVerifyFile, {"--file", file, "--offline"});
  ASSERT_EQ(offline.code, 0) << offline.out;
  // This call also covers the --file=value spelling of the flag.
  testing::Ran online = exec(runAuditVerifyFile, {"--file=" + file, "--profile", profile});
  ASSERT_EQ(online.code, 0) << online.out;
  // The export was given no --since, so the range opens with words in place of a time.
  EXPECT_EQ(online.answer().at("result").at("checked").as_string(),
            "against control's chain: complete for [the oldest row kept, " +
                std::string(manifest.at("until").as_string()) + ")");
}

}  // namespace korvel::cli
