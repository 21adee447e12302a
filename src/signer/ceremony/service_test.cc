// The ceremonies of the service on real parts: swtpm, PostgreSQL, a
// directory escrow store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/random.h"
#include "crypto/key.h"
#include "dadaze/cert/cert.h"
#include "protocol/keys.h"
#include "protocol/testing/signers.h"
#include "registry/delegation.h"
#include "signer/ceremony/files.h"
#include "signer/ceremony/import.h"
#include "signer/ceremony/offline.h"
#include "signer/ceremony/reescrow.h"
#include "signer/ceremony/restore.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {
namespace {

// Shortens a Result to text for assertion messages: "ok" for a value, otherwise the error's text,
// so a failed check says why the call was refused.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A key escrowed by the backend's escrow step, with no record of its own:
// what an old signer host left in the escrow store.
struct Escrowed {
  // An empty org stands for an instance key, such as the controller's; a test may also leave it
  // empty on a CA key to build a bundle that must be refused.
  std::string ref, cls, org;
  Bytes seed, pub;
  // The escrow object as read back from the store. bundleFor opens this text, so the tests run on
  // what the escrow step really wrote.
  std::string object;
  // Derived from pub on each call, so it can be compared with the kid a ceremony answers or puts
  // in its error text.
  std::string kid() const { return protocol::Kid("ed25519", pub); }
};

// A backend of another kind.
class OtherBackend : public KeyBackend {
 public:
  // Attestation succeeds, so Service::Start passes with this backend and a later refusal comes
  // from the ceremony's check of the backend kind, not from the custody floor.
  Result<BackendAttestation> Attest(const Context&) override {
    return BackendAttestation{.backend = "transit"};
  }
  // The key operations all fail with "not here". The tests expect other error texts, which shows
  // that the ceremonies stop before they reach any of these.
  Result<std::pair<KeyRef, Bytes>> Generate(const Context&, std::string_view,
                                            const std::optional<OrgID>&) override {
    return Fail("not here");
  }
  Result<Bytes> Public(const Context&, std::string_view) override { return Fail("not here"); }
  Result<Bytes> Sign(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("not here");
  }
};

// Gives each test a started service on the envelope backend, plus helpers that play the two
// outside roles: the old host that escrowed a key (escrowKey) and the holder of the recovery key
// (bundleFor). The usual order is request, escrowKey, any rows that pin the key, then bundleFor
// and the ceremony.
class CeremonyTest : public testing::EnvelopeFixture {
 protected:
  void SetUp() override {
    EnvelopeFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would go on with parts that were never made.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test starts from a database that lost its signer state.
    Sql("DELETE FROM signer_audit; DELETE FROM signer_keys; DELETE FROM instance");
    org = NewOrg();
    svc.DB = sharedStore();
    svc.Backend = env;
    svc.Sealer = env;
    svc.Cfg.ControllerID = "ctl_test";
    // Attests the backend. A service that skips this step is refused by the import, restore and
    // re-escrow ceremonies with "custody floor not met: not attested", which some tests provoke on
    // purpose.
    Status st = svc.Start(ctx);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Calls the backend's escrow step directly with a fresh random seed, so the store gains an
  // object while signer_keys gains no row. That is why rowsOf answers "0" for the ref until a
  // ceremony brings the key back. The seed is kept for tests that need a CA certificate made with
  // the same key.
  Escrowed escrowKey(std::string cls, std::string org_id) {
    Escrowed e{.ref = NewRef(cls), .cls = cls, .org = org_id, .seed = RandomBytes(32)};
    e.pub = crypto::PrivateKey::Ed25519(e.seed)->Public().Raw();
    auto name = env->escrow(ctx, e.ref, cls, OrgID::Parse(org_id), e.pub, e.seed);
    // EXPECT and not ASSERT, here and in the helpers below, because ASSERT returns without a value
    // and so compiles only in a void function.
    EXPECT_TRUE(name) << Text(name);
    auto data = escrow->Get(ctx, EscrowName(e.ref));
    EXPECT_TRUE(data) << Text(data);
    if (data) e.object = std::string(AsText(*data));
    return e;
  }
  // Does the offline half: opens the escrow object with the recovery private key and seals the
  // seed again to the transport key in req. The bundle therefore belongs to that one request. The
  // word struct is needed in the return type because a function of the same name hides the type.
  struct ImportBundle bundleFor(const Escrowed& e, const struct ImportRequest& req) {
    RecoveryKey rk{.Priv = recovery.priv};
    auto b = UnescrowTo(rk, AsBytes(e.object), req);
    EXPECT_TRUE(b) << Text(b);
    // The test is already marked failed here; the empty bundle only lets the caller run on.
    if (!b) return {};
    return *b;
  }
  // Makes a new import request, which replaces the signer's earlier import transport key. Call it
  // before bundleFor, since bundles made for an older request are refused afterwards.
  struct ImportRequest request() {
    auto req = ImportRequest(svc, ctx);
    EXPECT_TRUE(req) << Text(req);
    if (!req) return {};
    return *req;
  }
  // A CA row of the org naming ref, whose self-signed certificate is of the
  // key with this seed.
  void caRow(const std::string& org_id, const std::string& ref, const Bytes& seed,
             std::string state = "active") {
    // The certificate's key comes from the seed passed in, not from ref. Passing the escrowed seed
    // gives a row that pins the key; passing any other seed gives a row with the right ref and the
    // wrong certificate.
    auto key = crypto::PrivateKey::Ed25519(seed);
    ASSERT_TRUE(key);
    dadaze::cert::Details d{.name = "ca",
                            .is_ca = true,
                            .not_before = Time(std::chrono::seconds(1700000000)),
                            .not_after = Time(std::chrono::seconds(1900000000)),
                            .public_key = key->Public().Raw()};
    // The null issuer makes the certificate self-signed, so the callback signs with the same key
    // that the details name.
    auto cert = dadaze::cert::Sign(
        d, nullptr, [&](std::span<const uint8_t> tbs) { return key->SignEd25519(tbs); });
    ASSERT_TRUE(cert) << Text(cert);
    // fmt turns the doubled braces into single ones, so the networks column gets the PostgreSQL
    // array literal {fd00::/48}.
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('ca_{}', '{}', '{}', '{{fd00::/48}}', now(), now() + interval "
        "'1 year', '{}', '{}', '{}')",
        Serial(), org_id, cert->Fingerprint(), cert->MarshalPEM(), state, ref));
  }
  // Joins the audit rows of one operation in id order, separated by ";", so a single comparison
  // checks their number, order and content. A row without an org shows "-", as in "- <ref> dnsauth
  // a new dnsauth key (not escrowed)".
  std::string auditOf(std::string_view op) {
    return Value(fmt::format(
        "SELECT string_agg(coalesce(org_id, '-') || ' ' || key_ref || ' ' || purpose || ' ' || "
        "subject, ';' ORDER BY id) FROM signer_audit WHERE op = '{}'",
        op));
  }

