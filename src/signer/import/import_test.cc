// The import operations on a real Service: the envelope backend over swtpm,
// PostgreSQL under the signer role, a directory escrow store. The
// predecessor CAs and their certificates are made here with the
// certificate library; the CA keys are sealed as the predecessor export
// seals them, with WrapTo to the import key under the CA's label.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "crypto/key.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/keys.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/import/create_import_key.h"
#include "signer/import/import_ca.h"
#include "signer/import/import_certs.h"
#include "signer/import/import_ops.h"
#include "signer/wrap/wrap.h"
#include "store/conn.h"

namespace korvel::signer::importtest {

namespace cert = dadaze::cert;
using cert::testing::SoftKey;
using testing::HasText;

// Gives the text an assertion streams on failure. The branch keeps error() from being called on a
// result that holds a value.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A backend that holds keys but cannot take one in.
class NotAnImporter : public KeyBackend {
 public:
  // Attests without trouble, so Service::Start accepts this backend and the refusal under test
  // comes from ImportCA itself.
  Result<BackendAttestation> Attest(const Context&) override {
    return BackendAttestation{.backend = "other"};
  }
  Result<std::pair<KeyRef, Bytes>> Generate(const Context&, std::string_view,
                                            const std::optional<OrgID>&) override {
    return Fail("not here");
  }
  Result<Bytes> Public(const Context&, std::string_view) override { return Fail("not here"); }
  Result<Bytes> Sign(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("not here");
  }
};

// A predecessor CA and its key.
struct CA {
  // The whole key pair, so a test can both sign certificates as this CA and seal the private half
  // to an import key.
  SoftKey key;
  cert::Certificate cert;
  // The fingerprint names the CA in three places that must agree: the label of the sealed key, the
  // ca_sha column of a seeded row and the ca_sha an import answers.
  std::string sha() const { return cert.Fingerprint(); }
  std::string pem() const { return cert.MarshalPEM(); }
};

// Drops the fraction of a second, so 10:00:05.700 becomes 10:00:05. Times go through here before
// they enter a certificate's details; the coarser time point converts back to Time without loss.
Time Seconds(Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

// A started Service with helpers for both ends of an import. makeCA, hostCert and seal produce
// what the predecessor hands over; newKey, importWith and run drive the signer; keyState, audits
// and the seed helpers go straight to the database, so a test checks stored rows and not just the
// answers.
class ImportTest : public testing::EnvelopeFixture {
 protected:
  void SetUp() override {
    EnvelopeFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be asked for here; otherwise the lines below would use a fixture that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Several tests count the rows of these two tables without naming an org, so rows left by an
    // earlier test would break them.
    Sql("DELETE FROM signer_import_keys; DELETE FROM signer_ca_claims");
    clock = Now();
    svc.DB = sharedStore();
    // The envelope fixture plays two parts: it holds the CA keys as the backend, and it seals the
    // private halves of import keys as the data sealer.
    svc.Backend = env;
    svc.Sealer = env;
    // The lambda reads the member at each call, so a test moves the service's time by assigning
    // clock, with no restart.
    svc.Cfg.Now = [this] { return clock; };
    // Start comes after the fields are filled in, and the import operations need it: a service
    // that was not started refuses them as not attested.
    Status st = svc.Start(ctx);
    ASSERT_TRUE(st) << st.error().text();
  }

  // --- the predecessor's side -------------------------------------------------

  // A self-signed Curve25519 CA of the seed byte, valid until not_after
  // (a year from now when unset); a name of its own keeps fingerprints apart.
  CA makeCA(uint8_t seed, std::optional<Time> not_after = std::nullopt) {
    // The key is made from the seed byte, so tests that need different CA keys pass different
    // bytes. The name, which takes a new Serial(), changes the certificate and not the key.
    SoftKey k = SoftKey::Ed25519(seed);
    cert::Details d{.name = fmt::format("v0 ca {}", Serial()),
                    .networks = {*IPPrefix::Parse("fd00:77::/48")},
                    .is_ca = true,
                    .not_before = Seconds(Now() - std::chrono::hours(48)),
                    .not_after = Seconds(not_after.value_or(Now() + std::chrono::hours(24 * 365)))};
    return CA{.key = k, .cert = cert::testing::SelfSigned(d, k)};
  }
  // A host certificate under the CA for the X25519 host key.
  cert::Certificate hostCert(const CA& ca, const Bytes& host_pub, bool is_ca = false) {
    // The address lies inside the fd00:77::/48 of makeCA, and the validity of one hour back to 24
    // hours ahead lies inside that of a CA made with the default end.
    cert::Details d{.name = fmt::format("host {}", Serial()),
                    .networks = {*IPPrefix::Parse("fd00:77::5/48")},
                    .groups = {"laptops"},
                    .is_ca = is_ca,
                    .not_before = Seconds(Now() - std::chrono::hours(1)),
                    .not_after = Seconds(Now() + std::chrono::hours(24)),
                    .public_key = host_pub};
    // With is_ca set the host key is dropped for an Ed25519 one, because a CA certificate carries
    // a signing key and not an X25519 key.
    if (is_ca) d.public_key = SoftKey::Ed25519(0x99).Public();
    auto c = cert::Sign(d, &ca.cert, ca.key.Func());
    // EXPECT and not ASSERT, here and in the other helpers that return a value: ASSERT returns
    // from the function without one, which compiles only in a void function. On failure the caller
    // gets an empty object and the test is already marked failed.
    EXPECT_TRUE(c) << Text(c);
    return c ? *c : cert::Certificate{};
  }
  // The CA key material sealed to the import key as the export does it.
  Bytes seal(const ImportKeyResp& key, const CA& ca, const Bytes& material) {
    // The CA gives only the label and the material is passed apart from it, so a test can seal the
    // wrong key under the right label. The label ties the blob to one import key ref and one CA
    // fingerprint.
    auto blob = WrapTo(key.public_, ImportCALabel(key.ref, ca.sha()), material);
    EXPECT_TRUE(blob) << Text(blob);
    return blob ? *blob : Bytes{};
  }

  // --- the signer's side ------------------------------------------------------

  ImportKeyResp newKey(std::string_view handle) {
    // Making a key supersedes the open one of the same handle, so a test that needs two open keys
    // at once must take them for two handles.
    auto k = CreateImportKey(svc, ctx, {.handle = std::string(handle), .request_id = "req-key"});
    EXPECT_TRUE(k) << Text(k);
    return k ? *k : ImportKeyResp{};
  }
  std::string handleOf(std::string_view org) {
    return Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", org));
  }
  // The import of the CA with its own seed sealed to the key, on svc or
  // another service.
  Result<ImportCAResp> importWith(std::string_view org, const ImportKeyResp& key, const CA& ca,
                                  Service* on = nullptr) {
    // A null service means the fixture's own. The material is the bare private seed and request_id
    // stays empty; tests that need another form or a request id call ImportCA themselves.
    return ImportCA(on ? *on : svc, ctx,
                    {.org = ParsedOrg(std::string(org)),
                     .import_ref = key.ref,
                     .sealed = seal(key, ca, ca.key.Private()),
                     .ca_pem = ca.pem()});
  }
  // A whole run for the org: a fresh key of its handle and the import.
  Result<ImportCAResp> run(std::string_view org, const CA& ca) {
    // Each call makes a new import key, since a key serves one run only. Any key still open for
    // the org's handle is superseded by this.
    return importWith(org, newKey(handleOf(org)), ca);
  }
  std::string keyState(std::string_view ref) {
    return Value(fmt::format("SELECT state FROM signer_import_keys WHERE ref = '{}'", ref));
  }
  // The count comes back as text, so callers compare with "0" or "1". Refusals are counted apart,
  // under the operation name with .refused added.
  std::string audits(std::string_view op, std::string_view org) {
    return Value(fmt::format("SELECT count(*) FROM signer_audit WHERE op = '{}' AND org_id = '{}'",
                             op, org));
  }

  // Seeding, as the superuser: a CA row of the org and a device with its
  // host key.
  std::string seedCA(std::string_view org, const CA& ca) {
    // The id is returned so that a test can check which CA row an imported certificate was tied
    // to. Doubled braces in the format string come out as single ones, which gives the array
    // literal {fd00:77::/48}.
    std::string id = fmt::format("ca_i{}", Serial());
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('{}', '{}', '{}', '{{fd00:77::/48}}', now() - interval '2 days', "
        "now() + interval '1 year', '{}', 'active', 'sk_ca_000000000000000000000000')",
        id, org, ca.sha(), ca.pem()));
    return id;
  }
  std::string seedDevice(std::string_view org, const Bytes& host_pub) {
    std::string kid = NewKey();
    std::string id = fmt::format("dev_{:026d}", Serial());
    // The address takes a second Serial(), printed in hex: 42 gives fd00:77::2a. The host key goes
    // in as a bytea literal, \x followed by its hex digits.
    Sql(fmt::format(
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) VALUES "
        "('{}', '{}', '{}', 'endpoint', 'd', 'active', 'fd00:77::{:x}', '\\x{}')",
        id, org, kid, Serial(), HexEncode(host_pub)));
    return id;
  }

