/*
 * Exercises the registry statement flow against a real signer, the suite's database and a registry
 * served on loopback. A request such as RegisterOrg or ZoneDS files an approval that carries a
 * chain of unsigned envelopes, Approve records a passkey assertion on it, and FinishStatements has
 * the chain signed and submitted. The steps share state through the database rows and the held
 * registry copy, so the tests read both between calls. MakeOrg has to run before any request, as
 * it supplies the keys and rows that requests look up.
 */
#include "core/registry/statements.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/org/test_org_signer.h"
#include "core/registry/registry.h"
#include "core/registry/test_fixture.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "signer/custody/errors.h"
#include "signer/issue/records.h"
#include "signer/rpc/client.h"
#include "signer/testing/harness.h"
#include "signer/trust/bind_owner.h"

namespace korvel::core {
namespace {

using auth::testing::SoftAuthenticator;

// A DNS publisher whose zone DS is the test's answer.
struct DSPublisher final : NoDNSPublisher {
  // Has to be set before ZoneDS runs, since calling an empty std::function throws.
  std::function<Result<std::vector<std::string>>(std::string_view org, std::string_view zone)> ds;
  Result<std::vector<std::string>> ZoneDS(const Context&, const OrgID& org,
                                          std::string_view zone) const override {
    return ds(org, zone);
  }
};

// nextStatement takes oseq and prev by reference and leaves them at the statement it just built,
// so two calls in a row form a chain with no other bookkeeping.
TEST(NextStatement, ChainsFromTheRunningPair) {
  Time ts = ParseRFC3339("2026-12-15T10:11:12.345Z").value();
  // A leftover value that must not show. An empty prev starts a new chain, so the first statement
  // gets oseq 0 and a null oprev, not 42, and the second gets 1.
  int64_t oseq = 41;
  std::string prev;
  Bytes first = nextStatement(ParsedOrg("org_a"), "zone", R"({"zone":"a"})", oseq, prev, ts);
  Bytes second =
      nextStatement(ParsedOrg("org_a"), "ca-retire", R"({"ca_sha":"x"})", oseq, prev, ts);
  auto p1 = registry::ParseStatement(first).value();
  auto p2 = registry::ParseStatement(second).value();
  EXPECT_EQ(p1.St.oseq, 0);
  EXPECT_FALSE(p1.St.oprev);
  EXPECT_EQ(p2.St.oseq, 1);
  EXPECT_EQ(p2.St.oprev, p1.Hash);
  EXPECT_EQ(prev, p2.Hash);
  EXPECT_EQ(oseq, 1);
  // No signatures at this stage: FinishStatements has them made after the Owner approves.
  EXPECT_FALSE(p1.Env.sigs);
  // The exact text is pinned, key order included, because hashes are taken over the body's bytes.
  // The timestamp loses its fraction: 10:11:12.345Z is written as 10:11:12Z.
  EXPECT_EQ(AsText(p1.Body), R"({"pv":1,"type":"zone","org":"org_a","oseq":0,"oprev":null,)"
                             R"("ts":"2026-12-15T10:11:12Z","payload":{"zone":"a"}})");
}

// The real signer on the suite's database, one per suite, for the test
// passkeys' relying party.
class Statements : public testing::RegistryFixture {
 protected:
  // The base SetUp goes first, as it opens core.DB and fills core.Registry. A fatal failure or
  // skip inside it returns from that function alone, so it is checked here before the signer
  // starts.
  void SetUp() override {
    RegistryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    core.URLs = {"https://ctl.example.test"};
    // A fresh DNSConfig has no Publisher. The "no publisher" refusal relies on that, and tests
    // that need a DS install their own.
    core.DNS = std::make_shared<DNSConfig>();
    core.DNS->Suffix = "orgs.example.test";
  }