  // GoogleTest builds a new fixture object for each test, so changes a test makes to Cfg or Alloc
  // don't reach the next one.
  Service svc;
  std::string org;
};

// One request serves several bundles: the anchor and the CA key both come in under the same
// transport key, and each can sign straight away. Only a later request makes older bundles
// unusable.
TEST_F(CeremonyTest, ImportBundlesOfOneRequest) {
  // The request needs no custody floor, only the envelope backend.
  Service unstarted;
  unstarted.Backend = env;
  unstarted.Cfg.ControllerID = "ctl_x";
  auto first = ImportRequest(unstarted, ctx);
  ASSERT_TRUE(first) << Text(first);
  // Compares the whole text, so a renamed, added or reordered field fails here and not first at
  // the offline tool that reads the request.
  EXPECT_EQ(json::Marshal(*first),
            R"({"v":1,"type":"korvel-import-request","controller_id":"ctl_x","transport_pub":")" +
                StdB64Encode(first->transport_pub) + "\"}");

  struct ImportRequest req = request();  // replaces the first one's transport key
  Escrowed anchor = escrowKey("anchor", org);
  Escrowed ca = escrowKey("ca", org);
  // The row has to exist before the CA bundle is imported, because the import compares the
  // bundle's key with the org's CA certificate. The anchor key needs no such row.
  caRow(org, ca.ref, ca.seed);
  for (const Escrowed* e : {&anchor, &ca}) {
    auto resp = ImportBundle(svc, ctx, bundleFor(*e, req));
    ASSERT_TRUE(resp) << e->cls << ": " << Text(resp);
    EXPECT_EQ(*resp, (KeyResp{.ref = e->ref, .kid = e->kid(), .pub = e->pub}));
    auto rec = records->GetKey(WithOrg(ctx, ParsedOrg(org)), e->ref);
    ASSERT_TRUE(rec) << Text(rec);
    // The new record points at the object the old host left in the store; the import takes over
    // its name.
    EXPECT_EQ(rec->EscrowRef, e->ref + ".escrow.json");
    // A signature that verifies under the escrowed public key proves that the right seed was
    // stored and that this host can unseal it.
    auto sig = env->Sign(WithOrg(ctx, ParsedOrg(org)), e->ref, AsBytes("m"));
    ASSERT_TRUE(sig) << Text(sig);
    EXPECT_TRUE(crypto::PublicKey::Ed25519(e->pub)->VerifyEd25519(AsBytes("m"), *sig));
  }
  EXPECT_EQ(auditOf("ImportKey"),
            fmt::format("{0} {1} anchor escrow restore (import bundle);{0} {2} ca escrow restore "
                        "(import bundle)",
                        org, anchor.ref, ca.ref));
  // The import transport key stays for further bundles.
  EXPECT_TRUE(std::filesystem::exists(kek->TransportPath("import")));

