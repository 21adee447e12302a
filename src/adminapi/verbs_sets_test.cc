// The tag, name and zone, reservation, self-serve and bug verb sets
// through the real dispatcher: the rows as served, tag membership as the
// caller's role (and its dry run, which leaves nothing behind), the zone
// record over real TLS requests and certificates, the reservation address
// checks, the self-serve argument rules on the operator socket, and the
// bug verbs' seams and the bug-watch pass.
#include "adminapi/verbs_sets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adminapi/bugs.h"
#include "adminapi/test_remote_fixture.h"
#include "adminapi/test_verb_row.h"
#include "adminapi/tls_issuer.h"
#include "base/encoding.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/docs/test_tls_cert.h"
#include "core/docs/tls.h"
#include "core/ports/jobs.h"
#include "core/ports/testing/jobs.h"
#include "core/service/dns_config.h"
#include "protocol/tls.h"
#include "store/db/devices.h"
#include "store/db/names.h"
#include "store/listener.h"

namespace korvel::adminapi {
namespace verbs_sets_test {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

using testing::VerbRow;

// Pins the whole table in one comparison: a row that is added, dropped, moved, or given another
// role or flag shows up as a difference in the list. The W B of "reservation add", for example,
// comes from its write and batch flags.
TEST(VerbSets, TheRowsInTheirOrder) {
  std::vector<std::string> rows;
  for (auto set : {groupVerbs, nameVerbs, reservationVerbs, selfServeVerbs, bugVerbs})
    for (const Verb& v : set()) {
      rows.push_back(VerbRow(v));
      EXPECT_FALSE(v.bootstrap) << v.Key();
      EXPECT_TRUE(!v.ExemptIf && !v.BatchIf) << v.Key();
      // The org's verbs take the shared org argument first; the operator's none.
      const bool orgless = v.role == VerbRole::kOperator;
      // Both sides are booleans, so the check works in both directions: an org verb must start
      // with the shared argument and an operator verb must not. The test for an empty list comes
      // first because a row such as "bug watch-now" has no args[0] to read.
      EXPECT_EQ(!v.args.empty() && v.args[0] == orgArg, !orgless) << v.Key();
      // Also catches an operator row that carries an org argument further down its list, which the
      // check of the first place would miss.
      EXPECT_EQ(v.HasArg("org"), !orgless) << v.Key();
    }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "group list|viewer|",
                      "group show|viewer|",
                      "group create|admin|W B",
                      "group describe|admin|W X",
                      "group set|admin|W",
                      "group add|tech|W D B",
                      "group remove|tech|W D B",
                      "group delete|admin|W D",
                      "name set|tech|W B",
                      "name list|viewer|",
                      "name remove|tech|W B",
                      "zone show|viewer|",
                      "zone tls status|viewer|",
                      "zone tls renew|tech|W X",
                      "reservation list|viewer|",
                      "reservation render|viewer|",
                      "reservation add|admin|W B",
                      "reservation release|admin|W B",
                      "selfserve show|operator|O",
                      "selfserve limit|operator|W O",
                      "selfserve default|operator|W O",
                      "bug submit|viewer|W D",
                      "bug list|viewer|",
                      "bug show|viewer|",
                      "bug fixed|operator|W O",
                      "bug release|operator|W O",
                      "bug watch-status|operator|O",
                      "bug watch-now|operator|W O",
                      "bug withdraw|viewer|W",
                  }));

  // The rows are built a second time and keyed by name, so that the checks below can pick a row
  // without counting its place. Moving v is fine here: the key is worked out before the assignment
  // takes the contents.
  std::map<std::string, Verb> by;
  for (auto set : {groupVerbs, nameVerbs, reservationVerbs, selfServeVerbs, bugVerbs})
    for (Verb& v : set()) by[v.Key()] = std::move(v);
  EXPECT_EQ(by["group describe"].step_up_exempt, "a tag's description is a label");
  EXPECT_EQ(by["zone tls renew"].step_up_exempt, "re-issues certificates that exist");
  for (std::string k : {"selfserve show", "selfserve limit", "selfserve default"})
    EXPECT_EQ(by[k].OperatorWhy,
              "the self-serve sign-up limits are the instance operator's; no org role, Owner "
              "included");
  EXPECT_EQ(by["bug fixed"].OperatorWhy,
            "the release lane records fixes; no org role, Owner included, and never the "
            "bug-watch job");
  // Index 2 counts from different starts. In "group add" the org takes index 0, while "selfserve
  // limit" has no org and its list runs prefix, exempt, cap.
  EXPECT_EQ(json::Marshal(by["group add"].args[2]),
            R"({"name":"device","type":"list","required":true,"help":"device ids, up to 20"})");
  EXPECT_EQ(
      json::Marshal(by["selfserve limit"].args[2]),
      R"({"name":"cap","type":"int","help":"each address in the range may sign up this many orgs a day (an IPv6 address is its /64), up to the daily cap; 0 blocks the range"})");
  EXPECT_EQ(by["group create"].help,
            "add a tag to the org's list: lowercase letters, digits and dashes, starting with a "
            "letter, 1-32 characters");
  // The shared org argument plus the row's own three: v4, hostname and remove.
  EXPECT_EQ(by["reservation release"].args.size(), 4u);
  EXPECT_EQ(by["bug watch-now"].args.size(), 0u);
}