  // The service's idea of now, set to the real time in SetUp. Import keys expire by it, while the
  // certificates of the helpers are dated from Now().
  Time clock;
  Service svc;
};

// --- import keys ---------------------------------------------------------------

TEST_F(ImportTest, CreateImportKeySealsTheKeyAndSupersedesTheOpenOne) {
  std::string org = NewOrg();
  std::string handle = handleOf(org);
  ImportKeyResp first = newKey(handle);
  ImportKeyResp second = newKey(handle);
  EXPECT_TRUE(std::regex_match(first.ref, std::regex("^sik_[0-9a-f]{24}$"))) << first.ref;
  EXPECT_EQ(second.handle, handle);
  // The kid can be recomputed from the public key alone, so a client can check that the two belong
  // together.
  EXPECT_EQ(second.kid, protocol::Kid("x25519", second.public_));
  EXPECT_EQ(keyState(first.ref), "superseded");
  EXPECT_EQ(keyState(second.ref), "open");
  // The comparison is made by the database on timestamps, so the way either side prints a time
  // doesn't matter.
  EXPECT_EQ(Value(fmt::format("SELECT created_at = '{}'::timestamptz FROM signer_import_keys "
                              "WHERE ref = '{}'",
                              FormatRFC3339Nano(second.created_at), second.ref)),
            "true");

  // The private half is kept only sealed, and it is the public key's.
  Bytes sealed = *HexDecode(Value(fmt::format(
      "SELECT encode(sealed, 'hex') FROM signer_import_keys WHERE ref = '{}'", second.ref)));
  // The unsealing label contains the key's ref, so the sealed bytes open only when the ref they
  // were sealed for is given.
  auto priv = env->UnsealData(ctx, ImportKeySealLabel(second.ref), sealed);
  ASSERT_TRUE(priv) << Text(priv);
  // Deriving the public half from the unsealed private half shows that the stored bytes are this
  // key's and not merely something that unseals.
  EXPECT_EQ(crypto::PrivateKey::X25519(*priv)->Public().Raw(), second.public_);

  // concat_ws leaves out nulls but keeps empty strings. The two spaces after the t in the expected
  // text therefore show that key_ref is an empty string; a null would leave one space.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', org_id IS NULL, key_ref, purpose, subject, "
                              "request_id, detail->>'ref', detail->>'kid') FROM signer_audit "
                              "WHERE op = 'CreateImportKey' AND detail->>'ref' = '{}'",
                              second.ref)),
            fmt::format("t  import-key {} req-key {} {}", handle, second.ref, second.kid));

  // The superseded key no longer serves a run.
  CA ca = makeCA(0x11);
  // The blob is sealed correctly to the first key, so the key's state is the only reason left to
  // refuse it.
  auto r = importWith(org, first, ca);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasText(r.error(),
                      "signer: import refused: the import key is superseded (one key "
                      "per import run: korvel signer import-key)"));
  // The error also carries its kind, so a caller can tell a refusal from other failures without
  // reading the text.
  EXPECT_TRUE(Is(r.error(), kErrImportRefused));
}

