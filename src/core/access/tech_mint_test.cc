// The tech certificate mint against the real `korvel signer`: orgs made by
// CreateOrg (an active CA and the tech prefix), a tech with a passkey of a
// software authenticator and an approved tech device, and requests sealed
// by the device key as the device API hands them over.
#include "core/access/tech_mint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/home_status.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/tech_live.h"
#include "core/access/test_access_fixture.h"
#include "core/edge/init_edge.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/identity/people.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "dadaze/cert/cert.h"
#include "protocol/documents.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/verify.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A tech of an org: the person, their passkey and their computer's key.
struct MintTech {
  std::string user;
  std::unique_ptr<auth::testing::SoftAuthenticator> authn =
      std::make_unique<auth::testing::SoftAuthenticator>();
  testing::DeviceKey dev;
};

// One signer for the suite: each test makes an org of its own.
class TechMintTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    // The signer checks the tech's passkey for the test authenticators'
    // relying party and the request's audience against its own id.
    if (live_signer.h->config.rp.id != auth::testing::kTestRpId) {
      live_signer.h->Stop();
      live_signer.h->config.rp.id = std::string(auth::testing::kTestRpId);
      Status started = live_signer.h->Start();
      ASSERT_TRUE(started) << started.error().text();
    }
    core.ControllerID = live_signer.h->config.controller_id;
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          notices.push_back({std::string(o), std::string(kind), std::string(msg)});
        };
    InitEdge(core);  // the edge plane the render reads hosted instances and relays from
    org = NewOrg();
    tech = NewTech(org);
  }

  // An org made as the operator makes one; with a kept IPv4 range when v4
  // is set.
  std::string NewOrg(std::string_view v4 = "") {
    CreateOrgReq r{.handle = fmt::format("tm{}", Serial()), .Actor = "operator:local"};
    if (!v4.empty()) r.v4_prefix = *IPPrefix::Parse(v4);
    auto made = CreateOrg(core, ctx, r);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // A person of o with the role and a tech device in the status (none when
  // empty).
  MintTech NewTech(const std::string& o, std::string_view role = "tech",
                   std::string_view device = "approved", std::string home = "") {
    MintTech t{.user = SeedUser(ParsedOrg(home.empty() ? o : home)).Text(),
               .dev = access.Device("ed25519")};
    access.Passkey(ParsedPerson(t.user), *t.authn);
    Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x{}')",
                    t.dev.kid, HexEncode(t.dev.key->Public().Raw)));
    if (!role.empty()) Bind(ParsedOrg(o), ParsedPerson(t.user), role);
    if (!device.empty())
      Sql(fmt::format(
          "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{}', '{}', '{}', '{}')",
          o, t.dev.kid, t.user, device));
    return t;
  }

  // A mint request of t for o at the wall clock (the signer's window).
  protocol::TechMintReq Body(MintTech& t, const std::string& o, int64_t lifetime_s = 3600) {
    now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    protocol::TechMintReq b;
    static_cast<protocol::ReqCommon&>(b) = access.Common(t.dev, "tech-mint", NamedOrg(o));
    b.host_pub = B64UrlEncode(RandomBytes(32));
    b.lifetime_s = lifetime_s;
    b.reason = "printer on floor 2";
    b.auth.kind = "passkey";
    b.caps = {"names.v1"};
    return b;
  }

  // The request with t's passkey assertion, sealed by t's known key as
  // the device API hands it over verified.
  struct Sealed {
    protocol::Verified v;
    protocol::TechMintReq b;
  };
  Sealed Seal(MintTech& t, protocol::TechMintReq b) {
    b.auth.assertion = json::RawJson{access.Assertion(*t.authn, b.nonce)};
    std::string text = json::Marshal(b);
    auto env = protocol::Seal(*t.dev.key, "dev-req", text, false);
    EXPECT_TRUE(env) << env.error().text();
    return {{.Env = *env, .Body = ToBytes(text), .Key = t.dev.key->Public(), .Common = b}, b};
  }
  Answered<TechResult> Mint(MintTech& t, protocol::TechMintReq b, const Context* with = nullptr) {
    Sealed s = Seal(t, std::move(b));
    return TechMint(core, with ? *with : ctx, s.v, s.b);
  }

  std::string Col(const std::string& sql) { return Value(sql); }
  std::string MintCol(const std::string& id, std::string_view col) {
    return Value(fmt::format("SELECT {} FROM tech_mints WHERE id = '{}'", col, id));
  }
  // Stores a setting of o, replacing the value it was created with.
  void Put(const std::string& o, std::string_view key, std::string_view json_value) {
    Sql(
        fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') ON "
                    "CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value",
                    o, key, json_value));
  }
  int64_t Gen(const std::string& o) {
    return std::stoll(Value(fmt::format("SELECT gen FROM generations WHERE org_id = '{}'", o)));
  }
  // An over-limit approval of t's device in state, decided (when not
  // pending) by an Admin of o with an approved admin device who signed
  // `tech approve`; its id.
  std::string Approval(const std::string& o, const MintTech& t, std::string_view state,
                       int64_t lifetime_s, std::string approver_home = "") {
    std::string id = NewID("apr");
    MintTech admin = NewTech(o, "admin", "", std::move(approver_home));
    AdminDevice(ParsedOrg(o), ParsedKey(admin.dev.kid), ParsedPerson(admin.user), "approved");
    auto decision = protocol::Seal(
        *admin.dev.key, "dev-req",
        fmt::format(
            R"({{"op":"admin","org":"{}","verb":"tech approve","args":{{"approval":"{}"}}}})", o,
            id),
        false);
    std::string decided = state == "pending"
                              ? "NULL, NULL"
                              : fmt::format("'user:{}', '{}'", admin.user, decision->Marshal());
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, decided_by, "
        "decision, expires_at) VALUES ('{}', '{}', 'tech-mint-overlimit', "
        "'{{\"kid\":\"{}\",\"user\":\"{}\",\"lifetime_s\":{}}}', 'user:{}', '{}', {}, '{}')",
        id, o, t.dev.kid, t.user, lifetime_s, t.user, state, decided, TS(now + hours(20))));
    return id;
  }

  testing::SignerPart live_signer{*this, core, testing::SignerPart::Installation::kSuite};
  std::string org;
  MintTech tech;
  std::vector<testing::Notice> notices;
};