// Gives each test one org with a tech and an admin in it. There are three ways to call a verb: Op
// runs the dispatcher in process as the operator, Socket sends the request over the operator
// socket, and remote.SignedCall acts as a person, for tests where the role matters.
class VerbSetsDB : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    tech = remote.SeedRemote("tech", "", org);
    admin = remote.SeedRemote("admin", "", org);
  }
  Response Op(std::string_view noun, std::string_view verb, Args args, bool dry = false) {
    return Do(api.server(), ctx, api.Operator(), noun, verb,
              {.args = std::move(args), .dry_run = dry});
  }
  // A call over the operator socket (opened on first use).
  Response Socket(const std::string& noun, const std::string& verb, Args args) {
    if (!remote.op) remote.OpenOperatorSocket();
    adminclient::Request req{.args = std::move(args)};
    auto got = remote.Send(*remote.op, "POST", fmt::format("/v1/admin/{}/{}", noun, verb),
                           json::Marshal(req));
    // An ASSERT can't be used in a function that returns a value, so a failed send is recorded
    // here and the caller gets an empty Response.
    EXPECT_TRUE(got);
    return got ? remote.Answer(*got) : Response{};
  }
  // The techs flag says whether a Tech may put the tag on a device. The ASSERT ends only this
  // helper; the test that called it runs on.
  void Tag(std::string_view name, bool techs) {
    Response r = Op("group", "create",
                    {{"org", S(org)}, {"name", S(name)}, {"techs", J(techs ? "true" : "false")}});
    ASSERT_TRUE(r.ok) << r.error;
  }
  // The column as Postgres prints an array: {} when the device has no tags, {web} when it has one.
  std::string Groups(const std::string& device) {
    return Value(fmt::format("SELECT groups::text FROM devices WHERE id = '{}'", device));
  }
  // Returns one member of the answer as JSON text, so a string keeps its quotes and has to be
  // compared with "vault" in quotes. The marker for a missing member can't be mistaken for a
  // value, since no JSON text starts with an angle bracket.
  static std::string Member(const Response& r, std::string_view name) {
    auto v = json::Parse(r.result.text);
    if (!v || !v->is_object() || !v->as_object().contains(name)) return "<absent>";
    return json::Marshal(v->as_object().at(name));
  }
  std::vector<std::string> Notices() {
    // The list is copied under the fixture's mutex, so a test can compare sizes afterwards without
    // holding the lock.
    std::lock_guard l(api.mu);
    return api.notices;
  }

  std::string org;
  Remote tech, admin;
};

// --- tags ----------------------------------------------------------------------

TEST_F(VerbSetsDB, TagMembershipTakesTheCallersRole) {
  // The two tags differ only in the techs flag, so a different outcome for the same caller comes
  // from that flag.
  Tag("web", true);
  Tag("vault", false);
  std::string d1 = SeedDevice(ParsedOrg(org), "one"), d2 = SeedDevice(ParsedOrg(org), "two");
  // The device argument goes in as raw JSON through J because it is a list; S would make it a
  // string.
  Args vault{{"org", S(org)}, {"name", S("vault")}, {"device", J(json::Marshal(std::vector{d1}))}};

  Response byTech = remote.SignedCall(tech, "group add", vault);
  EXPECT_EQ(byTech.code, "refused") << byTech.error;
  // The refusal must also have left the row alone. Otherwise the admin's call below would find the
  // tag there already and prove nothing.
  EXPECT_EQ(Groups(d1), "{}");
  Response byAdmin = remote.SignedCall(admin, "group add", vault);
  ASSERT_TRUE(byAdmin.ok) << byAdmin.error;
  EXPECT_EQ(Groups(d1), "{vault}");
  EXPECT_EQ(Member(byAdmin, "tag"), R"("vault")");

  // A tag Techs may apply: a Tech puts it on and takes it off (of devices
  // carrying no tag that is the Admin's).
  std::string d3 = SeedDevice(ParsedOrg(org), "three");
  // d1 is left out because it carries vault by now; d2 and d3 have no tags yet.
  Args web{{"org", S(org)}, {"name", S("web")}, {"device", J(json::Marshal(std::vector{d2, d3}))}};
  Response on = remote.SignedCall(tech, "group add", web);
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(Groups(d2), "{web}");
  Response off = remote.SignedCall(tech, "group remove", web);
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(Groups(d2), "{}");
  // The audit row names the person behind the signed call, not the operator or the server.
  EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "group.remove", "actor"), "user:" + tech.s.user);

  // 21 distinct devices are refused; 21 ids with one repeat pass.
  std::vector<std::string> ids;
  // Exactly 20 devices, the most one call takes. Adding ids[3] again gives 21 entries but still 20
  // devices, while adding d1 gives 21 devices.
  for (int i = 0; i < 20; ++i) ids.push_back(SeedDevice(ParsedOrg(org), fmt::format("m{}", i)));
  std::vector<std::string> repeat = ids;
  repeat.push_back(ids[3]);
  std::vector<std::string> distinct = ids;
  distinct.push_back(d1);
  // Sent as the operator, so that the refusal can only be about the number of devices and not
  // about the caller's role.
  Response many = Op("group", "add",
                     {{"org", S(org)}, {"name", S("web")}, {"device", J(json::Marshal(distinct))}});
  EXPECT_FALSE(many.ok);
  EXPECT_EQ(many.code, "refused") << many.error;
  Response twenty = Op("group", "add",
                       {{"org", S(org)}, {"name", S("web")}, {"device", J(json::Marshal(repeat))}});
  ASSERT_TRUE(twenty.ok) << twenty.error;
  // The last of the distinct devices has the tag, so the list was worked through to its end in
  // spite of the repeat.
  EXPECT_EQ(Groups(ids[19]), "{web}");

  // A description is a label: no step-up, and empty clears it.
  Args describe{{"org", S(org)}, {"name", S("web")}, {"description", S("")}};
  Response cleared = remote.SignedCall(admin, "group describe", describe);
  ASSERT_TRUE(cleared.ok) << cleared.error;
  // coalesce makes NULL and an empty string look alike, so the check holds whichever of the two a
  // cleared description is stored as.
  EXPECT_EQ(Value(fmt::format(
                "SELECT coalesce(description, '') FROM groups WHERE org_id = '{}' AND name = 'web'",
                org)),
            "");
}