TEST_F(ImportTest, CreateImportKeyRefusals) {
  // A default request has an empty handle, which is refused on a service that is otherwise ready.
  auto empty = CreateImportKey(svc, ctx, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(HasText(empty.error(), "signer: an import key is for an org handle"));

  Service no_sealer;
  no_sealer.DB = svc.DB;
  no_sealer.Backend = env;
  // Start succeeds without a sealer; the lack of one shows only when an operation needs to seal
  // something.
  ASSERT_TRUE(no_sealer.Start(ctx));
  auto r = CreateImportKey(no_sealer, ctx, {.handle = "acme"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasText(r.error(), "signer: custody floor not met: no data sealer"));

  Service closed;  // not started
  closed.DB = svc.DB;
  closed.Backend = env;
  closed.Sealer = env;
  auto gate = CreateImportKey(closed, ctx, {.handle = "acme"});
  ASSERT_FALSE(gate);
  EXPECT_TRUE(HasText(gate.error(), "signer: custody floor not met: not attested"));
  // The refusals above left no row behind. The count covers the whole table, which SetUp emptied.
  EXPECT_EQ(Value("SELECT count(*) FROM signer_import_keys"), "0");
}

// --- the CA import ---------------------------------------------------------------

TEST_F(ImportTest, ImportCATakesTheKeyInAndAnswersExistingOnARerun) {
  std::string org = NewOrg();
  CA ca = makeCA(0x21);
  ImportKeyResp key = newKey(handleOf(org));
  // 64 bytes: the seed followed by its public key.
  Bytes material = ca.key.Private();
  material.insert(material.end(), ca.key.Public().begin(), ca.key.Public().end());
  auto r = ImportCA(svc, ctx,
                    {.org = ParsedOrg(org),
                     .import_ref = key.ref,
                     .sealed = seal(key, ca, material),
                     .ca_pem = ca.pem(),
                     .request_id = "req-1"});
  ASSERT_TRUE(r) << Text(r);
  // The signer chooses key_ref, so the expected value borrows it from the answer, and this
  // comparison says nothing about it. The checks below do, by its class, by a signature and by its
  // row.
  EXPECT_EQ(*r, (ImportCAResp{.ca_sha = ca.sha(),
                              .pem = ca.pem(),
                              .key_ref = r->key_ref,
                              .networks = ca.cert.Networks(),
                              .not_before = ca.cert.NotBefore(),
                              .not_after = ca.cert.NotAfter(),
                              .version = 2,
                              .existing = false}));
  EXPECT_EQ(RefClass(r->key_ref), "ca");

  // The org's CA key now signs through the backend, and was escrowed.
  Bytes msg = ToBytes("tbs");
  // The acting org travels in the context. The signature verifies under the CA's original public
  // key, which proves that the key behind the ref is the imported one and not a newly generated
  // one.
  auto sig = env->Sign(WithOrg(ctx, ParsedOrg(org)), r->key_ref, msg);
  ASSERT_TRUE(sig) << Text(sig);
  EXPECT_TRUE(crypto::PublicKey::Ed25519(ca.key.Public())->VerifyEd25519(msg, *sig));
  // The last term is t only for a non-empty escrow_ref. A null would be left out by concat_ws and
  // the text would end at "ca", so that case fails too.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', org_id, class, escrow_ref <> '') FROM "
                              "signer_keys WHERE ref = '{}'",
                              r->key_ref)),
            org + " ca t");
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', state, used_org) FROM signer_import_keys "
                              "WHERE ref = '{}'",
                              key.ref)),
            "used " + org);
  EXPECT_EQ(Value(fmt::format("SELECT org_id FROM signer_ca_claims WHERE public = '\\x{}'",
                              HexEncode(ca.key.Public()))),
            org);
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', key_ref, purpose, subject, request_id, "
                              "detail->>'import_ref', detail->>'origin', detail->>'escrowed') "
                              "FROM signer_audit WHERE op = 'ImportCA' AND org_id = '{}'",
                              org)),
            fmt::format("{} ca {} req-1 {} v0 true", r->key_ref, ca.sha(), key.ref));

  // The same CA again: the key it holds, no audit row; the new key is spent.
  ImportKeyResp again_key = newKey(handleOf(org));
  auto again = importWith(org, again_key, ca);
  // A rerun succeeds with the first run's key_ref, so an operator may repeat an import whose
  // answer was lost. It still costs an import key, and it adds neither a second audit row nor a
  // refusal.
  ASSERT_TRUE(again) << Text(again);
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->key_ref, r->key_ref);
  EXPECT_EQ(keyState(again_key.ref), "used");
  EXPECT_EQ(audits("ImportCA", org), "1");
  EXPECT_EQ(audits("ImportCA.refused", org), "0");

  // Another CA: refused, the org imports one.
  auto other = run(org, makeCA(0x22));
  ASSERT_FALSE(other);
  EXPECT_TRUE(HasText(other.error(),
                      "signer: import refused: the org already holds a different CA key: an org "
                      "imports one v0 CA, first"));
}