  // A bundle made for the first request.
  Escrowed late = escrowKey("anchor", org);
  // This bundle is sound except for its transport key, so the refusal can only come from that. The
  // error gives the codes of both keys so that an operator can tell which request the bundle was
  // made for.
  auto stale = ImportBundle(svc, ctx, bundleFor(late, *first));
  ASSERT_FALSE(stale);
  EXPECT_EQ(
      stale.error().text(),
      fmt::format("the bundle is for transport key {}, but this signer's import request is {}",
                  TransportCode(first->transport_pub), TransportCode(req.transport_pub)));
  EXPECT_EQ(rowsOf(late.ref), "0");
}

// Gives each import bundle one defect and checks both the error and that no row was stored for its
// ref. The last part checks that the custody floor and the backend kind are tested before the
// bundle's content.
TEST_F(CeremonyTest, ImportRefusals) {
  struct ImportRequest req = request();
  std::string other_org = NewOrg();
  Escrowed wrong_cert = escrowKey("ca", org);
  // The row names the right ref, but its certificate is made from a fresh random seed, so only the
  // comparison of the keys can catch it.
  caRow(org, wrong_cert.ref, RandomBytes(32));
  Escrowed no_row = escrowKey("ca", other_org);
  Escrowed no_org = escrowKey("ca", "");
  // SetUp cleared the key and instance rows and svc has no allocator state, so nothing is left
  // that could vouch for this controller key.
  Escrowed ctl = escrowKey("controller", "");

  struct ImportBundle damaged = bundleFor(escrowKey("anchor", org), req);
  // One flipped bit in the sealed part is enough to make the opening fail.
  damaged.sealed.back() ^= 1;
  struct ImportBundle relabelled = bundleFor(escrowKey("anchor", org), req);
  // The sealed bytes are untouched and only the label changes, yet the wanted error is the same as
  // for damaged bytes: the org is bound into the seal, so a bundle can't be moved to another org
  // by editing its label.
  relabelled.org = NamedOrg(other_org);
  struct ImportBundle swapped = bundleFor(escrowKey("anchor", org), req);
  // This bundle still opens. It is refused one step later, when the public key derived from the
  // seed is compared with the stated one.
  swapped.public_ = wrong_cert.pub;
  struct ImportBundle dns = bundleFor(escrowKey("anchor", org), req);
  // The ref keeps its anchor prefix while the class says dnsauth, so the two disagree and the
  // check of the ref against the class refuses it.
  dns.class_ = "dnsauth";
  struct Case {
    const char* name;
    struct ImportBundle b;
    std::string want;
  } cases[] = {
      {"CA cert of another key", bundleFor(wrong_cert, req),
       "the bundle's key for " + wrong_cert.ref + " isn't the key of the org's CA cert: refusing"},
      {"CA the database lacks", bundleFor(no_row, req),
       fmt::format("org {} has no CA with key ref {}: import the org's state first (korvel org "
                   "import)",
                   other_org, no_row.ref)},
      {"CA without org", bundleFor(no_org, req), "a CA key bundle names no org"},
      {"controller with nothing to pin it", bundleFor(ctl, req),
       fmt::format("the bundle's controller key (kid {}) has nothing to pin it to (no surviving "
                   "row, delegation or controller_kids): restore the database first",
                   ctl.kid())},
      {"damaged", damaged, "open the import bundle: …"},
      {"another org in the label", relabelled, "open the import bundle: …"},
      {"another public key", swapped, "the escrowed seed doesn't match its public key"},
      {"class not escrowed", dns,
       "escrow ref " + dns.ref + R"( is a anchor key, but the object says class "dnsauth")"},
  };
  for (const Case& c : cases) {
    auto r = ImportBundle(svc, ctx, c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(testing::HasText(r.error(), c.want)) << c.name;
    EXPECT_EQ(rowsOf(c.b.ref), "0") << c.name;
  }

  Service unstarted;
  unstarted.Backend = env;
  // The no_org bundle would be refused for its missing org too. Getting the floor error instead
  // shows that the floor is checked first; the same bundle shows it for the backend kind below.
  auto floor = ImportBundle(unstarted, ctx, bundleFor(no_org, req));
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().text(), "signer: custody floor not met: not attested");
  Service other;
  other.DB = sharedStore();
  // This service does start, so it meets the floor and what remains to refuse it is the kind of
  // its backend. Each ceremony names itself in that error.
  other.Backend = std::make_shared<OtherBackend>();
  ASSERT_TRUE(other.Start(ctx));
  auto not_env = ImportBundle(other, ctx, bundleFor(no_org, req));
  ASSERT_FALSE(not_env);
  EXPECT_EQ(not_env.error().text(), "signer: import is for the envelope backend");
  auto not_env_req = ImportRequest(other, ctx);
  ASSERT_FALSE(not_env_req);
  EXPECT_EQ(not_env_req.error().text(), "signer: import is for the envelope backend");
  auto not_env_restore = RestoreRequest(other, ctx);
  ASSERT_FALSE(not_env_restore);
  EXPECT_EQ(not_env_restore.error().text(), "signer: restore is for the envelope backend");
  std::vector<ReescrowResult> results;
  Status not_env_reescrow = Reescrow(other, ctx, {}, &results);
  ASSERT_FALSE(not_env_reescrow);
  EXPECT_EQ(not_env_reescrow.error().text(), "signer: re-escrow is for the envelope backend");
}

