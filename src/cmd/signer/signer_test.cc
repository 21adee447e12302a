/*
 * Checks the signer command at two levels. The plain tests call RunSigner and readRestoreBundles
 * inside the test process and need no service. The SignerRoleTest cases go through the harness h_,
 * with a TPM and a database: they run one-shot verbs with Run, or Start the serving process and
 * call it through the Control and Operator clients. In the serving tests init has to come before
 * Start, because a fresh state directory has no sealed KEK. Rows that the signer expects to find
 * are inserted with Sql, and Scalar reads back what it wrote.
 */
#include "cmd/signer/signer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/file.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "dadaze/cert/cert.h"
#include "protocol/keys.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/testing/log.h"
#include "signer/allocator/append.h"
#include "signer/allocator/cosign.h"
#include "signer/ceremony/files.h"
#include "signer/ceremony/offline.h"
#include "signer/custody/errors.h"
#include "signer/custody/key.h"
#include "signer/issue/create_anchor.h"
#include "signer/issue/create_ca.h"
#include "signer/issue/issue_cert.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"
#include "signer/testing/harness.h"
#include "signer/testing/role_fixture.h"
#include "signer/trust/bind_owner.h"
#include "signer/trust/trust_doc.h"
#include "signer/wrap/wrap.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::cmd {
namespace {

using signer::testing::SignerHarness;
using tpm::testing::SwTPM;

struct Outcome {
  int code;
  std::string out, err;
};

// The rewind is needed because writing left the position at the end. The file is closed here,
// which also deletes a tmpfile, so f can't be used afterwards.
std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

Outcome Exec(const std::vector<std::string>& w) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int code = RunSigner(w, out, err);
  // Slurp closes its stream, so each one is read exactly once, after RunSigner has returned.
  return {code, Slurp(out), Slurp(err)};
}

// Text that is not an object fails the test without stopping it; the empty object returned lets
// the later expectations run and report too.
boost::json::object Object(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

// The launcher's own choices, before any service is built.
TEST(RunSigner, RefusesBeforeBuildingAService) {
  // An empty configuration is enough, because each case fails before a KEK or a store is asked
  // for.
  std::string dir = tpm::testing::MakeTempDir("korvel-launch-");
  std::string cfg = dir + "/empty.json";
  ASSERT_TRUE(WriteFileDurable(cfg, "{}"));
  // Builds the exact bytes of a failure answer, indent and final newline included. The text is
  // pasted in without escaping, so it must hold no quotes or backslashes.
  auto failure = [](std::string_view text) {
    return "{\n  \"error\": \"" + std::string(text) + "\",\n  \"ok\": false\n}\n";
  };
  // The rows fix the order of the checks: flag errors first, with nothing on out, then a missing
  // --config, then --restore on the wrong verb. The fourth row starts with a flag, so its verb is
  // run and attest is a mere positional word.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;      // the whole standard output
    std::string err_has;  // a part of the standard error
  } cases[] = {
      {{}, 1, failure("--config is required"), ""},
      {{"--restore"}, 1, failure("--config is required"), ""},
      {{"run", "--config", cfg, "--restore"},
       1,
       failure("--restore is for `korvel signer init`"),
       ""},
      {{"--config", cfg, "attest", "--restore"},
       1,
       failure("--restore is for `korvel signer init`"),
       ""},
      // The ceremony verbs read their own flags and need a configuration too.
      {{"import-key", "--config", cfg, "--restore"},
       1,
       "",
       "flag provided but not defined: -restore"},
      {{"rewrap"}, 1, failure("--config is required"), ""},
      {{"attest", "--bogus"}, 1, "", "flag provided but not defined: -bogus"},
      {{"init", "-h"}, 1, "", "Usage of korvel signer init:"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    Outcome o = Exec(c.words);
    EXPECT_EQ(o.code, c.code) << joined;
    EXPECT_EQ(o.out, c.out) << joined;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << joined << "-> " << o.err;
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadRestoreBundles, AcceptsOnlyAnArrayOfTexts) {
  std::string dir = tpm::testing::MakeTempDir("korvel-bundles-");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int bundles;          // -1: an error
  } cases[] = {
      {"missing", nullptr, 0},    {"empty", "[]", 0},   {"null", "null", 0},
      {"two", R"(["a","b"])", 2}, {"object", "{}", -1}, {"numbers", "[1]", -1},
  };
  // An empty path means that the flag was not given, and it must not be taken for a file that
  // can't be read.
  EXPECT_TRUE(readRestoreBundles("").value().empty());
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name + ".json";
    if (c.content) {
      ASSERT_TRUE(WriteFileDurable(path, c.content));
    }
    auto r = readRestoreBundles(path);
    if (c.bundles < 0) {
      ASSERT_FALSE(r) << c.name;
      // The message has to name the path and then carry the decoder's own text, which begins with
      // json:. The rest of that text is left open.
      EXPECT_TRUE(r.error().text().starts_with(
          "--restore-bundles " + path + ": want a JSON array of import-bundle texts: json: "))
          << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(static_cast<int>(r->size()), c.bundles) << c.name;
  }
  // Uses the file that the loop wrote for the row named two. The second element shows that the
  // order of the array is kept and not just its length.
  auto two = readRestoreBundles(dir + "/two.json");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[1], ToBytes("b"));
  std::filesystem::remove_all(dir);
}