TEST_F(ImportTest, ImportCARefusesTheCertificateBeforeTheKeyIsRead) {
  CA good = makeCA(0x31);
  // makeCA starts the validity 48 hours ago, so an end 24 hours ago still gives a well-formed
  // period of one day, all of it in the past.
  CA yesterday = makeCA(0x32, Now() - std::chrono::hours(24));
  SoftKey p256 = SoftKey::P256();
  // A proper self-signed CA with the dates of the good one, so the curve is what gets it refused.
  cert::Certificate p256_ca = cert::testing::SelfSigned({.name = "p256",
                                                         .is_ca = true,
                                                         .not_before = good.cert.NotBefore(),
                                                         .not_after = good.cert.NotAfter()},
                                                        p256);
  cert::Details sub{.name = "sub ca",
                    .is_ca = true,
                    .not_before = good.cert.NotBefore(),
                    .not_after = good.cert.NotAfter(),
                    .public_key = SoftKey::Ed25519(0x33).Public()};
  // A Curve25519 CA certificate within its dates but issued by the good CA, so it passes the
  // checks on type and curve and fails on who signed it.
  cert::Certificate not_self = *cert::Sign(sub, &good.cert, good.key.Func());
  cert::Certificate host =
      hostCert(good, crypto::PrivateKey::Generate(crypto::KeyType::kX25519)->Public().Raw());
  struct Case {
    std::string name, pem, want;
  } cases[] = {
      {"not PEM", "junk", "signer: import refused: ca.crt: cert: malformed PEM…"},
      {"host cert", host.MarshalPEM(), "signer: import refused: ca.crt isn't a Curve25519 CA"},
      {"P-256 CA", p256_ca.MarshalPEM(), "signer: import refused: ca.crt isn't a Curve25519 CA"},
      {"not self-signed", not_self.MarshalPEM(),
       "signer: import refused: ca.crt isn't self-signed"},
      {"expired yesterday", yesterday.pem(),
       "signer: import refused: ca.crt expired at " + FormatRFC3339(yesterday.cert.NotAfter())},
  };
  // A new org for each case keeps the audit query below to the one row that case wrote.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string org = NewOrg();
    ImportKeyResp key = newKey(handleOf(org));
    // The sealed blob is a valid one for the good CA in each case, which leaves the certificate as
    // the fault.
    auto r = ImportCA(svc, ctx,
                      {.org = ParsedOrg(org),
                       .import_ref = key.ref,
                       .sealed = seal(key, good, good.key.Private()),
                       .ca_pem = c.pem,
                       .request_id = "req-bad"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasText(r.error(), c.want));
    EXPECT_TRUE(Is(r.error(), kErrImportRefused));
    // Certificate checks run before the import key is spent, so the operator can correct ca.crt
    // and use the same key again.
    EXPECT_EQ(keyState(key.ref), "open");
    // A refusal is audited with an empty key_ref, hence the leading bar, and with the org as its
    // subject, where a successful import has the CA's fingerprint.
    EXPECT_EQ(Value(fmt::format("SELECT concat_ws('|', key_ref, purpose, subject, request_id, "
                                "detail->>'error') FROM signer_audit WHERE op = "
                                "'ImportCA.refused' AND org_id = '{}'",
                                org)),
              fmt::format("|ca|{}|req-bad|{}", org, r.error().text()));
  }
}