// Calls pinInstance directly, so the pinning rules are tested without storing a key. The test goes
// through the possible pins one at a time, removing the previous one first: key rows, then
// controller_kids, then a delegation signed by the registry root.
TEST_F(CeremonyTest, InstancePins) {
  struct ImportRequest req = request();
  Escrowed ctl = escrowKey("controller", "");
  struct ImportBundle b = bundleFor(ctl, req);

  // The newest controller row is another key.
  KeyRecord older{.Ref = ctl.ref,
                  .Class = "controller",
                  .Backend = "envelope",
                  .Public = ctl.pub,
                  .Sealed = Bytes(60, 1),
                  .EscrowRef = "x"};
  // The older row holds exactly the bundle's key, and the bundle is still refused: only the newest
  // controller row counts, so a replaced controller key can't come back. The sealed bytes are
  // filler, since pinning compares the rows and unseals nothing here.
  KeyRecord newer{.Ref = NewRef("controller"),
                  .Class = "controller",
                  .Backend = "envelope",
                  .Public = RandomBytes(32),
                  .Sealed = Bytes(60, 1),
                  .EscrowRef = "y"};
  // The older row goes in first, and its ref was made first too, so both orders agree on which one
  // is newest.
  ASSERT_TRUE(records->PutKey(ctx, older));
  ASSERT_TRUE(records->PutKey(ctx, newer));
  Status st = pinInstance(svc, ctx, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("the bundle's controller key ({}, kid {}) isn't this instance's controller "
                        "key {}: refusing",
                        ctl.ref, ctl.kid(), newer.Ref));
  // With the rows gone, controller_kids is the only pin left for the next two checks.
  Sql("DELETE FROM signer_keys");

  // Pinned by the controller key ids alone, and refused by them.
  Sql(
      fmt::format("INSERT INTO instance (controller_id, controller_kids) VALUES ('ctl_test', "
                  "'{{{}}}')",
                  protocol::Kid("ed25519", RandomBytes(32))));
  st = pinInstance(svc, ctx, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("the bundle's controller key (kid {}) isn't in this instance's "
                        "controller_kids: refusing",
                        ctl.kid()));
  // Replacing the listed key id with the bundle's own turns the refusal into a pass. The format
  // '{{{}}}' gives a PostgreSQL array with that one kid in it.
  Sql(fmt::format("UPDATE instance SET controller_kids = '{{{}}}'", ctl.kid()));
  EXPECT_TRUE(pinInstance(svc, ctx, b));

  // An allocator key only a delegation could pin.
  Escrowed alloc = escrowKey("registry-allocator", "");
  struct ImportBundle ab = bundleFor(alloc, req);
  // Fixed seeds give two distinct roots that are the same on every run. Only the first is
  // configured as the service's root below.
  auto root = protocol::testing::SeededEd25519(41);
  auto other_root = protocol::testing::SeededEd25519(42);
  // Seals a delegation that names pub both by its key id and as the base64url key, signed by
  // whichever root is passed in.
  auto delegate = [&](const protocol::Signer& by, const Bytes& pub) {
    auto d = registry::SealDelegation(by, 1, protocol::Kid("ed25519", pub), B64UrlEncode(pub), 0,
                                      "2030-01-01T00:00:00Z");
    EXPECT_TRUE(d) << Text(d);
    return d ? ToBytes(*d) : Bytes{};
  };
  const std::string not_named = fmt::format(
      "the bundle's allocator key (kid {}) isn't the one the root-signed delegation names: "
      "refusing",
      alloc.kid());
  // A delegation pins the key only if it verifies under the configured root and also names the
  // bundle's key. The second case fails the naming and the third the root. The last case shows
  // that an entry that can't be read is passed over and doesn't end the search.
  struct DelegationCase {
    const char* name;
    std::vector<Bytes> delegations;
    std::string want;  // empty: pinned
  } dcases[] = {
      {"not a delegation", {Bytes{1, 2, 3}}, not_named},
      {"another key's delegation", {delegate(*root, RandomBytes(32))}, not_named},
      {"the key's delegation by another root", {delegate(*other_root, alloc.pub)}, not_named},
      {"the key's delegation after a failing one",
       {Bytes{1, 2, 3}, delegate(*root, alloc.pub)},
       ""},
  };
  for (const auto& c : dcases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole allocator state, so no delegation from an earlier case can pin the key.
    svc.Alloc = AllocatorState{.Root = root->Public(), .Delegations = c.delegations};
    st = pinInstance(svc, ctx, ab);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << Text(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
  // Without allocator state the wanted error changes from "isn't the one the delegation names" to
  // "has nothing to pin it to", which tells the operator to restore the database.
  svc.Alloc.reset();
  st = pinInstance(svc, ctx, ab);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("the bundle's registry-allocator key (kid {}) has nothing to pin it to (no "
                        "surviving row, delegation or controller_kids): restore the database "
                        "first",
                        alloc.kid()));

  // The instance row now lists this controller's kid, so b on its own would be pinned. The refusal
  // comes from the org label alone.
  struct ImportBundle with_org = b;
  with_org.org = NamedOrg(org);
  st = pinInstance(svc, ctx, with_org);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "a controller key bundle names an org");
}