std::string MintErr(const Status& st) { return st ? "ok" : st.error().text(); }

constexpr std::string_view kWorkingFP =
    "0b7c2a3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// The whole road: the certificate the signer issued carries the group
// "tech", the asked lifetime and addresses leased in the org's tech subnet
// (and its IPv4 range when it has one); the mint is recorded live with its
// audit line; the leases carry one held-until; and without the render
// profile the answer is the recorded mint beside the render refusal.
TEST_F(TechMintTest, MintsThroughTheSigner) {
  for (std::string_view v4 : {"", "10.77.0.0/24"}) {
    SCOPED_TRACE(v4);
    std::string o = v4.empty() ? org : NewOrg(v4);
    MintTech t = v4.empty() ? std::move(tech) : NewTech(o);
    Answered<TechResult> got = Mint(t, Body(t, o, 7200));
    ASSERT_EQ(got.answer.Status, "active") << MintErr(got.err);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(MintErr(got.err), "core: the render profile isn't built in this build");
    EXPECT_TRUE(got.answer.Docs.empty());
    const std::string& id = got.answer.MintID;
    ASSERT_TRUE(id.starts_with("tmt_")) << id;

    std::string fp = MintCol(id, "cert_fp");
    std::string pem = Col(fmt::format("SELECT pem FROM issued_certs WHERE fp = '{}'", fp));
    auto parsed = dadaze::cert::ParsePEM(pem);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const dadaze::cert::Certificate& cert = parsed->cert;
    EXPECT_EQ(cert.Groups(), std::vector<std::string>{"tech"});
    EXPECT_EQ(cert.NotAfter(), got.answer.NotAfter);
    EXPECT_LE(got.answer.NotAfter, now + hours(2) + seconds(1));
    EXPECT_GE(got.answer.NotAfter, now + hours(2) - seconds(2));
    EXPECT_EQ(MintCol(id, "not_after"),
              Col(fmt::format("SELECT '{}'::timestamptz", FormatRFC3339Nano(got.answer.NotAfter))));

    auto v6 = IPAddr::Parse(MintCol(id, "host(v6_addr)"));
    ASSERT_TRUE(v6);
    auto org48 = IPPrefix::Parse(Col(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", o)));
    EXPECT_TRUE(Subnet(*org48, kSubnetTech).Contains(*v6)) << v6->String();
    std::array<uint8_t, 16> b = v6->As16();
    uint64_t iid = 0;
    for (size_t i = 8; i < 16; ++i) iid = iid << 8 | b[i];
    EXPECT_GE(iid, 256u);
    std::vector<std::string> nets;
    for (const IPPrefix& n : cert.Networks()) nets.push_back(n.Addr().String());
    std::vector<std::string> want = {v6->String()};
    if (!v4.empty()) want.push_back(MintCol(id, "host(v4_addr)"));
    EXPECT_EQ(nets, want);
    EXPECT_EQ(MintCol(id, "v4_addr IS NULL"), v4.empty() ? "true" : "false");

    EXPECT_EQ(MintCol(id, "concat_ws('|', state, user_id, kid, reason, approval_id IS NULL, caps)"),
              fmt::format("live|{}|{}|printer on floor 2|t|{{names.v1}}", t.user, t.dev.kid));
    EXPECT_EQ(Col(fmt::format("SELECT count(DISTINCT held_until) || '|' || count(*) || '|' || "
                              "bool_and(purpose = 'tech') FROM addr_leases WHERE device_id = '{}'",
                              id)),
              fmt::format("1|{}|true", v4.empty() ? 1 : 2));
    EXPECT_EQ(Col(fmt::format("SELECT held_until = issued_at + interval '26 hours' FROM "
                              "addr_leases l JOIN tech_mints m ON m.id = l.device_id WHERE m.id = "
                              "'{}' LIMIT 1",
                              id)),
              "true");
    EXPECT_EQ(Col(fmt::format("SELECT concat_ws('|', actor, detail->>'kid', detail->>'fp', "
                              "detail->>'approval', detail->>'reason', detail->>'auth', "
                              "detail ? 'home_org') FROM audit WHERE verb = 'tech.mint' AND "
                              "subject = '{}'",
                              id)),
              fmt::format("user:{}|{}|{}||printer on floor 2|passkey|f", t.user, t.dev.kid, fp));
    EXPECT_EQ(Col(fmt::format("SELECT last_mint_at IS NOT NULL FROM tech_devices WHERE kid = '{}'",
                              t.dev.kid)),
              "true");
  }
}

// A person's live mint is superseded (blocklisted, marked, audited) in the
// first transaction, with the generation bump, before the signer is asked:
// the signer issues the second certificate only because of it.
TEST_F(TechMintTest, SupersedesTheLiveMintFirst) {
  Answered<TechResult> one = Mint(tech, Body(tech, org));
  ASSERT_EQ(one.answer.Status, "active") << MintErr(one.err);
  std::string fp1 = MintCol(one.answer.MintID, "cert_fp");
  int64_t gen = Gen(org);

  Answered<TechResult> two = Mint(tech, Body(tech, org));
  ASSERT_EQ(two.answer.Status, "active") << MintErr(two.err);
  EXPECT_EQ(MintCol(one.answer.MintID, "state"), "superseded");
  EXPECT_EQ(MintCol(two.answer.MintID, "state"), "live");
  EXPECT_EQ(Col(fmt::format("SELECT reason FROM blocklist WHERE fp = '{}'", fp1)),
            "tech-supersede");
  EXPECT_EQ(Col(fmt::format("SELECT concat_ws('|', actor, detail->>'fp', detail->>'by') FROM "
                            "audit WHERE verb = 'tech.supersede' AND subject = '{}'",
                            one.answer.MintID)),
            fmt::format("user:{}|{}|{}", tech.user, fp1, two.answer.MintID));
  EXPECT_GT(Gen(org), gen);
}

// Refusals of the first transaction end the mint before anything of it is
// written and before the signer is asked.
TEST_F(TechMintTest, LifetimeAndRoleRefusals) {
  struct Case {
    std::string name;
    int64_t lifetime_s;
    std::string max;  // tech_lifetime_max, JSON; empty: unset
    std::string want;
  } cases[] = {
      {"zero", 0, "",
       "refused by policy: lifetime 0s is outside (0, 10h0m0s], the org's maximum (never over "
       "10h0m0s, decision 185): ask for 10h0m0s or less"},
      {"negative", -5, "",
       "refused by policy: lifetime -5s is outside (0, 10h0m0s], the org's maximum (never over "
       "10h0m0s, decision 185): ask for 10h0m0s or less"},
      {"past a duration", int64_t{1} << 62, "",
       "refused by policy: lifetime 2562047h47m16s is outside (0, 10h0m0s], the org's maximum "
       "(never over 10h0m0s, decision 185): ask for 10h0m0s or less"},
      {"over the ceiling whatever the setting", 11 * 3600, R"("12h")",
       "refused by policy: lifetime 11h0m0s is outside (0, 10h0m0s], the org's maximum (never "
       "over 10h0m0s, decision 185): ask for 10h0m0s or less"},
      {"over a lower maximum", 3 * 3600, R"("2h")",
       "refused by policy: lifetime 3h0m0s is outside (0, 2h0m0s], the org's maximum (never over "
       "10h0m0s, decision 185): ask for 2h0m0s or less"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string o = NewOrg();
    MintTech t = NewTech(o);
    if (!c.max.empty()) Put(o, "tech_lifetime_max", c.max);
    int64_t gen = Gen(o);
    Answered<TechResult> got = Mint(t, Body(t, o, c.lifetime_s));
    EXPECT_EQ(MintErr(got.err), c.want);
    EXPECT_EQ(got.answer.Status, "");
    EXPECT_EQ(Gen(o), gen);
    EXPECT_EQ(Col(fmt::format("SELECT count(*) FROM addr_leases WHERE org_id = '{}' AND purpose "
                              "= 'tech'",
                              o)),
              "0");
  }

  MintTech viewer = NewTech(org, "viewer");
  EXPECT_EQ(MintErr(Mint(viewer, Body(viewer, org)).err),
            "refused by policy: the user no longer has a tech role in this org");
}

// A lifetime equal to the maximum passes; one over the self-serve lifetime
// waits with why "lifetime"; the 30th mint in 24 h passes (every state of
// the earlier 29 counts) and the 31st waits with why "count"; at 0 mints
// per 24 h every mint waits. A pending answer asks no signer.
TEST_F(TechMintTest, SelfServeLimits) {
  Put(org, "tech_lifetime_max", R"("2h")");
  Answered<TechResult> at_max = Mint(tech, Body(tech, org, 2 * 3600));
  EXPECT_EQ(at_max.answer.Status, "active") << MintErr(at_max.err);
  Put(org, "tech_lifetime_max", R"("4h")");
  Put(org, "tech_selfserve_lifetime", R"("2h")");

  Answered<TechResult> longer = Mint(tech, Body(tech, org, 3 * 3600));
  EXPECT_EQ(longer.answer.Status, "pending_approval");
  EXPECT_TRUE(Is(longer.err.error(), kErrTechPending));
  EXPECT_EQ(MintErr(longer.err), "tech: pending approval: " + longer.answer.Approval);
  EXPECT_EQ(Col(fmt::format("SELECT subject->>'why' || '|' || (subject->>'lifetime_s') FROM "
                            "approvals WHERE id = '{}'",
                            longer.answer.Approval)),
            "lifetime|10800");
  EXPECT_EQ(Col(fmt::format("SELECT concat_ws('|', actor, detail->>'lifetime_s', "
                            "detail->>'mints_24h') FROM audit WHERE verb = 'tech.mint.overlimit' "
                            "AND subject = '{}'",
                            longer.answer.Approval)),
            fmt::format("user:{}|10800|1", tech.user));

  std::string o = NewOrg();
  MintTech t = NewTech(o);
  const char* states[] = {"superseded", "revoked", "expired"};
  for (int i = 0; i < 29; ++i)
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id, "
        "state, caps) VALUES ('{}', '{}', '{}', '{}', now() - interval '23 hours', now() - "
        "interval '22 hours', 'r', '{}', '{}', '{{}}')",
        o, t.user, t.dev.kid, HexEncode(RandomBytes(16)), NewID("tmt"), states[i % 3]));
  Answered<TechResult> thirtieth = Mint(t, Body(t, o));
  EXPECT_EQ(thirtieth.answer.Status, "active") << MintErr(thirtieth.err);
  Answered<TechResult> next = Mint(t, Body(t, o));
  EXPECT_EQ(next.answer.Status, "pending_approval") << MintErr(next.err);
  EXPECT_EQ(Col(fmt::format("SELECT subject->>'why' || '|' || (subject->>'mints_24h') FROM "
                            "approvals WHERE id = '{}'",
                            next.answer.Approval)),
            "count|30");
  EXPECT_EQ(MintCol(thirtieth.answer.MintID, "state"), "live") << "pending supersedes nothing";

  std::string z = NewOrg();
  MintTech zt = NewTech(z);
  Put(z, "tech_mints_per_24h", "0");
  EXPECT_EQ(Mint(zt, Body(zt, z)).answer.Status, "pending_approval");
}

// Asking again: with the pending approval's id the same answer and nothing
// written; without it and a covered lifetime the same id; with a longer
// lifetime a replacement, its two audit lines and the replaced notice.
TEST_F(TechMintTest, AskingAgainOverTheLimits) {
  Put(org, "tech_selfserve_lifetime", R"("1h")");
  Answered<TechResult> first = Mint(tech, Body(tech, org, 2 * 3600));
  ASSERT_EQ(first.answer.Status, "pending_approval") << MintErr(first.err);
  const std::string id = first.answer.Approval;
  auto audits = [&] {
    return Col(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}'", org));
  };
  std::string before = audits();

  protocol::TechMintReq named = Body(tech, org, 2 * 3600);
  named.approval = id;
  Answered<TechResult> again = Mint(tech, named);
  EXPECT_EQ(again.answer.Approval, id);
  EXPECT_EQ(MintErr(again.err), "tech: pending approval: " + id);
  EXPECT_EQ(Mint(tech, Body(tech, org, 3600 + 1)).answer.Approval, id);
  EXPECT_EQ(audits(), before);
  EXPECT_EQ(Col(fmt::format("SELECT count(*) FROM approvals WHERE org_id = '{}'", org)), "1");

  Answered<TechResult> longer = Mint(tech, Body(tech, org, 3 * 3600));
  ASSERT_EQ(longer.answer.Status, "pending_approval");
  EXPECT_NE(longer.answer.Approval, id);
  EXPECT_EQ(Col(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id)), "expired");
  EXPECT_EQ(Col(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                            "'{}' AND verb LIKE 'tech.mint.overlimit%' AND subject IN ('{}', '{}')",
                            org, id, longer.answer.Approval)),
            "tech.mint.overlimit,tech.mint.overlimit.replaced,tech.mint.overlimit");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().kind, "tech-mint-overlimit-replaced");
  EXPECT_EQ(notices.back().msg,
            fmt::format("{} asked again for an over-limit tech mint, now 3h0m0s, on computer {}: "
                        "request {} replaces {}, which can no longer be approved",
                        personLabel(core, ctx, NamedPerson(tech.user)), tech.dev.kid,
                        longer.answer.Approval, id));
}

