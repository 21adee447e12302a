// The two sides of each ceremony exchange run for real: `korvel signer` on
// swtpm and a fresh database writes the request, `korvel keys` (offline,
// shares typed at a terminal) answers it, and the signer installs the
// answer. Needs KORVEL_TEST_PG and swtpm.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "cmd/keys/internal.h"
#include "cmd/keys/test_keys_child.h"
#include "protocol/keys.h"
#include "registry/fold.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "registry/testing/log.h"
#include "signer/ceremony/files.h"
#include "signer/config.h"
#include "signer/custody/key.h"
#include "signer/issue/create_anchor.h"
#include "signer/testing/harness.h"
#include "signer/testing/role_fixture.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::cmd::keys {
namespace signer_ceremony_test {
namespace fs = std::filesystem;
using namespace child;
using signer::testing::SignerHarness;

boost::json::object SignerAnswer(const signer::testing::ProcessResult& r) {
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v && v->is_object()) << r.out << r.err;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

std::string Str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// The signer's recovery key is one the test holds as typed shares.
class SignerCeremony : public signer::testing::SignerRoleFixture {
 protected:
  void SetUp() override {
    SignerRoleFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = fs::path(h_->dir) / "ceremony";
    in_ = (dir_ / "in").string();
    out_ = (dir_ / "out").string();
    fs::create_directories(in_);
    fs::create_directories(out_);
    rec_ = makeKey("recovery", dir_ / "rec");
    h_->config.recovery_pub = StdB64Encode(rec_.pub);
  }

  // An org row in the database at url, as control writes it.
  static void SeedOrg(const std::string& admin_url, const std::string& org) {
    auto c = store::Conn::Connect(Context::Background(), admin_url);
    ASSERT_TRUE(c) << c.error().text();
    Status st = (*c)->ExecSimple(
        Context::Background(),
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'h{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'h{1}', 'Org', 'fd00:ac::/48');"
                    "INSERT INTO generations (org_id) VALUES ('{0}')",
                    org, org.size()));
    ASSERT_TRUE(st) << st.error().text();
  }

  // init, an anchor key for org made over the serving signer's socket,
  // then stopped again.
  signer::KeyResp InitWithAnchor(const std::string& org) {
    signer::KeyResp anchor;
    auto init = h_->Run({"init"});
    EXPECT_EQ(init.code, 0) << init.out << init.err;
    SeedOrg(db_->admin_url, org);
    Status started = h_->Start();
    EXPECT_TRUE(started) << started.error().text();
    Status made = h_->Control().Call(Context::Background(), "CreateAnchor",
                                     signer::CreateAnchorReq{.org = ParsedOrg(org)}, &anchor);
    EXPECT_TRUE(made) << made.error().text();
    h_->Stop();
    return anchor;
  }

  std::string EscrowObject(const std::string& ref) const {
    return h_->config.escrow.dir + "/" + ref + ".escrow.json";
  }

  fs::path dir_;
  std::string in_, out_;
  TestKey rec_;
};

}  // namespace signer_ceremony_test

using namespace signer_ceremony_test;