TEST_F(ImportTest, ImportCARefusesTheImportKey) {
  std::string org = NewOrg();
  std::string other_org = NewOrg();
  CA ca = makeCA(0x41);
  // The two keys are for different handles, so the second doesn't supersede the first and both are
  // open when the cases run.
  ImportKeyResp other_handle = newKey(handleOf(other_org));
  ImportKeyResp expiring = newKey(handleOf(org));
  // Read from the row in the form the refusal prints, UTC in whole seconds, so the test holds no
  // lifetime of its own.
  std::string expires = Value(
      fmt::format("SELECT to_char(expires_at AT TIME ZONE 'UTC', "
                  "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM signer_import_keys WHERE ref = '{}'",
                  expiring.ref));
  struct Case {
    std::string name, ref;
    Bytes sealed;
    std::chrono::hours later;
    std::string want;
  } cases[] = {
      {"unknown",
       "sik_000000000000000000000000",
       {},
       {},
       "signer: import refused: unknown import key \"sik_000000000000000000000000\""},
      {"another handle",
       other_handle.ref,
       seal(other_handle, ca, ca.key.Private()),
       {},
       fmt::format("signer: import refused: the import key is for handle \"{}\", not \"{}\"",
                   handleOf(other_org), handleOf(org))},
      {"expired", expiring.ref, seal(expiring, ca, ca.key.Private()), std::chrono::hours(25),
       "signer: import refused: the import key expired at " + expires +
           " (one key per import run: korvel signer import-key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from the real time in each case, so the offsets don't add up. Only the last case moves
    // ahead, by 25 hours, which is past the key's expires_at.
    clock = Now() + c.later;
    auto r = ImportCA(
        svc, ctx,
        {.org = ParsedOrg(org), .import_ref = c.ref, .sealed = c.sealed, .ca_pem = ca.pem()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasText(r.error(), c.want));
  }
  // None of them spent a key or claimed the CA.
  EXPECT_EQ(keyState(other_handle.ref), "open");
  // Expiry is judged from the time at each import and isn't written to the row, so an expired key
  // still reads open.
  EXPECT_EQ(keyState(expiring.ref), "open");
  EXPECT_EQ(Value("SELECT count(*) FROM signer_ca_claims"), "0");
}

// A failure after the key was spent leaves it used and the CA claimed: the
// next run needs a new key, and the claim lets the same org through.
TEST_F(ImportTest, ImportCASpendsTheKeyOnALaterFailure) {
  std::string org = NewOrg();
  CA ca = makeCA(0x51);
  CA other = makeCA(0x52);
  // Each case seals to the run's own key.
  struct Case {
    std::string name;
    // A function and not the bytes, because the blob must be sealed to a key that exists only once
    // the loop has made it.
    std::function<Bytes(const ImportKeyResp&)> sealed;
    std::string want;
  } cases[] = {
      {"sealed under another CA's label",
       [&](const ImportKeyResp& k) {
         // Key and material are right and only the fingerprint in the label is another CA's, so
         // the blob fails to open. This keeps a blob made for one CA from being used with the
         // certificate of another.
         return WrapTo(k.public_, ImportCALabel(k.ref, other.sha()), ca.key.Private()).value();
       },
       "signer: import refused: the sealed key doesn't open for this import key and CA"},
      {"another CA's key", [&](const ImportKeyResp& k) { return seal(k, ca, other.key.Private()); },
       "signer: import refused: the key isn't this CA's key"},
      {"48 bytes", [&](const ImportKeyResp& k) { return seal(k, ca, RandomBytes(48)); },
       "signer: import refused: the CA key is 48 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportKeyResp k = newKey(handleOf(org));
    Bytes sealed = c.sealed(k);
    auto r = ImportCA(
        svc, ctx,
        {.org = ParsedOrg(org), .import_ref = k.ref, .sealed = sealed, .ca_pem = ca.pem()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasText(r.error(), c.want));
    // The key is spent before the blob is opened, so a bad blob can't be followed by further tries
    // against the same import key.
    EXPECT_EQ(keyState(k.ref), "used");
    // The spent key is refused on a retry.
    auto retry = importWith(org, k, ca);
    // The retry is sealed correctly, so what refuses it is the used state and nothing in the blob.
    ASSERT_FALSE(retry);
    EXPECT_TRUE(HasText(retry.error(),
                        "signer: import refused: the import key is used (one key "
                        "per import run: korvel signer import-key)"));
  }
  EXPECT_EQ(Value(fmt::format("SELECT org_id FROM signer_ca_claims WHERE public = '\\x{}'",
                              HexEncode(ca.key.Public()))),
            org);
  // The failed runs left a claim but no CA key. That is why the run below is a first import, with
  // existing false, and not a rerun.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_keys WHERE org_id = '{}'", org)), "0");
  auto ok = run(org, ca);
  ASSERT_TRUE(ok) << Text(ok);
  EXPECT_FALSE(ok->existing);
}

TEST_F(ImportTest, ImportCARefusesABackendThatCannotTakeKeysIn) {
  Service other;
  other.DB = svc.DB;
  // It implements the key backend interface and nothing for taking a key in, which ImportCA has to
  // notice by itself.
  other.Backend = std::make_shared<NotAnImporter>();
  other.Sealer = env;
  ASSERT_TRUE(other.Start(ctx));
  std::string org = NewOrg();
  CA ca = makeCA(0x61);
  // The key is made on the fixture's service and used on the other one; both work on the same
  // database, so the second finds it.
  ImportKeyResp key = newKey(handleOf(org));
  auto r = importWith(org, key, ca, &other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasText(r.error(),
                      "signer: import refused: the korvel::signer::importtest::NotAnImporter "
                      "backend can't take in an existing key (the envelope backend can)"));
  // The backend is checked before the key is spent, so the key can still be used on a service
  // whose backend takes keys in.
  EXPECT_EQ(keyState(key.ref), "open");
}

TEST_F(ImportTest, ACAKeyClaimedByOneOrgIsRefusedToAnotherAndSpendsItsKey) {
  std::string first = NewOrg();
  std::string second = NewOrg();
  CA ca = makeCA(0x71);
  ASSERT_TRUE(run(first, ca));
  ImportKeyResp key = newKey(handleOf(second));
  auto r = importWith(second, key, ca);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasText(r.error(),
                      "signer: import refused: this CA key belongs to another org: one "
                      "v0 CA is imported into one org"));
  // The row names the org that spent the key, even though that org's import was refused because of
  // the claim.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', state, used_org) FROM signer_import_keys "
                              "WHERE ref = '{}'",
                              key.ref)),
            "used " + second);
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_keys WHERE org_id = '{}'", second)),
            "0");
}