// A named approval: unknown, denied, not covering, approved (the signer
// checks its signed decision and the mint spends it), then used.
TEST_F(TechMintTest, NamedApprovals) {
  auto named = [&](const std::string& id, int64_t lifetime_s) {
    protocol::TechMintReq b = Body(tech, org, lifetime_s);
    b.approval = id;
    return Mint(tech, b);
  };
  EXPECT_EQ(MintErr(named("apr_nothing", 3600).err),
            "refused by policy: no over-limit approval apr_nothing");
  std::string denied = Approval(org, tech, "denied", 4 * 3600);
  EXPECT_EQ(MintErr(named(denied, 3600).err),
            fmt::format("refused by policy: approval {} is denied", denied));

  std::string ok = Approval(org, tech, "approved", 4 * 3600);
  EXPECT_EQ(MintErr(named(ok, 5 * 3600).err),
            fmt::format("refused by policy: approval {} doesn't cover this request", ok));
  Answered<TechResult> minted = named(ok, 3 * 3600);
  ASSERT_EQ(minted.answer.Status, "active") << MintErr(minted.err);
  EXPECT_EQ(MintCol(minted.answer.MintID, "approval_id"), ok);
  EXPECT_EQ(Col(fmt::format("SELECT state FROM approvals WHERE id = '{}'", ok)), "used");
  EXPECT_EQ(MintErr(named(ok, 3 * 3600).err),
            fmt::format("refused by policy: approval {} is used", ok));
}