// A dry run answers what the real call answers and leaves nothing behind:
// no row, no generation notification, no notice.
TEST_F(VerbSetsDB, ADryRunOfMembershipLeavesNothing) {
  Tag("api", true);
  std::string d1 = SeedDevice(ParsedOrg(org), "a1"), d2 = SeedDevice(ParsedOrg(org), "a2");
  // A rule that takes traffic from the tag gives the membership change something to report: the
  // answer below has to name r-api.
  Response rule = Op("rule", "add",
                     {{"org", S(org)},
                      {"id", S("r-api")},
                      {"ports", S("443")},
                      {"proto", S("tcp")},
                      {"from_groups", J(R"(["api"])")}});
  ASSERT_TRUE(rule.ok) << rule.error;
  // The place of this line matters. Postgres delivers a notification only to sessions that already
  // listen, so opening after the tag and the rule are set up keeps their changes out of the queue,
  // and opening before the dry run makes sure that nothing it sends is missed.
  auto listener = store::Listener::Open(ctx.WithTimeout(std::chrono::seconds(10)), db().control_url,
                                        "korvel_gen");
  ASSERT_TRUE(listener) << listener.error().text();
  const int64_t gen = Gen(ParsedOrg(org));
  const size_t notes = Notices().size();
  Args args{{"org", S(org)}, {"name", S("api")}, {"device", J(json::Marshal(std::vector{d1, d2}))}};

  // The dry run has to come before the real call with the same arguments. Once the devices carry
  // the tag, the two answers would describe different starting points and could not be compared.
  Response dry = remote.SignedCall(tech, "group add", args, true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(Member(dry, "dry_run"), "true");
  EXPECT_EQ(Groups(d1), "{}");
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  // Silence can be shown only by waiting, so this wait is meant to time out and costs the test its
  // 400 ms. The wait for the real notification below returns as soon as one arrives and can afford
  // a longer limit.
  auto none = (*listener)->Wait(ctx.WithTimeout(std::chrono::milliseconds(400)));
  EXPECT_FALSE(none) << none->payload;
  EXPECT_EQ(Notices().size(), notes);

  Response real = remote.SignedCall(tech, "group add", args);
  ASSERT_TRUE(real.ok) << real.error;
  // Compares the text in full: what the dry run says it would answer is what the real call then
  // answers, members and order included.
  EXPECT_EQ(Member(dry, "would"), real.result.text);
  EXPECT_NE(real.result.text.find("r-api"), std::string::npos) << real.result.text;
  EXPECT_EQ(Groups(d1), "{api}");
  auto bumped = (*listener)->Wait(ctx.WithTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(bumped) << bumped.error().text();
  // The payload is the org's id, which also shows that the notification belongs to this test's
  // org.
  EXPECT_EQ(bumped->payload, org);

  // A dry delete names the devices and keeps the tag.
  ASSERT_TRUE(Op("rule", "remove", {{"org", S(org)}, {"id", S("r-api")}}).ok);
  // The rule went first, so no rule names the tag any more and the answer is about the devices
  // that carry it.
  Response del = Op("group", "delete", {{"org", S(org)}, {"name", S("api")}}, true);
  ASSERT_TRUE(del.ok) << del.error;
  EXPECT_NE(del.result.text.find(d1), std::string::npos) << del.result.text;
  EXPECT_EQ(Groups(d1), "{api}");
  // The other five rows take no dry run.
  Response create = Op("group", "create", {{"org", S(org)}, {"name", S("x")}}, true);
  EXPECT_EQ(create.error, "group create has no dry run (it has effects outside the database)");
}

// --- names and the zone ------------------------------------------------------------

class ZoneRenewer : public TLSIssuer {
 public:
  // Stands in for the certificate issuer: it writes each call down as one line and answers with
  // one name issued and one failed, so that both halves of the verb's answer are filled.
  core::Answered<TLSResult> ReconcileOrg(const Context&, const OrgID& org, std::string_view device,
                                         bool force, bool due_check,
                                         std::string_view actor) override {
    std::lock_guard l(mu);
    // An empty device means the whole org and is written as an asterisk, which keeps the expected
    // lines readable.
    calls.push_back(fmt::format("{} {} force={} due={} {}", org, device.empty() ? "*" : device,
                                force, due_check, actor));
    return {.answer = {.issued = {"d1 z"}, .failed = {{"d2 z", "rate limited"}}}, .err = Ok()};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Walks one org through the life of a certificate: no zone, a zone without a certificate, a
// request waiting, a certificate that matches it, then a request with a newer key. The steps build
// on each other and can't be reordered.
TEST_F(VerbSetsDB, TheZoneRecordFollowsTheNewestCertificatesKey) {
  Response none = Op("zone", "show", {{"org", S(org)}});
  EXPECT_EQ(none.error, "refused by policy: the org has no zone yet (korvel org register)");
  EXPECT_EQ(none.code, "refused");

  // Set only after the first call, which had to meet an org without a zone. The suffix is the one
  // the zone names below end in.
  core.DNS = std::make_shared<core::DNSConfig>();
  core.DNS->Suffix = "mesh.example";
  const std::string zone = HandleOf(ParsedOrg(org)) + ".mesh.example";
  // The zone through the store's writers: a registered zone, then its ACME
  // account (the key column is never shown).
  auto writeZone = [&](const std::string& id, const std::string& name, bool account) {
    // Both writes run in one transaction of the org, the zone's row first and then the account on
    // it. If the first fails, KORVEL_TRY returns its error and the account is not written.
    ASSERT_TRUE(core.DB->InOrg(ctx, id, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(store::db::UpsertZone(
          ctx, tx, {.org_id = tx.Org(), .zone = name, .delegation_state = "registered"}));
      if (!account) return Ok();
      return store::db::SetZoneACME(ctx, tx,
                                    {.org_id = tx.Org(),
                                     .acme_account = "key-material-never-shown",
                                     .acme_account_url = "https://acme.example/acct/7"});
    }));
  };
  // A second org keeps the case without an account apart from the main one, whose zone gets its
  // account further down.
  OrgID bare = SeedOrg();
  writeZone(bare.Text(), HandleOf(bare) + ".mesh.example", false);
  Response noAccount = Op("zone", "show", {{"org", S(bare)}});
  ASSERT_TRUE(noAccount.ok) << noAccount.error;
  // The full text is compared to pin that a missing account is an explicit null and that no
  // certificates is an empty list, where both could also have been left out.
  EXPECT_EQ(noAccount.result.text,
            fmt::format(R"({{"zone":"{}.mesh.example","delegation_state":"registered",)"
                        R"("acme_account":null,"certs":[]}})",
                        HandleOf(bare)));
  writeZone(org, zone, true);
  Response empty = Op("zone", "show", {{"org", S(org)}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(Member(empty, "certs"), "[]");
  EXPECT_EQ(Member(empty, "acme_account"), R"("https://acme.example/acct/7")");
  // Searches the whole answer and not one member, so the key column would be caught under whatever
  // name it came out.
  EXPECT_EQ(empty.result.text.find("key-material"), std::string::npos);

  std::string dev = SeedDevice(ParsedOrg(org), "srv");
  // Switched on before the device is read, because the row loaded below is handed to RecordTLSCSRs
  // and has to hold the new value.
  Sql(fmt::format("UPDATE devices SET tls_serving = true WHERE id = '{}'", dev));
  store::db::Device row;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(store::db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(dev)}));
    return Ok();
  }));
  // The label and both names are worked out once and used for the signing requests as well as for
  // the certificates, so the key is the only thing that changes between the steps.
  const std::string label = protocol::TLSLabel(org, dev, zone);
  const std::vector<std::string> names{"*." + zone, label + ".tls." + zone};
  // Records a signing request for the key as the device would send it. The answer must be true
  // both times, as each call brings a key that was not used before.
  auto request = [&](const protocol::TLSKey& key) {
    auto stored = core::RecordTLSCSRs(core, ctx, ParsedOrg(org),
                                      B64UrlEncode(*protocol::NewTLSCSR(key, names)), {}, row);
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_TRUE(*stored);
  };
  // Stores a certificate for the key, signed by a throwaway authority, and returns its
  // fingerprint. The hash of the public key goes into the row too; it is what ties the certificate
  // to the request made with the same key.
  auto cert = [&](const protocol::TLSKey& key, std::string order) {
    const protocol::TLSKey ca = std::move(*protocol::NewTLSKey());
    // Certificate times are whole seconds, so the end is rounded down before use; the stored
    // not_after then equals the one inside the certificate.
    const Time end =
        std::chrono::floor<std::chrono::seconds>(korvel::Now()) + std::chrono::hours(24 * 60);
    std::string pem = core::testing::CertPEM(key, ca, names, end);
    EXPECT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return store::db::InsertTLSBundle(ctx, tx,
                                        {.org_id = tx.Org(),
                                         .device_id = dev,
                                         .zone = zone,
                                         .label = label,
                                         .fp = core::testing::Fingerprint(pem),
                                         .cert_pem = pem,
                                         .not_after = end,
                                         .spki_sha256 = *protocol::SPKIHash(key.Public()),
                                         .order_url = std::move(order)});
    }));
    return core::testing::Fingerprint(pem);
  };
  // Returns the only certificate entry of the zone's answer. With none, or with more than one, it
  // gives an empty object, and the checks on its members then fail without an exception.
  auto certOf = [&]() -> boost::json::object {
    Response r = Op("zone", "show", {{"org", S(org)}});
    EXPECT_TRUE(r.ok) << r.error;
    auto v = json::Parse(r.result.text);
    if (!v || v->at("certs").as_array().size() != 1) return {};
    return v->at("certs").as_array()[0].as_object();
  };

  // Kept in a variable because the certificate stored below must carry this same key. The later,
  // second key is needed for its request only.
  const protocol::TLSKey first = std::move(*protocol::NewTLSKey());
  request(first);
  boost::json::object c = certOf();
  EXPECT_EQ(json::Marshal(c["names"]), json::Marshal(names));
  EXPECT_EQ(c["device"], boost::json::value(dev));
  EXPECT_EQ(c["pending"], true);
  // Asks with contains, since reading c["fp"] on an object that is not const would insert a null
  // member.
  EXPECT_FALSE(c.contains("fp"));

  const std::string fp = cert(first, "https://acme.example/order/1");
  c = certOf();
  // The stored certificate's key is the one in the latest request, so nothing is outstanding any
  // more.
  EXPECT_EQ(c["pending"], false);
  EXPECT_EQ(c["fp"], boost::json::value(fp));
  EXPECT_EQ(c["order"], "https://acme.example/order/1");
  EXPECT_TRUE(c.contains("not_after"));

  // A new key: pending again, the old certificate still shown.
  request(std::move(*protocol::NewTLSKey()));
  c = certOf();
  // The latest request now has a key that no stored certificate carries. The entry turns to
  // pending, and the old fingerprint stays until a certificate for the new key is stored.
  EXPECT_EQ(c["pending"], true);
  EXPECT_EQ(c["fp"], boost::json::value(fp));

  // The two verbs are two names for one answer, so their texts must match exactly.
  Response show = Op("zone", "show", {{"org", S(org)}});
  Response status = Op("zone", "tls status", {{"org", S(org)}});
  ASSERT_TRUE(show.ok && status.ok);
  EXPECT_EQ(show.result.text, status.result.text);
}