// A claim being inserted by another transaction makes this one's insert
// fail once it commits; the key is spent all the same.
TEST_F(ImportTest, AClaimInsertedMeanwhileIsRefusedAsBeingClaimed) {
  std::string org = NewOrg();
  std::string rival = NewOrg();
  CA ca = makeCA(0x81);
  ImportKeyResp key = newKey(handleOf(org));
  // A connection of its own, because the transaction opened below must stay open while the import
  // runs in the other thread.
  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder) << Text(holder);
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx,
      fmt::format("BEGIN; INSERT INTO signer_ca_claims (public, org_id) VALUES ('\\x{}', '{}')",
                  HexEncode(ca.key.Public()), rival)));
  // Holds a failure until the thread assigns the real answer. It is read only after join, so no
  // lock is needed.
  Result<ImportCAResp> r = Fail("not run");
  std::thread t([&] { r = importWith(org, key, ca); });
  // Wait until the import's insert waits on the open claim.
  bool waiting = false;
  // Polls for up to 500 rounds of 10 ms, about five seconds. Committing before the import waits
  // would let it see a finished claim and give the other refusal, that the key belongs to another
  // org.
  for (int i = 0; i < 500 && !waiting; ++i) {
    // Only this database's sessions: other test processes share the cluster.
    waiting = Value(
                  "SELECT count(*) > 0 FROM pg_locks l JOIN pg_stat_activity a ON a.pid = "
                  "l.pid WHERE NOT l.granted AND a.datname = current_database()") == "true";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // process. The commit's status is likewise checked only after the join.
  EXPECT_TRUE(waiting);
  Status commit = (*holder)->ExecSimple(ctx, "COMMIT");
  t.join();
  ASSERT_TRUE(commit) << commit.error().text();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      HasText(r.error(), "signer: import refused: this CA key is being claimed by another import"));
  // Spending the key survives the failed insert of the claim, so a lost race costs a key just like
  // other late refusals.
  EXPECT_EQ(keyState(key.ref), "used");
}

TEST_F(ImportTest, TwoOrgsRacingForOneCAKeyHaveOneWinner) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string orgs[2] = {NewOrg(), NewOrg()};
    // Claims outlast a round, so each round needs a CA key of its own: 0x90, 0x91 and 0x92.
    CA ca = makeCA(static_cast<uint8_t>(0x90 + round));
    ImportKeyResp keys[2] = {newKey(handleOf(orgs[0])), newKey(handleOf(orgs[1]))};
    // Sealed before the threads start, so that each thread has little left to do but the import
    // and the two overlap more often.
    Bytes blobs[2] = {seal(keys[0], ca, ca.key.Private()), seal(keys[1], ca, ca.key.Private())};
    std::optional<Result<ImportCAResp>> out[2];
    // A small start gate: each thread adds one and spins until both have arrived. Each then writes
    // only its own element of out, which the main thread reads after both joins.
    std::atomic<int> ready{0};
    auto go = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      out[i] = ImportCA(svc, ctx,
                        {.org = ParsedOrg(orgs[i]),
                         .import_ref = keys[i].ref,
                         .sealed = blobs[i],
                         .ca_pem = ca.pem()});
    };
    std::thread a(go, 0), b(go, 1);
    a.join();
    b.join();
    int wins = 0;
    for (int i = 0; i < 2; ++i) {
      if (*out[i]) {
        ++wins;
        continue;
      }
      const std::string& text = out[i]->error().text();
      // Which refusal the loser gets depends on timing: the first if its insert ran into the
      // winner's open claim, the second if it found the claim already committed. Both are correct.
      EXPECT_TRUE(text ==
                      "signer: import refused: this CA key is being claimed by another import" ||
                  text ==
                      "signer: import refused: this CA key belongs to another org: one v0 CA is "
                      "imported into one org")
          << text;
    }
    EXPECT_EQ(wins, 1);
    // Winner and loser have both spent their keys, so the losing org needs a new one for any
    // further import.
    EXPECT_EQ(keyState(keys[0].ref), "used");
    EXPECT_EQ(keyState(keys[1].ref), "used");
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_keys WHERE class = 'ca' AND org_id "
                                "IN ('{}', '{}')",
                                orgs[0], orgs[1])),
              "1");
  }
}