// When recording fails after the signer issued, the issued certificate is
// blocklisted ("tech-unrecorded"), so nothing live stays unrecorded and
// the person's next mint goes through at once.
TEST_F(TechMintTest, AnUnrecordedCertificateIsBlocklisted) {
  Sql("CREATE FUNCTION tm_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'recording refused'; END $$;"
      "CREATE TRIGGER tm_refuse BEFORE INSERT ON tech_mints FOR EACH ROW EXECUTE FUNCTION "
      "tm_refuse()");
  Answered<TechResult> got = Mint(tech, Body(tech, org));
  Sql("DROP TRIGGER tm_refuse ON tech_mints; DROP FUNCTION tm_refuse()");
  ASSERT_FALSE(got.err);
  EXPECT_NE(MintErr(got.err).find("recording refused"), std::string::npos) << MintErr(got.err);
  EXPECT_EQ(Col(fmt::format("SELECT concat_ws('|', b.reason, b.cert_not_after = c.not_after) "
                            "FROM issued_certs c JOIN blocklist b ON b.fp = c.fp WHERE "
                            "c.org_id = '{}' AND c.tech_user = '{}'",
                            org, tech.user)),
            "tech-unrecorded|t");
  Answered<TechResult> next = Mint(tech, Body(tech, org));
  EXPECT_EQ(next.answer.Status, "active") << MintErr(next.err);
}