// This test sets no issuer in the server's dependencies, and the verb has to say so as a refusal.
TEST_F(VerbSetsDB, RenewRefusesWithoutAnIssuer) {
  Response off = remote.SignedCall(tech, "zone tls renew", {{"org", S(org)}});
  EXPECT_EQ(off.error, "refused by policy: ACME isn't configured on this instance");
}

TEST_F(VerbSetsDB, RenewForcesUnlessIfDueAndNeedsNoStepUp) {
  auto renewer = std::make_shared<ZoneRenewer>();
  // The verb takes its issuer from the server's dependencies, so the recorder has to be in place
  // before the first call.
  api.Deps().TLS = renewer;
  Response all = remote.SignedCall(tech, "zone tls renew", {{"org", S(org)}});
  ASSERT_TRUE(all.ok) << all.error;
  // One failed name does not fail the call: the answer is ok and lists the failure beside what was
  // issued.
  EXPECT_EQ(all.result.text, R"({"issued":["d1 z"],"failed":{"d2 z":"rate limited"}})");
  Response one = remote.SignedCall(
      tech, "zone tls renew", {{"org", S(org)}, {"device", S("dev_x")}, {"if_due", J("true")}});
  ASSERT_TRUE(one.ok) << one.error;
  // Only force follows the argument, as the opposite of if_due: true when it is absent and false
  // when it is given. The due check is asked for both times, and the actor is the person who
  // signed.
  EXPECT_EQ(renewer->calls,
            (std::vector<std::string>{
                fmt::format("{} * force=true due=true user:{}", org, tech.s.user),
                fmt::format("{} dev_x force=false due=true user:{}", org, tech.s.user)}));
}