// The real executable on swtpm and a fresh database per test.
class SignerRoleTest : public signer::testing::SignerRoleFixture {
 protected:
  // The system clock may tick more finely than a microsecond; the cast drops the extra digits.
  static Time WallClock() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  }
};

// Follows one state directory from no KEK, through a first init, to a second init that is refused,
// and checks what init leaves on disk and in the audit table.
TEST_F(SignerRoleTest, InitAttestAndTheCustodyFloor) {
  // Before init there is no sealed KEK: every verb but escrow-check is the
  // custody-floor refusal, exit 2.
  auto before = h_->Run({"attest"});
  EXPECT_EQ(before.code, 2) << before.out << before.err;
  auto b = Object(before.out);
  EXPECT_EQ(b["ok"], false);
  // Only the prefix is compared, since the words after it tell which part of the floor failed.
  EXPECT_TRUE(std::string(b["error"].as_string()).starts_with("signer: custody floor not met: "))
      << before.out;

  auto init = h_->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  auto i = Object(init.out);
  EXPECT_EQ(i["ok"], true);
  EXPECT_EQ(i["attestation"].at("backend"), "envelope");
  EXPECT_EQ(i["attestation"].at("detail").at("kek"), "tpm-sealed");
  ASSERT_TRUE(i["keys"].is_object());
  // This configuration has no allocator, so the controller key is the only instance key; the
  // allocator test sets one and gets a second key.
  EXPECT_EQ(i["keys"].as_object().size(), 1u);
  std::string ref(i["keys"].at("controller").at("ref").as_string());
  EXPECT_EQ(signer::RefClass(ref), "controller");
  // Keys in lexical order, two-space indent, one object per run.
  EXPECT_TRUE(init.out.starts_with("{\n  \"attestation\": {\n    \"backend\": \"envelope\",\n"))
      << init.out;
  // The escrow object is named after the key's ref. The restore test reads the same path to bring
  // a lost key back.
  EXPECT_TRUE(std::filesystem::exists(h_->config.escrow.dir + "/" + ref + ".escrow.json"));
  for (const char* f : {"kek.tpm", "kek.recovery", "kek.json"}) {
    struct stat st;
    ASSERT_EQ(::stat((h_->config.state_dir + "/" + f).c_str(), &st), 0) << f;
    // The mask removes the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // An instance key belongs to no org, so its audit row has a null org_id.
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'InitInstanceKeys' AND org_id IS "
                   "NULL AND key_ref = '" +
                   ref + "' AND purpose = 'controller'"),
            "1");

  // First-time initialisation runs once per state directory.
  auto again = h_->Run({"init"});
  // The code is 1 and not 2, because an existing KEK is an ordinary failure and not a
  // custody-floor refusal.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(Object(again.out)["error"], "signer: a KEK already exists in this state directory");

  auto attest = h_->Run({"attest"});
  auto status = h_->Run({"status"});
  EXPECT_EQ(attest.code, 0) << attest.out;
  // Both verbs share one branch in RunSigner, so their output must match byte for byte.
  EXPECT_EQ(attest.out, status.out);
  auto a = Object(attest.out);
  EXPECT_EQ(a["devsigner_built"], false);
  EXPECT_EQ(a["attestation"], i["attestation"]);

  // Unknown verbs are refused only after the service was built and attested.
  auto approve = h_->Run({"approve"});
  EXPECT_EQ(approve.code, 1);
  EXPECT_EQ(Object(approve.out)["error"],
            "unknown verb \"approve\" (run, init, attest, status, escrow-check, approve, pending)");
}