// Two mints of one person at once: the signer issues one, refuses the
// other for the live certificate, and asking again succeeds.
TEST_F(TechMintTest, TwoMintsAtOnce) {
  Sealed req[2] = {Seal(tech, Body(tech, org)), Seal(tech, Body(tech, org))};
  Answered<TechResult> got[2];
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      got[i] = TechMint(core, ctx, req[i].v, req[i].b);
    });
  for (std::thread& t : threads) t.join();
  int active = 0;
  for (const Answered<TechResult>& g : got) {
    if (g.answer.Status == "active")
      ++active;
    else
      EXPECT_FALSE(g.err) << "a mint that didn't issue says why";
  }
  EXPECT_GE(active, 1);
  Answered<TechResult> again = Mint(tech, Body(tech, org));
  EXPECT_EQ(again.answer.Status, "active") << MintErr(again.err);
  // One live mint, and one certificate of the person that isn't listed.
  EXPECT_EQ(Col(fmt::format("SELECT count(*) FROM tech_mints WHERE org_id = '{}' AND state = "
                            "'live'",
                            org)),
            "1");
  EXPECT_EQ(Col(fmt::format("SELECT count(*) FROM issued_certs c WHERE c.org_id = '{}' AND "
                            "c.tech_user = '{}' AND NOT EXISTS (SELECT 1 FROM blocklist b WHERE "
                            "b.fp = c.fp)",
                            org, tech.user)),
            "1");
}