// After a new boot image the old sealing no longer opens; the recovery
// shares seal the KEK to the host's transport key and the signer is back.
TEST_F(SignerCeremony, ResealRequestKeysResealThenBundleAndAttest) {
  ASSERT_EQ(h_->Run({"init"}).code, 0);
  const std::string request = in_ + "/reseal-request.json";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  } refusals[] = {
      {{"reseal"}, 1, "one of --request-out or --bundle"},
      {{"reseal", "--request-out", request, "--bundle", request},
       1,
       "one of --request-out or --bundle"},
      {{"allocator", "show"},
       1,
       "this signer has no allocator key (Korvel's instance only; `korvel signer init` makes it)"},
      {{"allocator", "list"}, 1, "usage: korvel signer allocator show --config <c> [--out <file>]"},
  };
  for (const Case& c : refusals) {
    auto r = h_->Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.error << ": " << r.out << r.err;
    EXPECT_EQ(r.out, errorAnswer(c.error));
  }

  ASSERT_TRUE(tpm_->ExtendPCR(10, "image 2"));
  EXPECT_EQ(h_->Run({"attest"}).code, 2);
  ASSERT_TRUE(
      signer::testing::WritePCRMap(*tpm_, h_->config.pcr_map, "image-2", SignerHarness::kPCRs));
  auto asked = h_->Run({"reseal", "--request-out", request});
  ASSERT_EQ(asked.code, 0) << asked.out << asked.err;
  auto a = SignerAnswer(asked);
  std::string code = Str(a["transport_code"]);
  EXPECT_EQ(Str(a["recovery_kid"]), rec_.kid);
  EXPECT_EQ(Str(a["request"]), request);
  EXPECT_EQ(asked.err, "korvel signer: re-seal request written; its transport code is " + code +
                           " (write it on the log sheet)\n");

  std::string typed = code + "\n" + rec_.typed({1, 3});
  Child sealed = runKeys({"reseal", "--request", request, "--recovery-shares", "2", "--out", out_},
                         true, &typed);
  ASSERT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  EXPECT_EQ(Str(answerOf(sealed)["transport_code"]), code);

  // A bundle of another kind is refused before anything is installed.
  std::string import_bundle = in_ + "/import-bundle.json";
  ASSERT_TRUE(WriteFileDurable(import_bundle,
                               R"({"v": 1, "type": "korvel-import-bundle", "ref": "r", )"
                               R"("class": "anchor", "public": "", "transport_pub": "", )"
                               R"("sealed": ""})"
                               "\n"));
  auto wrong = h_->Run({"reseal", "--bundle", import_bundle});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out,
            errorAnswer(R"(not a korvel-reseal-bundle (v1) file: type "korvel-import-bundle" v1)"));
  EXPECT_EQ(h_->Run({"attest"}).code, 2);

  auto installed = h_->Run({"reseal", "--bundle", out_ + "/reseal-bundle.json"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  auto i = SignerAnswer(installed);
  EXPECT_EQ(Str(i["attestation"].at("backend")), "envelope");
  EXPECT_TRUE(fs::exists(h_->config.state_dir + "/kek.tpm.pre-reseal"));
  auto attest = h_->Run({"attest"});
  EXPECT_EQ(attest.code, 0) << attest.out;
  // The transport key went with the install: the same bundle opens nothing.
  auto again = h_->Run({"reseal", "--bundle", out_ + "/reseal-bundle.json"});
  EXPECT_NE(again.code, 0) << again.out;
}

// An anchor key escrowed by one signer moves into a fresh one (its own
// database and TPM) through an import request and the recovery shares.
TEST_F(SignerCeremony, ImportKeyOfAnEscrowObjectIntoAFreshSigner) {
  signer::KeyResp anchor = InitWithAnchor("org_ac");
  ASSERT_FALSE(anchor.ref.empty());
  std::string object = EscrowObject(anchor.ref);
  auto object_text = ReadFile(object);
  ASSERT_TRUE(object_text) << object;

  auto db = store::testing::NewDatabase();
  ASSERT_TRUE(db) << db.error().text();
  SeedOrg(db->admin_url, "org_ac");
  auto made = SignerHarness::Make(db->signer_url, *tpm_);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<SignerHarness> fresh = std::move(*made);
  fresh->config.recovery_pub = h_->config.recovery_pub;
  const std::string request = in_ + "/import-request.json";

  // The service starts before the flags are looked at: a signer without a
  // KEK fails at the custody floor even with no flag given.
  auto unstarted = fresh->Run({"import-key"});
  EXPECT_EQ(unstarted.code, 2) << unstarted.out;
  EXPECT_TRUE(Str(SignerAnswer(unstarted)["error"]).starts_with("signer: custody floor not met: "))
      << unstarted.out;

  auto freshInit = fresh->Run({"init"});
  ASSERT_EQ(freshInit.code, 0) << freshInit.out;
  auto neither = fresh->Run({"import-key"});
  EXPECT_EQ(neither.out, errorAnswer("one of --request-out or --bundle"));
  auto asked = fresh->Run({"import-key", "--request-out", request});
  ASSERT_EQ(asked.code, 0) << asked.out << asked.err;
  std::string code = Str(SignerAnswer(asked)["transport_code"]);
  EXPECT_EQ(asked.err, "korvel signer: import request written; its transport code is " + code +
                           " (write it on the log sheet)\n");

  std::string typed = code + "\n" + fileSHA(*object_text).substr(0, 8) + "\n" + rec_.typed({2, 3});
  Child bundled = runKeys({"unescrow", "--object", object, "--to-signer-request", request,
                           "--recovery-shares", "2", "--out", out_},
                          true, &typed);
  ASSERT_EQ(bundled.code, 0) << bundled.out << bundled.err;

  auto imported =
      fresh->Run({"import-key", "--bundle", out_ + "/import-bundle-" + anchor.ref + ".json"});
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  auto i = SignerAnswer(imported);
  EXPECT_EQ(Str(i["class"]), "anchor");
  EXPECT_EQ(Str(i["org"]), "org_ac");
  EXPECT_EQ(Str(i["imported"].at("ref")), anchor.ref);
  EXPECT_EQ(Str(i["imported"].at("kid")), anchor.kid);
  EXPECT_EQ(Str(i["imported"].at("pub")), StdB64Encode(anchor.pub));
  auto c = store::Conn::Connect(Context::Background(), db->admin_url);
  ASSERT_TRUE(c);
  auto rows = (*c)->Query(Context::Background(),
                          "SELECT count(*)::text FROM signer_audit WHERE op = 'ImportKey' AND "
                          "key_ref = '" +
                              anchor.ref + "'");
  ASSERT_TRUE(rows) << rows.error().text();
  std::string n;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(&n));
  EXPECT_EQ(n, "1");

  // An instance key has no org: its bundle is named by its ref alone and
  // the answer leaves "org" out. The fresh signer's own controller key is
  // the newest of its class, so the old one isn't taken.
  std::string controller;
  for (const auto& e : fs::directory_iterator(h_->config.escrow.dir))
    if (e.path().filename().string().starts_with("sk_controller_")) controller = e.path().string();
  ASSERT_FALSE(controller.empty());
  std::string ref = fs::path(controller).filename().string();
  ref = ref.substr(0, ref.find('.'));
  std::string instance_out = out_ + "/instance";
  fs::create_directories(instance_out);
  std::string typed_instance =
      code + "\n" + fileSHA(*ReadFile(controller)).substr(0, 8) + "\n" + rec_.typed({1, 2});
  Child instance = runKeys({"unescrow", "--object", controller, "--to-signer-request", request,
                            "--recovery-shares", "2", "--out", instance_out},
                           true, &typed_instance);
  ASSERT_EQ(instance.code, 0) << instance.out << instance.err;
  auto ia = answerOf(instance);
  EXPECT_FALSE(ia.contains("org")) << instance.out;
  EXPECT_EQ(Str(ia["class"]), "controller");
  std::string instance_bundle = instance_out + "/import-bundle-" + ref + ".json";
  EXPECT_EQ(Str(ia["file"]), instance_bundle);
  auto pinned = fresh->Run({"import-key", "--bundle", instance_bundle});
  EXPECT_EQ(pinned.code, 1) << pinned.out;
  std::string error = Str(SignerAnswer(pinned)["error"]);
  EXPECT_TRUE(error.starts_with("the bundle's controller key (" + ref + ", kid ")) << error;
  EXPECT_TRUE(error.ends_with("isn't this instance's controller key " +
                              Str(SignerAnswer(freshInit)["keys"].at("controller").at("ref")) +
                              ": refusing"))
      << error;

  fresh.reset();
  (void)store::testing::DropDatabase(*db);
}