TEST_F(SignerRoleTest, AChangedBootStateIsExitTwoForEveryVerb) {
  ASSERT_EQ(h_->Run({"init"}).code, 0);
  // The register is extended after init, so its value no longer agrees with what the
  // configuration's map holds for it.
  ASSERT_TRUE(tpm_->ExtendPCR(10, "another boot"));
  // RunSigner has no branch for pending, yet it gets the refusal as well, since the service fails
  // before verbs are matched. For the same reason run returns here and doesn't stay up serving.
  for (const char* verb : {"attest", "pending", "run"}) {
    auto r = h_->Run({verb});
    EXPECT_EQ(r.code, 2) << verb << ": " << r.out << r.err;
    EXPECT_EQ(Object(r.out)["error"],
              "signer: custody floor not met: PCR 10 doesn't match pcr map \"test-image\"")
        << verb;
  }
}

TEST_F(SignerRoleTest, ServesBothTablesOnTheirSockets) {
  ASSERT_EQ(h_->Run({"init"}).code, 0);
  Status started = h_->Start();
  ASSERT_TRUE(started) << started.error().text();
  struct stat st;
  // The two sockets differ in who may connect: the control socket is open to its group, the
  // operator socket to its owner alone.
  ASSERT_EQ(::stat(h_->config.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat(h_->config.operator_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Context ctx;
  auto list = [&](const signer::Client& c) {
    return c.HTTP->Do(ctx, {.method = "GET", .path = c.Base + "/v1/signer/ops"});
  };
  auto listing = list(h_->Operator());
  ASSERT_TRUE(listing);
  // The operator's table is compared in full, so an operation that slips into it by mistake fails
  // here.
  EXPECT_EQ(listing->body, "[\"Attest\",\"CreateImportKey\",\"InitInstanceKeys\"]\n");
  auto control = list(h_->Control());
  ASSERT_TRUE(control);
  auto names = json::Parse(control->body);
  ASSERT_TRUE(names && names->is_array());
  // Only the size of the control table is checked, so adding or removing an operation means
  // changing this number.
  EXPECT_EQ(names->as_array().size(), 32u);

  signer::BackendAttestation att;
  ASSERT_TRUE(h_->Control().Call(ctx, "Attest", signer::EmptyReq{}, &att));
  EXPECT_EQ(att.backend, "envelope");

  // The operator's InitInstanceKeys finds the keys init made: same refs, no
  // new audit row.
  std::map<std::string, signer::KeyResp> keys;
  ASSERT_TRUE(h_->Operator().Call(ctx, "InitInstanceKeys", signer::EmptyReq{}, &keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'InitInstanceKeys'"), "1");
  EXPECT_EQ(Scalar("SELECT ref FROM signer_keys WHERE class = 'controller'"),
            keys["controller"].ref);

  // An operation of one table is unknown on the other listener; the tech
  // mint is served on control's and reads its request.
  auto wrong = h_->Operator().Call(ctx, "IssueCert", signer::EmptyReq{});
  // IssueCert exists in the control table, which shows that the refusal comes from the table of
  // the listener that was called.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "signer IssueCert: no such operation");
  auto later = h_->Control().Call(ctx, "IssueTechCert", signer::EmptyReq{});
  ASSERT_FALSE(later);
  // The operation's name comes first and the refusal's own text follows, which is why signer:
  // appears twice.
  EXPECT_EQ(later.error().text(),
            "signer IssueTechCert: signer: tech mint refused: not a device request envelope");

  auto stopped = h_->Stop();
  // Serve returns 0 for a cancelled context; a listener that had stopped by itself would have
  // given 1.
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("korvel signer: attested (envelope); serving control on " +
                             h_->config.socket + ", operator on " + h_->config.operator_socket),
            std::string::npos)
      << stopped.err;
  // The socket file has to be gone after a stop, so that nothing is left at the path for a client
  // to find.
  EXPECT_FALSE(std::filesystem::exists(h_->config.socket));
}

// A lost signer host: a new one on the restored database brings the
// controller key back from its escrow object through the two-run restore.
TEST_F(SignerRoleTest, RestoreBringsTheControllerKeyBack) {
  // The first host supplies the ref to compare at the end and the escrow object; after that only
  // the new harness b runs the command.
  auto first = h_->Run({"init"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  std::string ref(Object(first.out)["keys"].at("controller").at("ref").as_string());
  auto escrow = ReadFile(h_->config.escrow.dir + "/" + ref + ".escrow.json");
  // The escrow text is read from the first host's directory, since b has directories of its own.
  ASSERT_TRUE(escrow);

  // The new host: its own state directory and TPM-sealed KEK, the same
  // recovery key and database.
  auto made = SignerHarness::Make(db_->signer_url, *tpm_);
  ASSERT_TRUE(made);
  std::unique_ptr<SignerHarness> b = std::move(*made);
  // The recovery key pair and the public half in the configuration are copied together, so that
  // they still match each other on the new host.
  b->recovery = h_->recovery;
  b->config.recovery_pub = h_->config.recovery_pub;

  auto pending = b->Run({"init", "--restore"});
  // Code 3 means that the restore waits for bundles. Since b has no KEK yet, this run also creates
  // one, which the later runs keep.
  ASSERT_EQ(pending.code, 3) << pending.out << pending.err;
  auto p = Object(pending.out);
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["restore"], "pending");
  EXPECT_EQ(p["error"], signer::kErrRestorePending.text().c_str());
  // The line on err holds the request in compact form with its members in declared order, so its
  // start can be compared as plain text.
  EXPECT_NE(pending.err.find("korvel-import-request: {\"v\":1,\"type\":\"korvel-import-request\""),
            std::string::npos)
      << pending.err;
  // A second run without bundles (a missing bundle file counts as none)
  // prints the same request.
  auto again = b->Run({"init", "--restore", "--restore-bundles", b->dir + "/none.json"});
  ASSERT_EQ(again.code, 3) << again.out;
  // An equal transport code shows that the transport key outlived the first process. With a new
  // key on each run, a bundle sealed for the first request could not be used in the later run.
  EXPECT_EQ(Object(again.out)["transport_code"], p["transport_code"]);
  // Asking for the bundles must not count as an import, so no audit row may exist yet.
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'ImportKey'"), "0");

  // Offline: the recovery key opens the escrow object and seals the seed to
  // the request's transport key.
  signer::ImportRequest request;
  // The request is turned back into text and decoded into its record, much as the offline side
  // would read it.
  ASSERT_TRUE(json::Unmarshal(boost::json::serialize(p["request"]), &request));
  signer::RecoveryKey key{.Priv = h_->recovery.RawPrivate()};
  auto bundle = signer::UnescrowTo(key, ToBytes(*escrow), request);
  ASSERT_TRUE(bundle) << bundle.error().text();
  // There are two layers of JSON here: the bundle becomes a text, and that text becomes one string
  // in an array. The file needs this form because readRestoreBundles takes strings, not objects.
  std::string bundles = json::Marshal(std::vector<std::string>{json::Marshal(*bundle)});
  ASSERT_TRUE(WriteFileDurable(b->dir + "/bundles.json", bundles));

  auto restored = b->Run({"init", "--restore", "--restore-bundles", b->dir + "/bundles.json"});
  ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
  auto r = Object(restored.out);
  // The old ref has to appear both as restored and among the instance keys, which shows that
  // InitInstanceKeys took the restored key and made no new one.
  EXPECT_EQ(r["restored"].at("controller").at("ref"), ref.c_str());
  EXPECT_EQ(r["keys"].at("controller").at("ref"), ref.c_str());
  // The database already held the row of the first host's key, so the restore must reuse it and
  // not add a second.
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_keys WHERE class = 'controller'"), "1");
}

// Over the socket: a CA made by CreateCA signs a gateway's certificate,
// a refused issuance leaves its audit row and no certificate, and the
// deletion freeze stops the next signature until it is cancelled.
TEST_F(SignerRoleTest, IssuesAGatewayCertificateUnderANewCA) {
  ASSERT_EQ(h_->Run({"init"}).code, 0);
  Status started = h_->Start();
  ASSERT_TRUE(started) << started.error().text();
  const std::string org = "org_e2e";
  // Gives a time relative to now with its SQL quotes included, so the statements below use it
  // unquoted; a negative duration gives a time in the past.
  auto t = [](std::chrono::hours d) { return "'" + FormatRFC3339Nano(WallClock() + d) + "'"; };
  // The org is put straight into the database, with both a v6 and a v4 prefix, since CreateCA is
  // called for it next.
  Sql(
      fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'e2e');"
                  "INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix) VALUES "
                  "('{0}', 'e2e', 'E2E', 'fd00:e2::/48', '100.124.4.0/22');"
                  "INSERT INTO generations (org_id) VALUES ('{0}')",
                  org));

  Context ctx;
  signer::CreateCAReq ca_req{.org = ParsedOrg(org)};
  signer::CreateCAResp ca;
  ASSERT_TRUE(h_->Control().Call(ctx, "CreateCA", ca_req, &ca));
  // The org row above carries two prefixes, one v6 and one v4, and the CA comes back with two
  // networks.
  EXPECT_EQ(ca.networks.size(), 2u);
  // Control stores the CA row; the signer then signs under it.
  std::string nets;
  // Builds the quoted list for the ARRAY below. The first network gets only its quotes and the
  // later ones a comma before them, so A and B give 'A','B'.
  for (const IPPrefix& p : ca.networks) nets += (nets.empty() ? "'" : ",'") + p.String() + "'";
  // The row copies the CA's answer unchanged. Its key ref ties it to the signer's key, and ca_e2e
  // is the id that the certificate answer must name later.
  Sql(fmt::format(
      "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
      "signer_key_ref) VALUES ('ca_e2e', '{}', '{}', ARRAY[{}]::cidr[], '{}', '{}', '{}', "
      "'active', '{}')",
      org, ca.ca_sha, nets, FormatRFC3339Nano(ca.not_before), FormatRFC3339Nano(ca.not_after),
      ca.pem, ca.key_ref));
  // The placeholders are numbered because several values are used twice. Argument 1 is both the
  // join code's hash and the device's join_code, which links the two rows. Doubled braces come out
  // as single ones, which PostgreSQL reads as an array.
  Sql(fmt::format(
      "INSERT INTO nat_allocations (org_id, prefix) VALUES ('{0}', 'fd64:0:0:e2::/64');"
      "INSERT INTO sites (org_id, id, slug, nat_slice, nat64_index, nat64_prefix) VALUES "
      "('{0}', 'site-a', 'a', '10.1.0.0/24', 1, 'fd64:0:0:e2::/96');"
      "INSERT INTO egress_rows (org_id, name, cidrs, status, anchor_sites) VALUES "
      "('{0}', 'e1', '{{81.2.69.0/24}}', 'active', '{{site-a}}');"
      "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{6}', 'ed25519', '\\x01');"
      "INSERT INTO join_codes (hash, org_id, expires_at, kind, created_by, cap, used, "
      "bound_kind, bound_name, bound_site) VALUES ('\\x{1}', '{0}', {2}, 'infra', 'user:x', 1, "
      "1, 'gateway', 'gw1', 'site-a');"
      "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, last_seen, "
      "created_at, site_id, v4_addr, join_code) VALUES ('dev_00000000000000000000000042', '{0}', "
      "'{6}', "
      "'gateway', 'gw1', 'active', 'fd00:e2::10', '\\x{3}', {4}, {5}, 'site-a', "
      "'100.124.4.10', '\\x{1}')",
      org, std::string(64, 'a'), t(std::chrono::hours(24)), std::string(64, 'b'),
      t(-std::chrono::hours(1)), t(-std::chrono::hours(2)),
      protocol::Kid("ed25519", Bytes(32, 7))));

  // The host key is 32 bytes of 0xbb, the same value as the 64 hex digits b in the device row; the
  // request has to agree with what the database holds for the device.
  signer::IssueCertReq req{.org = ParsedOrg(org),
                           .device = NamedDevice("dev_00000000000000000000000042"),
                           .host_pub = Bytes(32, 0xbb),
                           .path = "edge-infra"};
  signer::IssueCertResp cert;
  Status issued = h_->Control().Call(ctx, "IssueCert", req, &cert);
  ASSERT_TRUE(issued) << issued.error().text();
  auto parsed = dadaze::cert::ParsePEM(cert.pem);
  ASSERT_TRUE(parsed);
  std::string unsafe;
  for (const IPPrefix& p : parsed->cert.UnsafeNetworks()) unsafe += p.String() + " ";
  // Each network comes from a row inserted above: the NAT slice and the NAT64 prefix from site-a,
  // then the egress range, which is anchored at that site. The order is part of the expectation.
  EXPECT_EQ(unsafe, "10.1.0.0/24 fd64:0:0:e2::/96 81.2.69.0/24 ");
  EXPECT_EQ(cert.ca_id, "ca_e2e");
  EXPECT_EQ(Scalar("SELECT count(*) FROM issued_certs WHERE org_id = 'org_e2e'"), "1");

  // A refused issuance: one ".refused" row, no certificate row.
  std::string certs = Scalar("SELECT count(*) FROM issued_certs WHERE org_id = 'org_e2e'");
  signer::IssueCertReq bogus = req;
  bogus.path = "bogus";
  // Only the path differs from the request that has just succeeded, so the refusal can have no
  // other cause.
  Status refused = h_->Control().Call(ctx, "IssueCert", bogus);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "signer IssueCert: issuance refused: unknown_path: path \"bogus\"");
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'IssueCert.refused'"), "1");
  // Compares with the count taken just before the refused call, so the check holds whatever was
  // issued earlier.
  EXPECT_EQ(Scalar("SELECT count(*) FROM issued_certs WHERE org_id = 'org_e2e'"), certs);

  // The freeze is read at the moment of signing, and a cancel lifts it.
  Sql("INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
      "VALUES ('org_e2e', 'del_1', 'owner', 'p', 'requested', now())");
  // Sends the very request that succeeded before, so the new retire row is the only difference.
  // The running signer was not restarted, so it must have read the row during this call.
  Status frozen = h_->Control().Call(ctx, "IssueCert", req);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().text(),
            "signer IssueCert: sign: signer: org retire refused: org_e2e is being deleted: its "
            "keys sign nothing");
  Sql("UPDATE signer_org_retire SET state = 'cancelled' WHERE org_id = 'org_e2e'");
  // The same request passes again once the state is cancelled; the row itself may stay.
  EXPECT_TRUE(h_->Control().Call(ctx, "IssueCert", req));
}

// Over the socket: control's answers sealed by the controller key, and an
// org's trust chain from its first document (no approval) to a second one,
// which needs an Owner approval: the refusal reaches control as
// kErrOwnerApprovalRefused.
TEST_F(SignerRoleTest, SealsAnswersAndTrustDocuments) {
  auto init = h_->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out;
  // The key is taken from init's JSON, where it is in standard base64, so the answers below are
  // verified against a key learned outside the socket.
  auto controller_pub =
      StdB64Decode(std::string(Object(init.out)["keys"].at("controller").at("pub").as_string()));
  ASSERT_TRUE(controller_pub);
  Status started = h_->Start();
  ASSERT_TRUE(started) << started.error().text();
  Context ctx;

  signer::ControllerSigner controller(h_->Control(), {.Alg = "ed25519", .Raw = *controller_pub});
  // The seal is made through the control socket: this object has the public key, while the private
  // one stays in the signer.
  auto sealed = controller.Seal(ctx, "ctl-resp", ToBytes(R"({"pv":1,"req":"r1","ok":true})"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Verification names the same type as the seal did and has to give back the body byte for byte.
  auto body = sealed->VerifyAs("ctl-resp", controller.Pub);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, ToBytes(R"({"pv":1,"req":"r1","ok":true})"));

  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_td', 'td');"
      "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
      "('org_td', 'td', 'TD', 'fd00:7d::/48');"
      "INSERT INTO generations (org_id) VALUES ('org_td')");
  signer::KeyResp anchor;
  ASSERT_TRUE(h_->Control().Call(ctx, "CreateAnchor",
                                 signer::CreateAnchorReq{.org = ParsedOrg("org_td")}, &anchor));
  // Only the epoch and the link to the previous document vary; org, anchor and controller stay the
  // same. The first document has no predecessor, so its prev is null.
  auto doc = [&](int64_t epoch, std::optional<std::string> prev) {
    protocol::TrustDoc d{.pv = 1,
                         .org = "org_td",
                         .epoch = epoch,
                         .prev = std::move(prev),
                         .anchor = protocol::TrustKeyOf("ed25519", anchor.pub, Time{}),
                         .controller = {.id = "ctl_test"},
                         .not_before = "2026-01-01T00:00:00Z"};
    return ToBytes(json::Marshal(d));
  };
  signer::EnvelopeResp first;
  Status signed0 = h_->Control().Call(
      ctx, "SignTrustDoc",
      signer::SignTrustDocReq{.org = ParsedOrg("org_td"), .body = doc(0, std::nullopt)}, &first);
  ASSERT_TRUE(signed0) << signed0.error().text();
  auto parsed = protocol::ParseTrustDoc(AsText(first.envelope));
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A trust document is signed by the org's anchor, so it is checked against that key and not
  // against the controller's.
  EXPECT_TRUE(parsed->env.VerifyAs("trust", {.Alg = "ed25519", .Raw = anchor.pub}));
  // The first document is stored as current, and the second one names its hash. The link is
  // therefore in place, and what the second request lacks is the approval.
  Sql(
      fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                  "('org_td', 0, '\\x{}', 'ctl_test', 'current')",
                  HexEncode(first.envelope)));

  Status second = h_->Control().Call(
      ctx, "SignTrustDoc",
      signer::SignTrustDocReq{.org = ParsedOrg("org_td"),
                              .body = doc(1, protocol::EnvelopeHash(first.envelope))});
  ASSERT_FALSE(second);
  // Matching with Is shows that the kind of error survives the trip over the socket, so control
  // need not compare texts.
  EXPECT_TRUE(Is(second.error(), signer::kErrOwnerApprovalRefused)) << second.error().text();
  EXPECT_TRUE(
      second.error().text().starts_with("signer SignTrustDoc: signer: owner approval "
                                        "refused: "))
      << second.error().text();
}