// Takes one call of each name verb, each with another kind of outcome: an empty list comes back as
// [] and not as null, an unknown label is not_found, and a bad record is refused.
TEST_F(VerbSetsDB, NameVerbsAnswerTheCore) {
  Response list = Op("name", "list", {{"org", S(org)}});
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.result.text, "[]");
  Response missing = Op("name", "remove", {{"org", S(org)}, {"label", S("nothing")}});
  EXPECT_EQ(missing.code, "not_found") << missing.error;
  Response bad = Op(
      "name", "set",
      {{"org", S(org)}, {"label", S("www")}, {"target", S("aaaa:fd00::1")}, {"state", S("loud")}});
  EXPECT_EQ(bad.code, "refused") << bad.error;
}

// --- reservations --------------------------------------------------------------

TEST_F(VerbSetsDB, ReservationAddressesAreCheckedBeforeTheCore) {
  const Verb* add = Lookup(api.server(), "reservation", "add");
  const Verb* release = Lookup(api.server(), "reservation", "release");
  ASSERT_TRUE(add && release);
  // Run directly on an org that doesn't exist: these refusals read nothing.
  auto run = [&](const Verb* v, Args a) {
    // The run is called directly and not through the dispatcher, so these texts come from the
    // verb's own checks. An org that doesn't exist shows that the arguments are judged before
    // anything is looked up.
    a["org"] = S("org_nosuch");
    RunAnswer r = v->Run(ctx, api.server(), api.Operator(), a);
    return r.err ? std::string("ok") : r.err.error().text();
  };
  // Only the start is compared, because the rest of the sentence is the address parser's.
  EXPECT_TRUE(run(add, {{"hostname", S("h")}, {"v4", S("not-an-ip")}})
                  .starts_with("refused by policy: --v4: "));
  const std::string oneOf =
      "refused by policy: name the reservation by --v4 or by --hostname (one of them)";
  EXPECT_EQ(run(release, {}), oneOf);
  EXPECT_EQ(run(release, {{"v4", S("100.64.0.9")}, {"hostname", S("h")}}), oneOf);
  // Empty text counts as not given, so two empty arguments get the same refusal as none.
  EXPECT_EQ(run(release, {{"v4", S("")}, {"hostname", S("")}}), oneOf);
  // Three ways not to be an IPv4 address: plain IPv6, an IPv4 address wrapped in IPv6, and text
  // that doesn't parse.
  for (std::string v4 : {"fd00::9", "::ffff:100.64.0.9", "100.64.0.x"})
    EXPECT_EQ(run(release, {{"v4", S(v4)}}),
              fmt::format("refused by policy: --v4 {}: an IPv4 address", Quote(v4)));

  // IPv6 passes to the core, which finds it no address of the org's range.
  OrgID v4org = SeedOrg("100.64.0.0/24");
  // The adds below name no zone, so the org needs a zone and a default_zone setting that points to
  // it. The setting holds JSON, which is why user has double quotes inside the SQL quotes.
  Sql(fmt::format(
      "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, "
      "shareable, colour) VALUES ('{}', 'user', false, true, false, false, 'zone.user');"
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'default_zone', "
      "'\"user\"')",
      v4org, v4org));
  Response six = Op("reservation", "add",
                    {{"org", S(v4org)}, {"hostname", S("old-box")}, {"v4", S("fd00::9")}});
  EXPECT_FALSE(six.ok);
  // The verb's own refusals start with this prefix. An error without it shows that the IPv6
  // address got past the parse and was turned down by the core.
  EXPECT_FALSE(six.error.starts_with("refused by policy: --v4")) << six.error;

  // Added, claimed, released twice: revoked, then open already.
  Response added = Op("reservation", "add",
                      {{"org", S(v4org)}, {"hostname", S("Old-Box")}, {"v4", S("100.64.0.9")}});
  ASSERT_TRUE(added.ok) << added.error;
  // The name went in as Old-Box and comes back in lower case. The zone was not given, so it is the
  // default one.
  EXPECT_EQ(Member(added, "hostname"), R"("old-box")");
  EXPECT_EQ(Member(added, "zone"), R"("user")");
  std::string dev = SeedDevice(v4org, "old-box", "endpoint", "100.64.0.9");
  // Claims the reservation by SQL in place of a real enrolment. The WHERE needs the org alone,
  // since this org holds a single reservation.
  Sql(
      fmt::format("UPDATE reservations SET claimed_by = '{}', claimed_at = now() WHERE org_id = "
                  "'{}'",
                  dev, v4org));
  // Upper case finds the same reservation, because the hostname is folded before it is looked up.
  // The answer names the device that lost its claim.
  Response first = Op("reservation", "release", {{"org", S(v4org)}, {"hostname", S("OLD-BOX")}});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(Member(first, "revoked"), json::Marshal(dev));
  // The first release opened the reservation again but kept it. A second one without --remove
  // therefore has nothing to revoke, and is refused with a hint at the flag.
  Response second = Op("reservation", "release", {{"org", S(v4org)}, {"v4", S("100.64.0.9")}});
  EXPECT_EQ(second.error,
            "refused by policy: \"old-box\" is open already (--remove deletes it and frees its "
            "address)");
}