// The KEK and every escrow object move to a new recovery key; the new
// key's shares open the re-escrowed anchor and the old key's don't.
TEST_F(SignerCeremony, RewrapToANewRecoveryKeyAndReescrow) {
  signer::KeyResp anchor = InitWithAnchor("org_ac");
  TestKey next = makeKey("recovery", dir_ / "next");
  h_->config.recovery_pub = StdB64Encode(next.pub);

  auto first = h_->Run({"rewrap", "--org", "org_ac"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto f = SignerAnswer(first);
  EXPECT_EQ(f["kek_rewrapped"], true);
  EXPECT_EQ(Str(f["recovery_kid"]), next.kid);
  // Each key gets a new object named for the new recovery key; the old
  // ones stay.
  std::map<std::string, std::string> objects;  // by class
  for (const auto& e : f["escrow"].as_array()) {
    objects[Str(e.at("class"))] = Str(e.at("object"));
    EXPECT_EQ(Str(e.at("state")), "written");
  }
  ASSERT_EQ(objects.size(), 2u) << first.out;
  EXPECT_EQ(objects["anchor"], anchor.ref + "." + next.kid + ".escrow.json");
  EXPECT_TRUE(objects.contains("controller")) << first.out;
  EXPECT_TRUE(fs::exists(EscrowObject(anchor.ref)));

  // The same key again: nothing to rewrap, and still re-escrowed.
  auto second = h_->Run({"rewrap", "--org", "org_ac"});
  ASSERT_EQ(second.code, 0) << second.out;
  auto s = SignerAnswer(second);
  EXPECT_EQ(s["kek_rewrapped"], false);
  ASSERT_EQ(s["escrow"].as_array().size(), 2u);
  for (const auto& e : s["escrow"].as_array()) EXPECT_EQ(Str(e.at("state")), "present");

  std::string object = h_->config.escrow.dir + "/" + objects["anchor"];
  std::string typed_next = next.typed({1, 2});
  Child opens = runKeys({"test-recovery", "--recovery-pub", next.pub_file, "--recovery-shares", "2",
                         "--object", object},
                        true, &typed_next);
  EXPECT_EQ(opens.code, 0) << opens.out << opens.err;
  EXPECT_EQ(Str(answerOf(opens)["test"]), "escrow-object");
  std::string typed_old = rec_.typed({1, 2});
  Child stale = runKeys({"test-recovery", "--recovery-pub", rec_.pub_file, "--recovery-shares", "2",
                         "--object", object},
                        true, &typed_old, true);
  EXPECT_EQ(stale.code, 1) << stale.out;
  EXPECT_EQ(stale.out,
            errorAnswer("open the escrow object: escrow: the object is to recovery key " +
                        next.kid + ", not this one (" + rec_.kid + ")"));

  // The KEK's recovery wrap names the new key too.
  auto asked = h_->Run({"reseal", "--request-out", in_ + "/reseal-request.json"});
  ASSERT_EQ(asked.code, 0) << asked.out;
  EXPECT_EQ(Str(SignerAnswer(asked)["recovery_kid"]), next.kid);
}

// The allocator's public key goes to the ceremony, the root's shares sign
// its delegation, and a log the signer appends under it folds from the
// root alone.
TEST_F(SignerCeremony, AllocatorShowSignDelegationVerifyThenFold) {
  TestKey root = makeKey("root", dir_ / "root");
  h_->config.allocator = signer::RegistryConfig{.root_pub = B64UrlEncode(root.pub)};
  ASSERT_EQ(h_->Run({"init"}).code, 0);

  const std::string exported = in_ + "/allocator.json";
  auto shown = h_->Run({"allocator", "show", "--out", exported});
  ASSERT_EQ(shown.code, 0) << shown.out << shown.err;
  EXPECT_EQ(*ReadFile(exported), shown.out);
  auto rec = SignerAnswer(shown);
  EXPECT_FALSE(rec.contains("ok"));
  std::string kid = Str(rec["kid"]);
  EXPECT_TRUE(
      shown.out.starts_with("{\n  \"v\": 1,\n  \"type\": \"korvel-allocator-pub\",\n  "
                            "\"class\": \"registry-allocator\",\n  \"ref\": \""))
      << shown.out;
  EXPECT_EQ(protocol::Kid("ed25519", *B64UrlDecode(Str(rec["pub"]))), kid);

  std::string typed = root.typed({2, 1});
  Child signed_ = runKeys({"sign-delegation", "--out", out_, "--allocator-pub", exported, "--kid",
                           kid, "--not-after", "2099-01-01", "--root-shares", "2"},
                          true, &typed);
  ASSERT_EQ(signed_.code, 0) << signed_.out << signed_.err;
  std::string file = out_ + "/allocator-delegation.json";
  Child verified = runKeys({"verify-delegation", "--root-pub", root.pub_file, file}, false);
  ASSERT_EQ(verified.code, 0) << verified.out;
  EXPECT_EQ(Str(answerOf(verified)["allocator_kid"]), kid);
  EXPECT_EQ(Str(answerOf(verified)["root_kid"]), root.kid);

  auto delegation = ReadFile(file);
  ASSERT_TRUE(delegation);
  while (delegation->ends_with("\n")) delegation->pop_back();
  h_->config.allocator->delegations = {*delegation};
  Status started = h_->Start();
  ASSERT_TRUE(started) << started.error().text();

  registry::testing::Log log;
  auto appended = h_->CosignAndAppend(log.OperatorGenesis());
  ASSERT_TRUE(appended) << appended.error().text();

  registry::Input in;
  in.Root = protocol::PublicKey{.Alg = "ed25519", .Raw = root.pub};
  in.Delegations = {*delegation};
  in.Entries = {std::string(AsText(appended->append.entry))};
  in.Statements[registry::testing::MustParse(appended->statement).Hash] = appended->statement;
  Result<registry::State> folded = registry::Fold(in);
  ASSERT_TRUE(folded) << folded.error().text();
  ASSERT_EQ(folded->parent_blocks.size(), 1u);
  EXPECT_EQ(folded->head.gseq, 0);
  // Without the delegation the allocator's entry has no authority.
  in.Delegations.clear();
  EXPECT_FALSE(registry::Fold(in));
}

}  // namespace korvel::cmd::keys