// Plain TEST without the fixture, since caSeed works on the material and the certificate alone and
// needs neither service nor database.
TEST(CASeed, KeyMaterialForms) {
  SoftKey k = SoftKey::Ed25519(0xA1);
  cert::Certificate ca =
      cert::testing::SelfSigned({.name = "ca",
                                 .is_ca = true,
                                 .not_before = Seconds(Now()),
                                 .not_after = Seconds(Now() + std::chrono::hours(1))},
                                k);
  Bytes seed_pub = k.Private();
  seed_pub.insert(seed_pub.end(), k.Public().begin(), k.Public().end());
  std::string pem = *cert::MarshalSigningKeyPEM({.key = k.Private()});
  std::string pem64 = *cert::MarshalSigningKeyPEM({.key = seed_pub});
  SoftKey p = SoftKey::P256();
  std::string p256_pem =
      *cert::MarshalSigningKeyPEM({.curve = cert::Curve::kP256, .key = p.Private()});
  // Length and match are separate checks. 48 bytes fail by length, while 32 bytes of 7 have the
  // right length and fail because their public key isn't the certificate's.
  struct Case {
    std::string name;
    Bytes material;
    std::string want;  // empty: the seed is answered
  } cases[] = {
      {"raw seed", k.Private(), ""},
      {"seed and public key", seed_pub, ""},
      {"PEM", ToBytes(pem), ""},
      {"PEM of 64 bytes, white space around", ToBytes("\n  " + pem64 + "\n\n"), ""},
      {"48 bytes", Bytes(48, 1), "signer: import refused: the CA key is 48 bytes"},
      {"empty", {}, "signer: import refused: the CA key is 0 bytes"},
      {"another key", Bytes(32, 7), "signer: import refused: the key isn't this CA's key"},
      {"P-256 PEM", ToBytes(p256_pem), "signer: import refused: the CA key isn't Curve25519"},
      {"broken PEM", ToBytes("-----BEGIN DADAZE SIGNING KEY-----\nAA\n"),
       "signer: import refused: the CA key PEM: cert: malformed PEM…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = caSeed(c.material, ca);
    if (c.want.empty()) {
      ASSERT_TRUE(seed) << Text(seed);
      // Each accepted form comes down to the same bare seed, so the 64-byte forms lose the public
      // half that follows it.
      EXPECT_EQ(*seed, k.Private());
    } else {
      ASSERT_FALSE(seed);
      EXPECT_TRUE(HasText(seed.error(), c.want));
    }
  }
}

// --- the certificate import -----------------------------------------------------

TEST_F(ImportTest, ImportCertsRecordsEachCertificateOrSaysWhyNot) {
  std::string org = NewOrg();
  std::string other_org = NewOrg();
  CA ca = makeCA(0xB1);
  CA foreign = makeCA(0xB2);
  std::string ca_id = seedCA(org, ca);
  // The foreign CA is known to the database but under the other org, so its certificate is refused
  // because of the org and not because the issuer can't be found at all.
  seedCA(other_org, foreign);
  auto host = [] { return crypto::PrivateKey::Generate(crypto::KeyType::kX25519)->Public().Raw(); };
  Bytes h1 = host(), h2 = host(), h3 = host();
  std::string d1 = seedDevice(org, h1), d2 = seedDevice(org, h2), d3 = seedDevice(org, h3);
  cert::Certificate live = hostCert(ca, h1);
  cert::Certificate revoked = hostCert(ca, h2);
  // A signature that does not verify: the bytes of a real one, one bit off.
  Bytes forged_der = hostCert(ca, h3).Marshal();
  // The altered certificate must still parse, as the next line relies on it. Parsing doesn't check
  // the signature, so the change surfaces only when ImportCerts verifies against the issuer.
  forged_der.back() ^= 1;
  std::string forged = cert::Parse(forged_der)->MarshalPEM();

  // Nine certificates go in: two are recorded and seven refused, which leaves six entries in
  // refused because dev_twice appears twice and the map is keyed by device. A refused certificate
  // doesn't stop those after it.
  auto r = ImportCerts(
      svc, ctx,
      {.org = ParsedOrg(org),
       .certs = {{.device = d1, .pem = live.MarshalPEM(), .state = "live"},
                 {.device = d2, .pem = revoked.MarshalPEM(), .state = "revoked"},
                 {.device = "dev_gone", .pem = hostCert(ca, h3).MarshalPEM(), .state = "live"},
                 {.device = "dev_foreign",
                  .pem = hostCert(foreign, h3).MarshalPEM(),
                  .state = "live"},
                 {.device = "dev_ca", .pem = hostCert(ca, h3, true).MarshalPEM(), .state = "live"},
                 {.device = "dev_pem", .pem = "nope", .state = "live"},
                 {.device = d3, .pem = forged, .state = "live"},
                 // A later certificate of a device replaces the reason.
                 {.device = "dev_twice", .pem = "nope", .state = "live"},
                 {.device = "dev_twice", .pem = hostCert(ca, h3).MarshalPEM(), .state = "live"}},
       .request_id = "req-certs"});
  ASSERT_TRUE(r) << Text(r);
  // The fingerprints come back in the order of the request.
  EXPECT_EQ(r->imported, (std::vector<std::string>{live.Fingerprint(), revoked.Fingerprint()}));
  EXPECT_TRUE(r->existing.empty());
  std::map<std::string, std::string> want_refused{
      {"dev_gone", "unknown device"},
      {"dev_foreign", "issuer " + foreign.sha() + " isn't one of the org's CAs"},
      {"dev_ca", "a CA cert"},
      {"dev_pem", "pem: cert: malformed PEM"},
      {d3, "the signature doesn't verify against the issuer CA"},
      {"dev_twice", "unknown device"},
  };
  ASSERT_EQ(r->refused.size(), want_refused.size());
  for (const auto& [dev, why] : want_refused) {
    SCOPED_TRACE(dev);
    ASSERT_TRUE(r->refused.contains(dev));
    // Compared by prefix, because the reason for a malformed PEM goes on with the parser's own
    // detail.
    EXPECT_TRUE(r->refused.at(dev).starts_with(why)) << r->refused.at(dev);
  }
  // The PEM is put between double dollar signs, PostgreSQL's quoting that takes line breaks as
  // they are. The closing terms compare in the database and print t.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', org_id, ca_id, device_id, subject_kind, "
                              "host_pub = '\\x{}', networks::text, groups::text, issuance_path, "
                              "state, pem = $${}$$, not_after = '{}') FROM issued_certs WHERE fp = "
                              "'{}'",
                              HexEncode(h2), revoked.MarshalPEM(),
                              FormatRFC3339(revoked.NotAfter()), revoked.Fingerprint())),
            fmt::format("{} {} {} endpoint t {{fd00:77::5/48}} {{laptops}} imported-v0 revoked t t",
                        org, ca_id, d2));
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', subject, request_id, detail->>'imported', "
                              "detail->>'existing', detail->'refused'->>'dev_ca') FROM "
                              "signer_audit WHERE op = 'ImportCerts' AND org_id = '{}'",
                              org)),
            fmt::format("{} req-certs 2 0 a CA cert", org));

  // The host key and state checks come after the device is found; a
  // certificate recorded before is listed as existing.
  std::string d4 = seedDevice(org, h3);
  // d4 has the host key h3, so its certificate matches and only the state "staged" is wrong. The
  // last entry offers a certificate for h3 to d1, whose key is h1.
  auto second = ImportCerts(
      svc, ctx,
      {.org = ParsedOrg(org),
       .certs = {{.device = d1, .pem = live.MarshalPEM(), .state = "live"},
                 {.device = d4, .pem = hostCert(ca, h3).MarshalPEM(), .state = "staged"},
                 {.device = d1, .pem = hostCert(ca, h3).MarshalPEM(), .state = "live"}}});
  ASSERT_TRUE(second) << Text(second);
  EXPECT_TRUE(second->imported.empty());
  // d1 stands in both lists: its recorded certificate is existing and its second one refused. The
  // lists speak of certificates, so a device may be in more than one.
  EXPECT_EQ(second->existing, std::vector<std::string>{live.Fingerprint()});
  EXPECT_EQ(second->refused,
            (std::map<std::string, std::string>{{d4, "state must be live or revoked"},
                                                {d1, "the cert's host key isn't the device's"}}));
}