// --- self-serve ------------------------------------------------------------------

TEST_F(VerbSetsDB, SelfServeArgumentsOnTheOperatorSocket) {
  auto call = [&](std::string verb, Args args) { return Socket("selfserve", verb, args); };
  const std::string prefix = "198.51.100.0/24";
  struct Case {
    std::string verb;
    Args args;
    std::string want;  // the error; "" passes
  } cases[] = {
      {"limit",
       {{"prefix", S(prefix)}, {"clear", J("true")}, {"exempt", J("false")}},
       "refused by policy: --clear takes only --prefix"},
      {"limit",
       {{"prefix", S(prefix)}, {"cap", J("2.5")}, {"note", S("lab")}},
       "refused by policy: --cap is a whole number"},
      {"limit",
       {{"prefix", S(prefix)}, {"cap", J(R"("2")")}, {"note", S("lab")}},
       "refused by policy: --cap is a whole number"},
      {"limit",
       {{"prefix", S(prefix)}, {"note", S("lab")}},
       "refused by policy: give exactly one of --exempt and --cap"},
      {"limit", {{"prefix", S(prefix)}, {"cap", J("0")}, {"note", S("a blocked lab")}}, ""},
      {"limit", {{"prefix", S(prefix)}, {"clear", J("true")}}, ""},
      {"default", {}, "refused by policy: --cap is a whole number (or --clear)"},
      {"default",
       {{"cap", J(R"("3")")}},
       "refused by policy: --cap is a whole number (or --clear)"},
      {"default",
       {{"clear", J("true")}, {"note", S("x")}},
       "refused by policy: --clear takes nothing else"},
  };
  // The cases run in order against one database: the cap of 0 writes the entry that the next case
  // clears. The refusal about giving exactly one of --exempt and --cap is the core's, so that case
  // also shows that the verb lets the request through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + json::Marshal(c.args));
    Response r = call(c.verb, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
    } else {
      EXPECT_EQ(r.error, c.want);
      EXPECT_EQ(r.code, "refused");
    }
  }
  Response blocked = call("show", {});
  ASSERT_TRUE(blocked.ok) << blocked.error;

  // A person of any role, an Owner included, is refused as operator only.
  Remote owner = remote.SeedRemote("owner", "", org);
  // (An orgless verb names the session's org to get past the org check.)
  Response byOwner = remote.SignedCall(owner, "selfserve show", {{"org", S(org)}});
  // Made of the verb's name, a fixed phrase and the row's OperatorWhy, which the first test pins
  // separately.
  EXPECT_EQ(byOwner.error,
            "selfserve show is the instance operator's: the self-serve sign-up limits are the "
            "instance operator's; no org role, Owner included");
}