// An outside tech standing on their home org's approval: the first mint
// here records the outside device, writes the first-issued line and the
// notice once; every mint's line names the home; the home's row is stamped.
TEST_F(TechMintTest, OutsideTechStandsOnTheHome) {
  std::string home = NewOrg();
  MintTech visitor = NewTech(home, "tech", "approved");
  Bind(ParsedOrg(org), ParsedPerson(visitor.user), "tech");
  for (int i = 0; i < 2; ++i) {
    Answered<TechResult> got = Mint(visitor, Body(visitor, org));
    ASSERT_EQ(got.answer.Status, "active") << MintErr(got.err);
    EXPECT_EQ(Col(fmt::format("SELECT detail->>'home_org' FROM audit WHERE verb = 'tech.mint' AND "
                              "subject = '{}'",
                              got.answer.MintID)),
              home);
  }
  EXPECT_EQ(Col(fmt::format("SELECT home_org FROM outside_tech_devices WHERE org_id = '{}' AND "
                            "kid = '{}' AND user_id = '{}'",
                            org, visitor.dev.kid, visitor.user)),
            home);
  EXPECT_EQ(Col(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND verb = "
                            "'tech.device.outside.first-issued' AND subject = '{}'",
                            org, visitor.dev.kid)),
            "1");
  std::vector<std::string> outside;
  for (const testing::Notice& n : notices)
    if (n.kind == "outside-tech-device") outside.push_back(n.msg);
  EXPECT_EQ(outside, std::vector<std::string>{fmt::format(
                         "a new tech device {0} of person {1} (home org {2}) connected to this org "
                         "for the first time; block it here with `korvel tech revoke --kid {0}`",
                         visitor.dev.kid, visitor.user, home)});
  EXPECT_EQ(Col(fmt::format("SELECT last_mint_at IS NOT NULL FROM tech_devices WHERE org_id = '{}' "
                            "AND kid = '{}'",
                            home, visitor.dev.kid)),
            "true");
}