TEST_F(ImportTest, ImportCertsWithNoCertificatesAnswersThreeEmptyMembers) {
  std::string org = NewOrg();
  auto r = ImportCerts(svc, ctx, {.org = ParsedOrg(org)});
  ASSERT_TRUE(r) << Text(r);
  // Empty members are written as [] and {} and not as null or left out, so a client can go through
  // them without a check.
  EXPECT_EQ(json::Marshal(*r), R"({"imported":[],"existing":[],"refused":{}})");
  // A batch that records nothing is still audited.
  EXPECT_EQ(audits("ImportCerts", org), "1");
}

TEST_F(ImportTest, ImportCertsRecordsNothingOfABatchAfterADatabaseError) {
  std::string org = NewOrg();
  CA ca = makeCA(0xC1);
  seedCA(org, ca);
  Bytes h1 = crypto::PrivateKey::Generate(crypto::KeyType::kX25519)->Public().Raw();
  Bytes h2 = crypto::PrivateKey::Generate(crypto::KeyType::kX25519)->Public().Raw();
  std::string d1 = seedDevice(org, h1), d2 = seedDevice(org, h2);
  // Both certificates are valid for their devices. The fingerprint of the second picks the row at
  // which the trigger raises, after the first has been inserted.
  cert::Certificate first = hostCert(ca, h1), second = hostCert(ca, h2);
  // The database refuses the second row of the batch.
  Sql(fmt::format(
      "CREATE FUNCTION import_test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.fp = '{}' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER import_test_refuse BEFORE INSERT ON issued_certs FOR EACH ROW EXECUTE "
      "FUNCTION import_test_refuse()",
      second.Fingerprint()));
  auto r = ImportCerts(svc, ctx,
                       {.org = ParsedOrg(org),
                        .certs = {{.device = d1, .pem = first.MarshalPEM(), .state = "live"},
                                  {.device = d2, .pem = second.MarshalPEM(), .state = "live"}}});
  // Dropped before the first assertion, because a failed ASSERT leaves the test at once and the
  // trigger would stay in the database for later tests.
  Sql("DROP TRIGGER import_test_refuse ON issued_certs; DROP FUNCTION import_test_refuse()");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refused by the test"), std::string::npos) << r.error().text();
  // The first insert had gone through, so a count of 0 shows that the batch is one transaction. A
  // database error fails the whole call, unlike a refused certificate, which is only listed.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM issued_certs WHERE org_id = '{}'", org)), "0");
  EXPECT_EQ(audits("ImportCerts", org), "0");
}

// --- the table entries ------------------------------------------------------------

TEST_F(ImportTest, AddImportOpsReplacesTheEntriesOfItsNames) {
  // ImportCA starts as an empty entry, so finding a callable one afterwards proves that it was
  // replaced and not kept. Attest has no import counterpart and must remain.
  OpTable control{{"ImportCA", nullptr}, {"Attest", nullptr}};
  OpTable oper;
  AddImportOps(svc, control, oper);
  EXPECT_TRUE(control.at("ImportCA"));
  EXPECT_TRUE(control.at("ImportCerts"));
  // ImportCA replaced, Attest kept and ImportCerts added make three.
  EXPECT_EQ(control.size(), 3u);
  ASSERT_EQ(oper.size(), 1u);
  // Calls the entry as the table's users do, with JSON in and JSON out. The test makes no org with
  // this handle: an import key is asked for by handle alone.
  auto out = oper.at("CreateImportKey")(ctx, R"({"handle":"wire","request_id":"r"})");
  ASSERT_TRUE(out) << Text(out);
  auto v = json::Parse(*out);
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // The exact count catches an extra member, above all one that would let something of the private
  // half out in the answer.
  EXPECT_EQ(o.size(), 5u) << *out;
  for (std::string_view k : {"ref", "handle", "public", "kid", "created_at"})
    EXPECT_TRUE(o.contains(k)) << k;
}

}  // namespace korvel::signer::importtest