// --- bug reports -----------------------------------------------------------------

class RecordingBugs : public BugService {
 public:
  // The bug subsystem as the tests need it: fixed answers, with only the arguments of MarkBugFixed
  // written down. The watch-now pass has no method here because it goes through the job runner,
  // which the last test covers.
  Result<core::BugSubmitAnswer> SubmitBug(const Context& ctx, const OrgID&,
                                          const std::optional<PersonID>&,
                                          const std::optional<KeyID>&, std::string_view report,
                                          std::string_view) override {
    // A dry run without a report is the probe that asks whether bug reports are taken at all. The
    // same empty report in a real call is an error, so the order of these two checks matters.
    if (report.empty() && store::IsDryRun(ctx)) return core::BugSubmitAnswer{.probe = true};
    if (report.empty()) return Fail(Error::New("missing --report"));
    return core::BugSubmitAnswer{.submitted = {.id = "bug_1", .status = "queued"}};
  }
  Result<std::vector<core::BugListItem>> ListBugs(const Context&, const OrgID&,
                                                  const std::optional<PersonID>&,
                                                  const std::vector<Role>&) override {
    return std::vector<core::BugListItem>{};
  }
  Result<core::BugShown> ShowBug(const Context&, const OrgID&, std::string_view,
                                 const std::optional<PersonID>&,
                                 const std::vector<Role>&) override {
    // Wraps the core's not-found error, so the test can see that the dispatcher finds the kind
    // through the added text and answers not_found.
    return Fail(Error::Wrap(core::kErrNotFound, "bug report"));
  }
  Result<core::BugWithdrawn> WithdrawBug(const Context&, const OrgID&, std::string_view id,
                                         const std::optional<PersonID>&, const std::vector<Role>&,
                                         std::string_view) override {
    return core::BugWithdrawn{.id = std::string(id), .status = "withdrawn"};
  }
  Result<core::BugFixed> MarkBugFixed(const Context&, std::string_view id, std::string_view version,
                                      std::string_view stage, std::string_view actor) override {
    fixed = fmt::format("{} {} {} {}", id, version, stage, actor);
    return core::BugFixed{.id = std::string(id), .status = "fixed"};
  }
  Result<core::BugReleased> ReleaseBug(const Context&, std::string_view id,
                                       std::string_view) override {
    return core::BugReleased{.id = std::string(id), .was = "needs_person"};
  }
  Result<core::BugWatchStatusAnswer> BugWatchStatus(const Context&,
                                                    std::string_view since) override {
    return core::BugWatchStatusAnswer{.since = std::string(since)};
  }
  std::string fixed;
};