// Under a carried home statement an approval by an Admin from another org
// is refused in the first transaction: the person's live mint stays live
// and unlisted, and the generation is not bumped.
TEST_F(TechMintTest, CarriedApproverRefusedBeforeTheSupersede) {
  std::string home = NewOrg();
  std::string other = NewOrg();
  MintTech visitor = NewTech(org, "tech", "approved", home);
  core::ports::testing::FakeHome(core).HomeSource = [](const Context&) {
    return std::string("carried");
  };
  core::ports::testing::FakeHome(core).HomeCarried =
      [](const Context&, const HomeAsk&, std::span<const uint8_t>,
         std::span<const uint8_t>) -> Result<CarriedAnswer> {
    return CarriedAnswer{.Status = HomeStatus::kApproved};
  };
  std::string live = NewID("tmt");
  Sql(fmt::format(
      "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id, "
      "state, caps) VALUES ('{}', '{}', '{}', '{}', now(), now() + interval '1 hour', 'r', '{}', "
      "'live', '{{}}')",
      org, visitor.user, visitor.dev.kid, kWorkingFP, live));
  std::string id = Approval(org, visitor, "approved", 3600, other);
  int64_t gen = Gen(org);

  Context carried =
      WithHomeStatement(ctx, B64UrlEncode(ToBytes("statement")), B64UrlEncode(ToBytes("trust")));
  protocol::TechMintReq b = Body(visitor, org);
  b.approval = id;
  Answered<TechResult> got = Mint(visitor, b, &carried);
  EXPECT_EQ(MintErr(got.err),
            fmt::format("refused by policy: this over-limit mint was approved by an Admin whose "
                        "home is another org: under the carried home approval an Admin of {} (or "
                        "one whose home statement this request carries) must approve it: ask one "
                        "to approve it again",
                        orgLabel(core, ctx, NamedOrg(org))));
  EXPECT_EQ(MintCol(live, "state"), "live");
  EXPECT_EQ(Col(fmt::format("SELECT count(*) FROM blocklist WHERE fp = '{}'", kWorkingFP)), "0");
  EXPECT_EQ(Gen(org), gen);
}

// The rendered documents go out as one sealed "tech" bundle after the
// org's trust document; without "names.v1" the bundle has no names.
TEST_F(TechMintTest, AnswersTheTrustDocumentAndTheSealedBundle) {
  Status started = Init(core, ctx);  // the render profile and the controller key
  ASSERT_TRUE(started) << started.error().text();
  protocol::TechMintReq b = Body(tech, org);
  b.caps = {};
  Answered<TechResult> got = Mint(tech, b);
  ASSERT_TRUE(got.err) << MintErr(got.err);
  ASSERT_EQ(got.answer.Docs.size(), 2u);
  EXPECT_EQ(got.answer.Docs[0].text,
            Col(fmt::format("SELECT convert_from(envelope, 'UTF8') FROM trust_docs WHERE org_id = "
                            "'{}' ORDER BY epoch DESC LIMIT 1",
                            org)));
  const protocol::PublicKey key = ControllerKey(core);
  auto opened = protocol::OpenDoc(got.answer.Docs[1].text, [&](std::string_view) { return key; });
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->doc.kind, "tech");
  EXPECT_EQ(opened->doc.media, "application/json");
  EXPECT_EQ(opened->doc.dev, got.answer.MintID);
  protocol::TechBundle bundle;
  ASSERT_TRUE(json::Unmarshal(AsText(opened->content), &bundle));
  EXPECT_EQ(bundle.tech_mint, got.answer.MintID);
  EXPECT_TRUE(bundle.config.starts_with("pki:\n")) << bundle.config;
  EXPECT_EQ(bundle.not_after, FormatRFC3339(got.answer.NotAfter));
  EXPECT_TRUE(bundle.cert.starts_with("-----BEGIN")) << bundle.cert;
  EXPECT_EQ(AsText(opened->content).find("\"names\""), std::string::npos);
}