  // Move-only because of the owner's unique_ptr. ca keeps its default value when MakeOrg returns
  // before creating a CA.
  struct Org {
    std::string id;
    std::string handle;
    std::unique_ptr<SoftAuthenticator> owner = std::make_unique<SoftAuthenticator>();
    signer::CreateCAResp ca;
  };
  // An org with an anchor, an active CA, a current trust document and a
  // first Owner; any of the first two left out on request.
  Org MakeOrg(bool anchor = true, bool ca = true) {
    // Failures are reported with EXPECT, since gtest's ASSERT macros can't be used in a function
    // that returns a value. Leaving out the anchor leaves out the Owner and the CA too, whatever
    // ca says.
    Org o;
    o.id = NewOrg();
    o.handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", o.id));
    // Epoch 3 and this envelope come back in the controller statement, where the registration test
    // compares them with 3 and the hash of "{}". Change them together.
    Sql(
        fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) "
                    "VALUES ('{}', 3, '\\x7b7d', 'ctl_test', 'current')",
                    o.id));
    if (!anchor) return o;
    signer::KeyResp key;
    Status st = core.Signer->Call(ctx, "CreateAnchor",
                                  signer::CreateAnchorReq{.org = ParsedOrg(o.id)}, &key);
    EXPECT_TRUE(st) << st.error().text();
    // The signer is told the public key of o.owner here. That binding is what lets it accept this
    // passkey's assertions later and refuse those of another authenticator.
    std::string user = NewUser(o.id);
    signer::BindOwnerResp bound;
    st = core.Signer->Call(
        ctx, "BindOwner",
        signer::BindOwnerReq{.org = ParsedOrg(o.id),
                             .body = signer::OwnerBody({.org = o.id,
                                                        .user = user,
                                                        .credential_id = o.owner->credential_id(),
                                                        .public_key = o.owner->CoseKey(),
                                                        .admin_kid = "kadmin"})},
        &bound);
    EXPECT_TRUE(st) << st.error().text();
    if (!ca) return o;
    st = core.Signer->Call(ctx, "CreateCA", signer::CreateCAReq{.org = ParsedOrg(o.id)}, &o.ca);
    EXPECT_TRUE(st) << st.error().text();
    // Joins the networks with commas for a Postgres array literal. In the format string below,
    // '{{{2}}}' is an escaped brace, argument 2 and an escaped brace, so networks a and b end up
    // as '{a,b}'.
    std::string nets;
    for (const IPPrefix& p : o.ca.networks) nets += (nets.empty() ? "" : ",") + p.String();
    // The row repeats what the signer answered (hash, validity, PEM, key reference), so the
    // database and the signer speak of the same CA. Dollar quoting lets the PEM through with its
    // line breaks.
    Sql(fmt::format(
        "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
        "signer_key_ref) VALUES ('ca_{0}', '{0}', '{1}', '{{{2}}}', '{3}', '{4}', $p${5}$p$, "
        "'active', '{6}')",
        o.id, o.ca.ca_sha, nets, FormatRFC3339Nano(o.ca.not_before),
        FormatRFC3339Nano(o.ca.not_after), o.ca.pem, o.ca.key_ref));
    return o;
  }
  // The Owner's passkey approves the request, as the approve verb records it.
  void Approve(const OwnerApprovalReq& req, SoftAuthenticator& key) {
    // The challenge is computed from this request's approval, so the assertion has to be made anew
    // for each request.
    std::string assertion = key.Assert(auth::ApprovalChallenge(req.approval));
    // Writes the decision straight into the row without checking whose key made it. That lets a
    // test record a stranger's assertion and see the refusal come from the signer. The dollar
    // quotes spare the assertion's JSON any escaping.
    Sql(
        fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), decision = "
                    "convert_to($a${}$a$, 'UTF8') "
                    "WHERE id = '{}'",
                    assertion, req.approval.id));
  }
  // Reads the envelopes back from the approval row, not from the reply, so the tests check what
  // FinishStatements will work from. The order is the filing order.
  std::vector<registry::Parsed> Filed(const OwnerApprovalReq& req) {
    std::string detail = Value(
        fmt::format("SELECT subject->'detail' FROM approvals WHERE id = '{}'", req.approval.id));
    pendingStatements ps;
    EXPECT_TRUE(json::Unmarshal(detail, &ps));
    std::vector<registry::Parsed> out;
    for (const Bytes& e : ps.envelopes) out.push_back(registry::ParseStatement(e).value());
    return out;
  }
  // The orgs table is keyed by id and the others used here by org_id. With "orgs" the query ends
  // in WHERE id = '...', with "zones" in WHERE org_id = '...'. expr and table are pasted in as
  // SQL, so expr may be a call such as length(...).
  std::string OrgValue(const std::string& org, const std::string& expr, const std::string& table) {
    return Value(fmt::format("SELECT {} FROM {} WHERE {} = '{}'", expr, table,
                             table == "orgs" ? "id" : "org_id", org));
  }
  // The hint a request returns for its caller: approve first, then repeat the verb with the same
  // approval id. The text is compared in full.
  std::string Next(const std::string& org, const std::string& id, const std::string& verb) {
    return "korvel approval approve --org " + org + " --id " + id +
           " --assertion <passkey>; then korvel org " + verb + " --org " + org + " --approval " +
           id;
  }

  // The suite's installation checks passkeys for the test authenticators'
  // relying party.
  testing::SignerPart live_signer{*this, core, testing::SignerPart::Installation::kSuite,
                                  [](signer::testing::SignerHarness& h) {
                                    h.config.rp.id = std::string(auth::testing::kTestRpId);
                                  }};
};