TEST_F(VerbSetsDB, BugVerbsWithoutTheSubsystemNameTheirOperation) {
  // No bug subsystem: each verb names its operation, the probe included.
  struct Case {
    std::string noun_verb;
    Args args;
    bool dry;
    std::string op;
  } unbuilt[] = {
      {"bug submit", {{"org", S(org)}}, true, "SubmitBug"},
      {"bug submit", {{"org", S(org)}, {"report", J("{}")}}, false, "SubmitBug"},
      {"bug list", {{"org", S(org)}}, false, "ListBugs"},
      {"bug show", {{"org", S(org)}, {"id", S("bug_x")}}, false, "ShowBug"},
      {"bug withdraw", {{"org", S(org)}, {"id", S("bug_x")}}, false, "WithdrawBug"},
      {"bug fixed", {{"id", S("bug_x")}, {"version", S("1.2.3")}}, false, "MarkBugFixed"},
      {"bug release", {{"id", S("bug_x")}}, false, "ReleaseBug"},
      {"bug watch-status", {}, false, "BugWatchStatus"},
  };
  for (const Case& c : unbuilt) {
    SCOPED_TRACE(c.noun_verb);
    // Cuts off the four characters of "bug ", so "bug watch-status" is sent as the verb
    // watch-status.
    Response r = Op("bug", c.noun_verb.substr(4), c.args, c.dry);
    EXPECT_EQ(r.error, fmt::format("core: {} isn't built in this build", c.op));
  }
}

TEST_F(VerbSetsDB, BugVerbsGoThroughTheirSeam) {
  auto bugs = std::make_shared<RecordingBugs>();
  api.Deps().Bugs = bugs;
  Remote viewer = remote.SeedRemote("viewer", "", org);
  Response probe = remote.SignedCall(viewer, "bug submit", {{"org", S(org)}}, true);
  ASSERT_TRUE(probe.ok) << probe.error;
  // The report was left out, so this is the probe's answer. The dispatcher puts what the verb
  // returned under would and adds dry_run.
  EXPECT_EQ(probe.result.text, R"({"dry_run":true,"would":{"enabled":true}})");
  Response fixed = Socket("bug", "fixed", {{"id", S("bug_7")}, {"version", S("1.2.3")}});
  ASSERT_TRUE(fixed.ok) << fixed.error;
  // The call gave no stage, so beta is the default that was filled in. The actor is the one used
  // for the operator socket.
  EXPECT_EQ(bugs->fixed, "bug_7 1.2.3 beta operator:local");
  Response shown = remote.SignedCall(viewer, "bug show", {{"org", S(org)}, {"id", S("bug_7")}});
  EXPECT_EQ(shown.code, "not_found");
  Remote owner = remote.SeedRemote("owner", "", org);
  // One set of arguments serves all four verbs although not each of them takes every argument: the
  // refusal by role comes before the arguments matter.
  for (std::string verb : {"bug fixed", "bug release", "bug watch-status", "bug watch-now"}) {
    Response r = remote.SignedCall(owner, verb,
                                   {{"org", S(org)}, {"id", S("bug_7")}, {"version", S("1.2.3")}});
    EXPECT_TRUE(r.error.starts_with(verb + " is the instance operator's: ")) << r.error;
    EXPECT_EQ(r.code, "refused");
  }
}

TEST_F(VerbSetsDB, TheBugWatchPassThroughTheRunner) {
  // Nothing has set a job runner yet, so this call has to come before FakeJobs, which puts one
  // into the core.
  Response none = Socket("bug", "watch-now", {});
  EXPECT_EQ(none.error, "refused by policy: no job runner");
  EXPECT_EQ(none.code, "refused");
  core::ports::testing::JobFuncs& runner = core::ports::testing::FakeJobs(core);
  // The runner exists now but its BugWatchNow hook is still empty, which gives another error than
  // having no runner.
  Response unbuilt = Socket("bug", "watch-now", {});
  EXPECT_EQ(unbuilt.error, "core: jobs BugWatchNow isn't built in this build");

  Result<core::BugWatchCounts> next = Fail(Error::Prefix("jobs", core::kErrBugWatchRunning));
  // The hook holds next by reference, so each assignment below changes what the following call
  // gets without setting the hook again.
  runner.BugWatchNow = [&](const Context&) { return next; };
  Response busy = Socket("bug", "watch-now", {});
  // The error was wrapped with the prefix "jobs" and is still recognised as a pass that is already
  // running, which makes it a conflict and not a plain error.
  EXPECT_EQ(busy.code, "conflict");
  EXPECT_EQ(busy.error, "conflict: jobs: a bug-watch pass is running now; try again when it ends");
  next = Fail(Error::New("bug watch isn't configured"));
  Response other = Socket("bug", "watch-now", {});
  // An error of no known kind keeps its text unchanged and gets the general code.
  EXPECT_EQ(other.error, "bug watch isn't configured");
  EXPECT_EQ(other.code, "error");
  next = core::BugWatchCounts{.cased = 2, .capped = 1};
  Response ran = Socket("bug", "watch-now", {});
  ASSERT_TRUE(ran.ok) << ran.error;
  // Counters that were not set appear as 0, so a reader of the answer finds all six members each
  // time.
  EXPECT_EQ(
      ran.result.text,
      R"({"cased":2,"to_person":0,"dropped_edited":0,"duplicates":0,"deferred":0,"capped":1})");
}

}  // namespace verbs_sets_test
}  // namespace korvel::adminapi