// The registry allocator over the socket: init makes its key, the root
// delegates to it, and the genesis statement is co-signed and appended at
// gseq 0 with the head recorded durably before the answer.
TEST_F(SignerRoleTest, TheAllocatorAppendsTheGenesisEntry) {
  // The seed is fixed, so the root key is the same on every run.
  auto root = protocol::testing::SeededEd25519(7);
  // This has to be set before init: the allocator section, with the root's public key, is what
  // makes init create the second key.
  h_->config.allocator = signer::RegistryConfig{.root_pub = B64UrlEncode(root->Public().Raw)};
  auto init = h_->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out;
  auto keys = Object(init.out)["keys"].as_object();
  ASSERT_TRUE(keys.contains("registry-allocator")) << init.out;
  auto alloc_pub = StdB64Decode(std::string(keys.at("registry-allocator").at("pub").as_string()));
  ASSERT_TRUE(alloc_pub);
  // The delegation names the allocator's public key, which is known only once init has made it.
  // Init therefore comes first, then the delegation, then the start.
  auto delegation =
      registry::SealDelegation(*root, 1, protocol::Kid("ed25519", *alloc_pub),
                               B64UrlEncode(*alloc_pub), 0, registry::testing::kNotAfter);
  ASSERT_TRUE(delegation) << delegation.error().text();
  // Set before Start, so the serving process has the delegation in its configuration from the
  // beginning.
  h_->config.allocator->delegations = {*delegation};
  Status started = h_->Start();
  ASSERT_TRUE(started) << started.error().text();

  registry::testing::Log log;
  auto appended = h_->CosignAndAppend(log.OperatorGenesis());
  ASSERT_TRUE(appended) << appended.error().text();
  // The log is empty, so the first entry gets position 0.
  EXPECT_EQ(appended->append.gseq, 0);
  auto entry = registry::ParseEntry(appended->append.entry);
  ASSERT_TRUE(entry) << entry.error().text();
  // The first entry has no earlier one to point to, so its link must be absent.
  EXPECT_FALSE(entry->E.gprev);
  struct stat st;
  // The recorded head lives in the signer's own state directory, readable and writable by the
  // owner alone like the KEK files.
  ASSERT_EQ(::stat((h_->config.state_dir + "/allocator.head").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Owners over the socket: an org's first Owner is bound without an
// approval; the next needs the first's passkey approval, which spends once:
// the same request answers its first result again and writes no second row.
TEST_F(SignerRoleTest, BindsTheFirstOwnerAndTheNextByApproval) {
  // The signer's relying-party id must be the one that the test authenticators use, or their
  // assertions would not verify. It is set before the process starts.
  h_->config.rp.id = std::string(auth::testing::kTestRpId);
  ASSERT_EQ(h_->Run({"init"}).code, 0);
  Status started = h_->Start();
  ASSERT_TRUE(started) << started.error().text();
  Sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_ow', 'ow');"
      "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
      "('org_ow', 'ow', 'OW', 'fd00:70::/48');"
      "INSERT INTO generations (org_id) VALUES ('org_ow');"
      "INSERT INTO users (id, display_name, ident) VALUES ('usr_ow1', 'A', 'a'), "
      "('usr_ow2', 'B', 'b')");
  Context ctx;
  signer::KeyResp anchor;
  ASSERT_TRUE(h_->Control().Call(ctx, "CreateAnchor",
                                 signer::CreateAnchorReq{.org = ParsedOrg("org_ow")}, &anchor));
  auth::testing::SoftAuthenticator first_key, second_key;
  // Builds the owner body from a user and an authenticator, so each binding below differs only in
  // the values passed in.
  auto body = [](const std::string& user, auth::testing::SoftAuthenticator& k,
                 std::string admin_kid) {
    return signer::OwnerBody({.org = "org_ow",
                              .user = user,
                              .credential_id = k.credential_id(),
                              .public_key = k.CoseKey(),
                              .admin_kid = std::move(admin_kid)});
  };
  signer::BindOwnerResp first;
  Status bound =
      h_->Control().Call(ctx, "BindOwner",
                         signer::BindOwnerReq{.org = ParsedOrg("org_ow"),
                                              .body = body("usr_ow1", first_key, "kadmin")},
                         &first);
  ASSERT_TRUE(bound) << bound.error().text();
  // The answer says on what ground the Owner was bound; here it is that the org had none yet.
  EXPECT_EQ(first.bound_by, "first-owner");

  Bytes next = body("usr_ow2", second_key, "");
  // The approval covers bodies by their hashes, and it names just one, that of next. It also
  // carries an end time, one hour from now.
  auth::OwnerApproval approval{.id = "apr_e2e",
                               .org = "org_ow",
                               .kind = "anchor-use",
                               .hashes = {protocol::BodyHash(next)},
                               .not_after = WallClock() + std::chrono::hours(1)};
  // The assertion is added last because its challenge is computed from the approval's other
  // fields; changing one of them afterwards would leave a signature over something else.
  approval.assertion = ToBytes(first_key.Assert(auth::ApprovalChallenge(approval)));
  signer::BindOwnerReq req{.org = ParsedOrg("org_ow"), .body = next, .owner = approval};
  signer::BindOwnerResp second, again;
  Status by_owner = h_->Control().Call(ctx, "BindOwner", req, &second);
  ASSERT_TRUE(by_owner) << by_owner.error().text();
  // The answer names the Owner who approved, usr_ow1, and not the user being bound.
  EXPECT_EQ(second.bound_by, "owner:usr_ow1");
  // Repeats the request unchanged, as a caller might after losing the answer; it has to succeed
  // although the approval has been spent.
  ASSERT_TRUE(h_->Control().Call(ctx, "BindOwner", req, &again));
  EXPECT_EQ(again.bound_by, second.bound_by);
  // There are two rows for three successful calls: one for the first Owner and one for the second,
  // with none for the repeat.
  EXPECT_EQ(Scalar("SELECT count(*) FROM signer_audit WHERE op = 'BindOwner'"), "2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM owner_credentials WHERE org_id = 'org_ow'"), "2");

  // A body the approval does not name is refused with the owner-approval code.
  Bytes other = body("usr_ow2", first_key, "");
  Status refused = h_->Control().Call(
      ctx, "BindOwner",
      signer::BindOwnerReq{.org = ParsedOrg("org_ow"), .body = other, .owner = approval});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), signer::kErrOwnerApprovalRefused)) << refused.error().text();
}

TEST_F(SignerRoleTest, EscrowCheckNeedsNoAttestation) {
  // No init has run, so there is no KEK, and the verb still succeeds. It also accepts --restore,
  // because it returns before that flag is checked.
  auto ok = h_->Run({"escrow-check", "--restore"});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  auto o = Object(ok.out);
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["check"].at("created"), true);
  EXPECT_EQ(o["check"].at("overwrite_refused"), true);

  // Clears the whole escrow section, so the second run has no store to test.
  h_->config.escrow = {};
  auto none = h_->Run({"escrow-check"});
  EXPECT_EQ(none.code, 1);
  auto n = Object(none.out);
  EXPECT_EQ(n["ok"], false);
  // Without a store there is no check record, and the member is printed as null and not left out.
  EXPECT_TRUE(n["check"].is_null()) << none.out;
}

}  // namespace
}  // namespace korvel::cmd