// One org goes through its whole life here, and each part builds on the chain the part before it
// left. Registration files oseq 0 to 4, so whatever follows starts at 5.
TEST_F(Statements, RegisterApproveSubmitThenZoneDS) {
  // Without a NAT region, registration files five statements.
  reg.Genesis(false);
  Org o = MakeOrg();
  auto req = RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->next, Next(o.id, req->approval.id, "register"));
  EXPECT_EQ(OrgValue(o.id, "registry_state", "orgs"), "pending");
  EXPECT_EQ(OrgValue(o.id, "delegation_state", "zones"), "pending");

  auto filed = Filed(*req);
  // Fatal on a mismatch, because the checks below index filed and types up to 4.
  ASSERT_EQ(filed.size(), 5u);
  const char* types[] = {"org", "allocation", "ca", "controller", "zone"};
  for (size_t i = 0; i < filed.size(); ++i) {
    EXPECT_EQ(filed[i].St.type, types[i]);
    EXPECT_EQ(filed[i].St.oseq, static_cast<int64_t>(i));
    // Only the first statement has no oprev; each later one names the hash of the statement before
    // it.
    EXPECT_EQ(filed[i].St.oprev, i ? std::optional(filed[i - 1].Hash) : std::nullopt);
    // The approval's hashes stand in the same order as the envelopes, one for each body.
    EXPECT_EQ(req->approval.hashes[i], protocol::BodyHash(filed[i].Body));
  }
  registry::ZonePayload zone;
  ASSERT_TRUE(json::Unmarshal(filed[4].St.payload.text, &zone));
  // The DS is empty at registration. ZoneDS files a second zone statement once the publisher has
  // one.
  EXPECT_EQ(zone, (registry::ZonePayload{o.handle + ".orgs.example.test",
                                         {"ns1.orgs.example.test", "ns2.orgs.example.test"},
                                         ""}));
  registry::ControllerPayload ctl;
  ASSERT_TRUE(json::Unmarshal(filed[3].St.payload.text, &ctl));
  // Epoch 3 and the envelope "{}" are those of the trust_docs row that MakeOrg inserted.
  EXPECT_EQ(ctl, (registry::ControllerPayload{core.URLs, 3, protocol::EnvelopeHash("{}")}));

  // Not approved yet.
  auto early = FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1");
  // Finishing too early is harmless to the request: the same approval id is approved and finished
  // below.
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), kErrPendingApproval));
  EXPECT_EQ(early.error().text(),
            "pending approval: approval " + req->approval.id + " has no Owner assertion yet");

  Approve(*req, *o.owner);
  // Starts at -1 so that a count of 0 written by FinishStatements can be told from no write at
  // all.
  int64_t submitted = -1;
  auto done =
      FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1", &submitted);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, 5);
  EXPECT_EQ(submitted, 5);
  EXPECT_EQ(OrgValue(o.id, "registry_state", "orgs"), "registered");
  EXPECT_EQ(OrgValue(o.id, "delegation_state", "zones"), "registered");
  EXPECT_EQ(Value("SELECT state FROM approvals WHERE id = '" + req->approval.id + "'"), "used");
  EXPECT_EQ(Value("SELECT detail::text FROM audit WHERE verb = 'registry.submit' AND subject = '" +
                  req->approval.id + "'"),
            R"({"statements": 5})");
  auto state = RegistryState(core, ctx).value();
  // Points into state, which must stay in scope until last_hash is read further down.
  const registry::OrgState* held = state->Org(o.id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->broken, "");
  EXPECT_EQ(held->handle, o.handle);
  EXPECT_TRUE(held->cas.contains(o.ca.ca_sha));
  // Five statements numbered from 0 put the head at 4.
  EXPECT_EQ(held->oseq, 4);

  auto again = RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrConflict));
  EXPECT_EQ(again.error().text(), "conflict: the org is already registered");

  // The CA flows chain from the head.
  auto ca = caStatement(core, ctx, ParsedOrg(o.id), o.ca);
  // Two layers are checked: the Result for an error, then the optional inside it for "no statement
  // to file".
  ASSERT_TRUE(ca && *ca) << (ca ? "none" : ca.error().text());
  auto pca = registry::ParseStatement(**ca).value();
  EXPECT_EQ(pca.St.type, "ca");
  EXPECT_EQ(pca.St.oseq, 5);
  EXPECT_EQ(pca.St.oprev, held->last_hash);
  // caStatement and caRetireStatement only build an envelope and leave the chain where it is,
  // which is why the DS statement below still gets oseq 5.
  auto retire = caRetireStatement(core, ctx, ParsedOrg(o.id), o.ca.ca_sha).value();
  ASSERT_TRUE(retire);
  EXPECT_EQ(registry::ParseStatement(*retire)->St.payload.text,
            R"({"ca_sha":")" + o.ca.ca_sha + R"("})");
  // An org the registry doesn't hold yields no statement, and that is a success, not an error.
  EXPECT_FALSE(caRetireStatement(core, ctx, ParsedOrg("org_elsewhere"), "x").value());

  // The zone's DS.
  auto publisher = std::make_shared<DSPublisher>();
  publisher->ds = [&](std::string_view org,
                      std::string_view z) -> Result<std::vector<std::string>> {
    EXPECT_EQ(org, o.id);
    EXPECT_EQ(z, o.handle + ".orgs.example.test");
    return std::vector<std::string>{"1 13 2 aa", "1 13 4 bb"};
  };
  core.DNS->Publisher = publisher;
  auto ds = ZoneDS(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_TRUE(ds) << ds.error().text();
  EXPECT_EQ(ds->next, Next(o.id, ds->approval.id, "zone-ds"));
  auto ds_filed = Filed(*ds);
  ASSERT_EQ(ds_filed.size(), 1u);
  EXPECT_EQ(ds_filed[0].St.oseq, 5);
  Approve(*ds, *o.owner);
  EXPECT_EQ(FinishStatements(core, ctx, ParsedOrg(o.id), ds->approval.id, "user:usr_1").value(), 1);
  // The publisher's two records are joined by a newline into the single ds string of the zone
  // payload.
  EXPECT_EQ(RegistryState(core, ctx).value()->Org(o.id)->zone->ds, "1 13 2 aa\n1 13 4 bb");

  // An unchanged DS has to be refused before an approval is filed, or an Owner would be asked to
  // sign for nothing. The count proves that no row was added.
  int64_t approvals = Count("approvals");
  auto same = ZoneDS(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_FALSE(same);
  EXPECT_TRUE(Is(same.error(), kErrConflict));
  EXPECT_EQ(same.error().text(), "conflict: the registry already carries this DS");
  EXPECT_EQ(Count("approvals"), approvals);
}

// Runs registration against a new registry for each row, to see how the settings and the display
// name change what is filed.
TEST_F(Statements, WhatRegistrationFiles) {
  struct Case {
    const char* name;
    // The sixth statement, nat-allocation, needs both: the setting on this instance and a NAT
    // region reserved in the registry's log. Either one alone leaves five.
    bool nat_on, nat_region;
    std::string display;  // the org's display name
    size_t statements;
    std::string shown;  // "" : the handle
  } cases[] = {
      {"nat off", false, true, "Acme", 5, "Acme"},
      {"nat on without a region", true, false, "Acme", 5, "Acme"},
      {"nat on", true, true, "Acme", 6, "Acme"},
      {"a display name the rules refuse", false, false, "Korvel Net", 5, ""},
  };
  for (const Case& c : cases) {
    // Each row gets its own log, so the region of one row can't leak into the next. The config is
    // rebuilt to match, as the URL and root key change with the registry.
    testing::FakeRegistry r;
    r.Genesis(c.nat_region);
    core.Registry = std::make_shared<RegistryConfig>();
    core.Registry->URL = r.url;
    core.Registry->Root = r.log.root->Public();
    core.Registry->NATAllocations = c.nat_on;
    // The held copy came from the previous row's log and would not fit the new one.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    Org o = MakeOrg();
    // Has to precede RegisterOrg, which reads the name when it builds the org statement.
    Sql(fmt::format("UPDATE orgs SET display_name = $d${}$d$ WHERE id = '{}'", c.display, o.id));
    auto req = RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1");
    ASSERT_TRUE(req) << c.name << ": " << req.error().text();
    auto filed = Filed(*req);
    ASSERT_EQ(filed.size(), c.statements) << c.name;
    registry::OrgPayload org;
    ASSERT_TRUE(json::Unmarshal(filed[0].St.payload.text, &org));
    // A display name the rules refuse doesn't stop registration; the handle is filed in its place.
    EXPECT_EQ(org.display_name, c.shown.empty() ? o.handle : c.shown) << c.name;
    EXPECT_EQ(org.policy, (registry::Policy{1, {org.owner.kid}})) << c.name;
    // Only the row with a nat-allocation statement goes on to approval and submission.
    if (c.statements < 6) continue;
    EXPECT_EQ(filed[5].St.type, "nat-allocation");
    registry::NATAllocationPayload nat;
    ASSERT_TRUE(json::Unmarshal(filed[5].St.payload.text, &nat));
    IPPrefix p = IPPrefix::Parse(nat.prefix).value();
    // The prefix is picked by the code under test, so the check is that it lies inside the region
    // Genesis reserved, not that it has a fixed value.
    EXPECT_TRUE(IPPrefix::Parse("fd14:4fbb:fff0::/44")->ContainsPrefix(p)) << nat.prefix;

    Approve(*req, *o.owner);
    EXPECT_EQ(FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1").value(),
              6);
    // Once submitted, the allocation must agree in three places: the nat_allocations row, the
    // reserved entry in prefixes, and the folded registry state.
    EXPECT_EQ(OrgValue(o.id, "prefix::text", "nat_allocations"), nat.prefix);
    EXPECT_EQ(OrgValue(o.id, "length(statement_hash)", "nat_allocations"), "32");
    EXPECT_EQ(
        Value(fmt::format("SELECT purpose FROM prefixes WHERE org_id = '{}' AND prefix = '{}'",
                          o.id, nat.prefix)),
        "nat64-reserved");
    EXPECT_EQ(RegistryState(core, ctx).value()->nat_allocated.at(nat.prefix), o.id);
  }
}

TEST_F(Statements, WithoutARegistryURL) {
  reg.Genesis(false);
  // Fills the held copy while the URL is still set. Registration below has nothing else to build
  // on once the URL is gone.
  ASSERT_TRUE(SyncRegistry(core, ctx));
  // Only the URL goes; the root key stays configured. NoRegistry() further down takes away the
  // whole configuration.
  core.Registry->URL = "";
  Org o = MakeOrg();
  // Registration files from the held copy.
  auto req = RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(Filed(*req).size(), 5u);
  // The DS needs the registry itself.
  auto publisher = std::make_shared<DSPublisher>();
  // A publisher is installed so that the refusal can only come from the absent URL, not from an
  // absent publisher.
  publisher->ds = [](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"x"};
  };
  core.DNS->Publisher = publisher;
  EXPECT_TRUE(Is(ZoneDS(core, ctx, ParsedOrg(o.id), "user:usr_1").error(), kErrNoRegistry));
  // Signing goes on; the submit needs the URL.
  Approve(*req, *o.owner);
  int64_t submitted = -1;
  auto done =
      FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1", &submitted);
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), kErrNoRegistry));
  // 0, not -1: the call got as far as the submit step and sent nothing.
  EXPECT_EQ(submitted, 0);

  core.Registry = NoRegistry();
  EXPECT_TRUE(Is(RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1").error(), kErrNoRegistry));
  EXPECT_TRUE(Is(ZoneDS(core, ctx, ParsedOrg(o.id), "user:usr_1").error(), kErrNoRegistry));
  // Without a registry the two requests fail, but the CA helpers succeed with no statement, so a
  // CA can be created or retired on such an instance.
  EXPECT_FALSE(caStatement(core, ctx, ParsedOrg(o.id), o.ca).value());
  EXPECT_FALSE(caRetireStatement(core, ctx, ParsedOrg(o.id), "x").value());
}

TEST_F(Statements, Refusals) {
  using store::db::qtest::StatusOf;
  reg.Genesis(false);
  // Three stages of readiness: no anchor, an anchor without a CA, and a complete org that isn't
  // registered yet.
  Org bare = MakeOrg(false, false);
  Org no_ca = MakeOrg(true, false);
  Org ready = MakeOrg();
  // Another purpose's approval, approved.
  auto other = requestOwnerApproval(core, ctx, ParsedOrg(ready.id), "user:usr_1", "org-rename",
                                    R"({"name":"x"})", nullptr, {ToBytes("body")});
  ASSERT_TRUE(other) << other.error().text();
  Approve(*other, *ready.owner);
  // A nat-allocation statement filed while they were on.
  int64_t oseq = 0;
  // requestStatements is called directly, because RegisterOrg files no nat-allocation statement
  // while the setting is off.
  std::string prev;
  auto nat = requestStatements(
      core, ctx, ParsedOrg(ready.id), "user:usr_1", "registry:nat-prefix",
      {nextStatement(ParsedOrg(ready.id), "nat-allocation", R"({"prefix":"fd14:4fbb:fff0:1::/64"})",
                     oseq, prev, Clock(core))});
  ASSERT_TRUE(nat) << nat.error().text();
  Approve(*nat, *ready.owner);
  auto publisher = std::make_shared<DSPublisher>();
  publisher->ds = [](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"x"};
  };
  // error is the full text and is the sentinel the error must match under Is(), so both the
  // wording and the kind are held.
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string error;
    const Error* is;
  } cases[] = {
      {"no anchor",
       [&] { return StatusOf(RegisterOrg(core, ctx, ParsedOrg(bare.id), "user:usr_1")); },
       "refused by policy: the org has no anchor key", &kErrRefused},
      {"no active CA",
       [&] { return StatusOf(RegisterOrg(core, ctx, ParsedOrg(no_ca.id), "user:usr_1")); },
       "refused by policy: the org has no active CA", &kErrRefused},
      {"no publisher",
       [&] { return StatusOf(ZoneDS(core, ctx, ParsedOrg(ready.id), "user:usr_1")); },
       "refused by policy: this instance has no Korvel DNS publisher", &kErrRefused},
      {"not registered",
       [&] {
         // The publisher is there for this one call only. The same unregistered org got the
         // publisher refusal in the case above, which shows that ZoneDS checks for a publisher
         // before it looks at the registration.
         core.DNS->Publisher = publisher;
         Status st = StatusOf(ZoneDS(core, ctx, ParsedOrg(ready.id), "user:usr_1"));
         core.DNS->Publisher.reset();
         return st;
       },
       "refused by policy: the org isn't registered with a zone", &kErrRefused},
      {"another purpose's approval",
       [&] {
         return StatusOf(
             FinishStatements(core, ctx, ParsedOrg(ready.id), other->approval.id, "user:usr_1"));
       },
       "refused by policy: approval " + other->approval.id + " isn't a registry request",
       &kErrRefused},
      {"nat-allocation statements off",
       [&] {
         // The setting is checked again when finishing, so an approval that was filed and approved
         // earlier doesn't get past it.
         return StatusOf(
             FinishStatements(core, ctx, ParsedOrg(ready.id), nat->approval.id, "user:usr_1"));
       },
       "refused by policy: core: nat-allocation statements are off on this instance until agent "
       "and mobile ship a registry fold that knows them (devices would stop verifying the org); "
       "the operator turns on registry_nat_allocations then. An org's NAT prefix from Korvel's "
       "pool needs no statement (korvel org nat-prefix add)",
       &kErrNATAllocationsOff},
      {"no such approval",
       [&] {
         // An unknown id comes back as the store's own error, not as a policy refusal.
         return StatusOf(
             FinishStatements(core, ctx, ParsedOrg(ready.id), "apr_none", "user:usr_1"));
       },
       "no rows in result set", &store::kErrNoRows},
  };
  // Counted after the two approvals filed above, so that any increase comes from the cases.
  int64_t approvals = Count("approvals");
  for (const Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.is)) << c.name;
  }
  // Nothing was filed, submitted or moved.
  EXPECT_EQ(Count("approvals"), approvals);
  {
    auto lock = reg.Lock();
    EXPECT_EQ(reg.submits, 0);
  }
  EXPECT_EQ(OrgValue(bare.id, "registry_state", "orgs"), "unregistered");
  EXPECT_EQ(OrgValue(no_ca.id, "registry_state", "orgs"), "unregistered");
  // A refusal leaves the approval as it was, not used up.
  EXPECT_EQ(Value("SELECT state FROM approvals WHERE id = '" + nat->approval.id + "'"), "approved");
}