// A restore takes all of its bundles or none. The cases fail at different stages, in the shape of
// the set, the parsing or the pinning, and one row count after the loop covers them all.
TEST_F(CeremonyTest, RestoreRefusesBeforeStoringAnything) {
  auto req = RestoreRequest(svc, ctx);
  ASSERT_TRUE(req) << Text(req);
  Escrowed ctl = escrowKey("controller", "");
  Escrowed ctl2 = escrowKey("controller", "");
  // This anchor bundle is good. Placed before a bad controller bundle, it would leave a row behind
  // if the keys were stored as they were opened.
  Escrowed anchor = escrowKey("anchor", org);
  Escrowed ctl_org = escrowKey("controller", org);
  Escrowed ca_no_org = escrowKey("ca", "");
  Escrowed alloc = escrowKey("registry-allocator", "");
  // RestoreInstanceKeys takes the JSON text of the bundles, not the parsed structs, so its parsing
  // is tested as well.
  auto text = [&](const Escrowed& e) { return json::Marshal(bundleFor(e, *req)); };
  std::string msg_tail =
      ": a restore takes this instance's controller and allocator keys and the orgs' CA and "
      "anchor keys";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string want;
  } cases[] = {
      {"no bundles",
       {},
       "restore: no controller bundle (a restore brings back every instance key it escrowed, "
       "never a new one)"},
      {"org keys only",
       {text(anchor)},
       "restore: no controller bundle (a restore brings back every instance key it escrowed, "
       "never a new one)"},
      {"controller with an org",
       {text(ctl_org)},
       fmt::format(R"(restore bundle 1 is a "controller" key (org "{}"))", org) + msg_tail},
      {"CA without an org",
       {text(ctl), text(ca_no_org)},
       R"(restore bundle 2 is a "ca" key (org ""))" + msg_tail},
      {"allocator on a signer that isn't the allocator",
       {text(alloc), text(ctl)},
       R"(restore bundle 1 is a "registry-allocator" key (org ""))" + msg_tail},
      {"two controllers", {text(ctl), text(ctl2)}, "restore bundle 2: a second controller bundle"},
      {"not a bundle",
       {text(ctl), json::Marshal(*req)},
       R"(restore bundle 2: not a korvel-import-bundle (v1) file: type "korvel-import-request" v1)"},
      {"unpinned controller after a good org key",
       {text(anchor), text(ctl)},
       fmt::format("restore the controller key: the bundle's controller key (kid {}) has nothing "
                   "to pin it to (no surviving row, delegation or controller_kids): restore the "
                   "database first",
                   ctl.kid())},
  };
  // Bundle numbers in the errors are positions counted from 1. In the allocator case the offending
  // bundle comes first, so it is reported as bundle 1 although a controller bundle follows.
  for (const Case& c : cases) {
    auto r = RestoreInstanceKeys(svc, ctx, c.texts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // The database started without keys, so zero rows here means that none of the refused restores
  // stored anything.
  EXPECT_EQ(Value("SELECT count(*) FROM signer_keys"), "0");

  // On the allocator a second instance class becomes mandatory. The controller still has nothing
  // to pin it, yet the error is about the missing bundle, so the set is checked for completeness
  // before the keys are pinned.
  svc.Cfg.Allocator = true;
  auto missing = RestoreInstanceKeys(svc, ctx, {text(ctl)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "restore: no registry-allocator bundle (a restore brings back every instance key it "
            "escrowed, never a new one)");
}

// Follows a whole restore: a repeated request, the bundles, the stored keys and audit rows, and
// the end of the pending state. Then it restores again over the keys that are already there.
TEST_F(CeremonyTest, RestoreBringsBackTheKeysAndEndsThePending) {
  auto first = RestoreRequest(svc, ctx);
  ASSERT_TRUE(first) << Text(first);
  // Unlike an import request, a repeated restore request keeps its transport key while the restore
  // is pending, so bundles already being prepared offline stay usable.
  auto again = RestoreRequest(svc, ctx);
  ASSERT_TRUE(again) << Text(again);
  EXPECT_EQ(TransportCode(again->transport_pub), TransportCode(first->transport_pub));
  EXPECT_EQ(again->controller_id, "ctl_test");

  Escrowed ctl = escrowKey("controller", "");
  Escrowed anchor = escrowKey("anchor", org);
  Escrowed ca = escrowKey("ca", org);
  // The two pins have to be in place before the restore: this row for the CA key, and the instance
  // row below for the controller.
  caRow(org, ca.ref, ca.seed);
  Sql(
      fmt::format("INSERT INTO instance (controller_id, controller_kids) VALUES ('ctl_test', "
                  "'{{{}}}')",
                  ctl.kid()));
  svc.Cfg.DNSAuth = true;
  std::vector<std::string> texts;
  // The controller bundle is in the middle on purpose. The restore doesn't need it first, and the
  // ImportKey audit rows checked below come in this same order.
  for (const Escrowed* e : {&anchor, &ctl, &ca})
    texts.push_back(json::Marshal(bundleFor(*e, *first)));
  auto restored = RestoreInstanceKeys(svc, ctx, texts);
  ASSERT_TRUE(restored) << Text(restored);
  std::map<std::string, KeyResp> want{
      {"controller", {.ref = ctl.ref, .kid = ctl.kid(), .pub = ctl.pub}},
      {"anchor:" + org + ":" + anchor.ref,
       {.ref = anchor.ref, .kid = anchor.kid(), .pub = anchor.pub}},
      {"ca:" + org + ":" + ca.ref, {.ref = ca.ref, .kid = ca.kid(), .pub = ca.pub}},
  };
  EXPECT_EQ(*restored, want);
  for (const Escrowed* e : {&anchor, &ctl, &ca}) EXPECT_EQ(rowsOf(e->ref), "1") << e->cls;
  // The controller is an instance key, so it signs under the plain context without an org.
  auto sig = env->Sign(ctx, ctl.ref, AsBytes("m"));
  ASSERT_TRUE(sig) << Text(sig);

  // A new dnsauth key, audited, not in the map.
  std::string dns_ref = Value("SELECT ref FROM signer_keys WHERE class = 'dnsauth'");
  // A newly made dnsauth key has no escrowed ref to take over, so its ref is read from the
  // database and checked by its class prefix.
  EXPECT_EQ(RefClass(dns_ref), "dnsauth");
  EXPECT_EQ(auditOf("RestoreInstanceKeys"),
            "- " + dns_ref + " dnsauth a new dnsauth key (not escrowed)");
  EXPECT_EQ(auditOf("ImportKey"),
            fmt::format("{0} {1} anchor escrow restore (import bundle);- {2} controller escrow "
                        "restore (import bundle);{0} {3} ca escrow restore (import bundle)",
                        org, anchor.ref, ctl.ref, ca.ref));

  // Restored: the transport key is gone, and a new request starts afresh.
  EXPECT_FALSE(std::filesystem::exists(kek->TransportPath("import")));
  // The transport key was removed by the success above, so this request has to make a new one.
  auto fresh = RestoreRequest(svc, ctx);
  ASSERT_TRUE(fresh) << Text(fresh);
  EXPECT_NE(TransportCode(fresh->transport_pub), TransportCode(first->transport_pub));

  // The same bundles again are refused by the new transport key; bundles
  // for it re-seal the stored keys in place.
  auto stale = RestoreInstanceKeys(svc, ctx, texts);
  ASSERT_FALSE(stale);
  // The anchor is first in texts, so its bundle is the one named in the error.
  EXPECT_TRUE(
      stale.error().text().starts_with("restore the anchor key: the bundle is for transport key "))
      << stale.error().text();
  std::vector<std::string> renewed;
  // No CA bundle this time: a restore needs the controller, while org keys are optional.
  for (const Escrowed* e : {&ctl, &anchor}) renewed.push_back(json::Marshal(bundleFor(*e, *fresh)));
  // With DNSAuth off, the second run deals only with the two bundled keys.
  svc.Cfg.DNSAuth = false;
  auto twice = RestoreInstanceKeys(svc, ctx, renewed);
  ASSERT_TRUE(twice) << Text(twice);
  // Still one row: restoring a key that is already stored updates its record and adds no second
  // one.
  EXPECT_EQ(rowsOf(ctl.ref), "1");
}

// Moves the escrow to a new recovery key. The test checks the order of the results, that a bad org
// list stops the run before any write, that a rerun repairs the records without writing objects
// again, and that a failure part-way keeps the results gained so far.
TEST_F(CeremonyTest, ReescrowToTheNewRecoveryKey) {
  std::string a = org, b = NewOrg(), empty = NewOrg();
  auto ctl = env->Generate(ctx, "controller", std::nullopt);
  auto alloc = env->Generate(ctx, "registry-allocator", std::nullopt);
  auto dns = env->Generate(ctx, "dnsauth", std::nullopt);
  // An org's keys are made under that org's context; the instance keys above use the plain one.
  auto a_ca = env->Generate(WithOrg(ctx, ParsedOrg(a)), "ca", ParsedOrg(a));
  auto a_anchor = env->Generate(WithOrg(ctx, ParsedOrg(a)), "anchor", ParsedOrg(a));
  auto b_ca = env->Generate(WithOrg(ctx, ParsedOrg(b)), "ca", ParsedOrg(b));
  ASSERT_TRUE(ctl && alloc && dns && a_ca && a_anchor && b_ca);
  // Neither what this puts in place nor the dnsauth key above appears in the wanted results, so
  // both are expected to be left out of the re-escrow.
  putTransitKey();

  testing::TestRecovery next = testing::TestRecovery::Make();
  auto rewrapped = kek->Rewrap(next.pub);
  ASSERT_TRUE(rewrapped) << Text(rewrapped);
  // Rewrap deals with the KEK itself. The backend also needs the new public key, because the names
  // of the new escrow objects are derived from it, as ReescrowName in want shows.
  env->RecoveryPub = next.pub;
  auto objects = [&] { return escrow->List(ctx).value_or(std::vector<std::string>{}).size(); };
  size_t before = objects();

  std::vector<ReescrowResult> results;
  // The org without keys stands between two good ones. No object is written for b either, so the
  // whole list is checked before the first key is handled.
  Status st = Reescrow(svc, ctx, {b, empty, a}, &results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "org " + empty + ": no keys on this signer");
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(objects(), before);
  // A name not of the org id form: the store's refusal, before any key.
  st = Reescrow(svc, ctx, {b, "Org_x", a}, &results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "store: an org id is required");
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(objects(), before);

  ASSERT_TRUE(Reescrow(svc, ctx, {b, a}, &results));
  auto want = [&](ReescrowState state) {
    auto r = [&](const std::pair<KeyRef, Bytes>& k, std::string cls, std::string o) {
      return ReescrowResult{.ref = k.first,
                            .class_ = cls,
                            .org = OrgID::Parse(o),
                            .object = ReescrowName(k.first, next.pub),
                            .state = state};
    };
    // The expected order is the instance keys first, then the orgs in the order of the argument, b
    // before a.
    return std::vector<ReescrowResult>{r(*ctl, "controller", ""),
                                       r(*alloc, "registry-allocator", ""), r(*b_ca, "ca", b),
                                       r(*a_ca, "ca", a), r(*a_anchor, "anchor", a)};
  };
  EXPECT_EQ(results, want(ReescrowState::kWritten));
  // Five objects are added and none replaced: the old ones stay under their own names beside the
  // new ones.
  EXPECT_EQ(objects(), before + 5);
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE op = 'Reescrow'"), "5");
  EXPECT_EQ(records->GetKey(WithOrg(ctx, ParsedOrg(b)), b_ca->first)->EscrowRef,
            ReescrowName(b_ca->first, next.pub));

  // Again: every key present, and each record still pointed there.
  ASSERT_TRUE(records->SetEscrowRef(ctx, ParsedOrg(a), a_ca->first, EscrowName(a_ca->first)));
  ASSERT_TRUE(Reescrow(svc, ctx, {b, a}, &results));
  EXPECT_EQ(results, want(ReescrowState::kPresent));
  EXPECT_EQ(records->GetKey(WithOrg(ctx, ParsedOrg(a)), a_ca->first)->EscrowRef,
            ReescrowName(a_ca->first, next.pub));
  // Still five: a key whose object is already present gets no second audit row, even when its
  // record had to be pointed there again.
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE op = 'Reescrow'"), "5");

  // A key that fails: the results before it come back with the error.
  Sql(fmt::format("UPDATE signer_keys SET sealed = '' WHERE ref = '{}'", b_ca->first));
  st = Reescrow(svc, ctx, {b, a}, &results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "re-escrow " + b_ca->first + ": unseal key: sealed blob too short");
  EXPECT_EQ(results.size(), 2u);

  Service unstarted;
  unstarted.Backend = env;
  st = Reescrow(unstarted, ctx, {}, &results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signer: custody floor not met: not attested");
}

}  // namespace
}  // namespace korvel::signer