class TechMintStepsTest : public testing::PeopleFixture {};

// Every lease lies in subnet 2 with an interface id of at least 256 and
// the held-until given; an insert that fails for another reason than a
// taken address ends with its own error at once.
TEST_F(TechMintStepsTest, LeasesInTheTechSubnet) {
  OrgID o = SeedOrg();
  IPPrefix org48 =
      *IPPrefix::Parse(Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", o)));
  Time held = now + hours(3);
  std::vector<IPAddr> got;
  ASSERT_TRUE(core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
    for (int i = 0; i < 40; ++i)
      got.push_back(KORVEL_TRY(allocTech(ctx, tx, org48, "tmt_x", held)));
    return Ok();
  }));
  for (const IPAddr& a : got) {
    EXPECT_TRUE(Subnet(org48, kSubnetTech).Contains(a)) << a.String();
    std::array<uint8_t, 16> b = a.As16();
    uint64_t iid = 0;
    for (size_t i = 8; i < 16; ++i) iid = iid << 8 | b[i];
    EXPECT_GE(iid, 256u) << a.String();
  }
  EXPECT_EQ(Value(fmt::format("SELECT count(*) || '|' || bool_and(held_until = '{}') FROM "
                              "addr_leases WHERE org_id = '{}' AND device_id = 'tmt_x'",
                              TS(held), o)),
            "40|true");

  // Row security of another org refuses the insert: no retry, its own error.
  OrgID other = SeedOrg();
  Status st = core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(tx.Rescope(ctx, other));
    Result<IPAddr> a = allocTech(ctx, tx, org48, "tmt_y", held);
    if (a) return Ok();
    return Fail(a.error());
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), kErrNoFreeTechAddress)) << st.error().text();
  EXPECT_NE(st.error().text().find("row-level security"), std::string::npos) << st.error().text();
}

// The first outside mint of a device for a person writes its audit line
// once; later ones find it.
TEST_F(TechMintStepsTest, FirstOutsideMintIsNotedOnce) {
  OrgID o = SeedOrg();
  const std::string kid = "k" + std::string(26, 'd'), user = "usr_" + std::string(26, 'A');
  std::vector<bool> firsts;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
      firsts.push_back(KORVEL_TRY(noteFirstOutsideMint(ctx, tx, o, ParsedKey(kid),
                                                       ParsedPerson(user), ParsedOrg("org_home"))));
      return Ok();
    }));
  EXPECT_EQ(firsts, (std::vector<bool>{true, false}));
  EXPECT_EQ(Value(fmt::format("SELECT count(*) || '|' || min(actor) || '|' || min(detail->>"
                              "'home_org') FROM audit WHERE org_id = '{}' AND verb = "
                              "'tech.device.outside.first-issued' AND subject = '{}'",
                              o, kid)),
            "1|user:" + user + "|org_home");
}

// The policy: the 10 h ceiling whatever the settings, the self-serve
// lifetime never over the maximum, the mint count's default and 0.
TEST(TechMintPolicy, ReadsTheSettings) {
  struct Case {
    SettingsMap m;
    Duration self, max;
    int64_t per;
  } cases[] = {
      {{}, hours(10), hours(10), 30},
      {{{"tech_lifetime_max", R"("12h")"}, {"tech_selfserve_lifetime", R"("11h")"}},
       hours(10),
       hours(10),
       30},
      {{{"tech_lifetime_max", R"("3h")"}, {"tech_selfserve_lifetime", R"("5h")"}},
       hours(3),
       hours(3),
       30},
      {{{"tech_selfserve_lifetime", R"("1h")"}, {"tech_mints_per_24h", "0"}},
       hours(1),
       hours(10),
       0},
      {{{"tech_mints_per_24h", "7"}}, hours(10), hours(10), 7},
  };
  for (const Case& c : cases) {
    TechPolicy p = techPolicy(c.m);
    EXPECT_EQ(p.SelfServe, c.self);
    EXPECT_EQ(p.Max, c.max);
    EXPECT_EQ(p.Per24h, c.per);
  }
}

}  // namespace
}  // namespace korvel::core