TEST_F(Statements, APartialSubmitStaysPendingUntilARepeatFinishes) {
  reg.Genesis(false);
  Org o = MakeOrg();
  auto req = RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_TRUE(req) << req.error().text();
  Approve(*req, *o.owner);
  {
    // The lock is dropped at the end of this block, because the registry's handler takes the same
    // mutex. Holding it across FinishStatements would block the submit for good.
    auto lock = reg.Lock();
    // The statements with oseq 0 and 1 go in; the third gets a 409 "not now".
    reg.accept_submits = 2;
  }
  int64_t submitted = -1;
  auto done =
      FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1", &submitted);
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), kErrRefused));
  EXPECT_EQ(done.error().text(), "refused by policy: registry refused the statement: not now");
  EXPECT_EQ(submitted, 2);
  EXPECT_EQ(OrgValue(o.id, "registry_state", "orgs"), "pending");
  EXPECT_EQ(Value("SELECT state FROM approvals WHERE id = '" + req->approval.id + "'"), "approved");
  // What the registry took is held already.
  EXPECT_EQ(RegistryState(core, ctx).value()->Org(o.id)->oseq, 1);

  // The repeat finishes the job under the same approval: the signer signs
  // no body twice, and the registry gets no statement twice.
  int64_t total = 0;
  {
    auto lock = reg.Lock();
    reg.accept_submits = -1;
    // Stands at 2 here, so the check below expects 5 - 2 = 3 further submits.
    total = reg.submits;
  }
  auto again =
      FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1", &submitted);
  ASSERT_TRUE(again) << again.error().text();
  {
    auto lock = reg.Lock();
    EXPECT_EQ(reg.submits - total, *again - 2);
  }
  // The count covers the whole approval, with the two statements from the first run included, so
  // it is 5 and not 3.
  EXPECT_EQ(submitted, *again);
  EXPECT_EQ(OrgValue(o.id, "registry_state", "orgs"), "registered");
  EXPECT_EQ(Value("SELECT state FROM approvals WHERE id = '" + req->approval.id + "'"), "used");
  EXPECT_EQ(RegistryState(core, ctx).value()->Org(o.id)->oseq, *again - 1);
}

// The approval row says approved, but the assertion was made by a passkey never bound to this org.
// The signer finds that out at the first signature, before anything is submitted.
TEST_F(Statements, ASigningRefusalIsARefusal) {
  reg.Genesis(false);
  Org o = MakeOrg();
  auto req = RegisterOrg(core, ctx, ParsedOrg(o.id), "user:usr_1");
  ASSERT_TRUE(req) << req.error().text();
  SoftAuthenticator stranger;
  Approve(*req, stranger);
  int64_t submitted = -1;
  auto done =
      FinishStatements(core, ctx, ParsedOrg(o.id), req->approval.id, "user:usr_1", &submitted);
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), kErrRefused));
  // The error matches both sentinels: callers see a refusal, and the signer's own reason stays
  // reachable through Is().
  EXPECT_TRUE(Is(done.error(), signer::kErrOwnerApprovalRefused)) << done.error().text();
  EXPECT_TRUE(done.error().text().starts_with("refused by policy: signer SignStatement: "))
      << done.error().text();
  EXPECT_EQ(submitted, 0);
  auto lock = reg.Lock();
  EXPECT_EQ(reg.submits, 0);
}

}  // namespace
}  // namespace korvel::core
