/*
 * Tests tech mints against a database: rows are seeded with plain SQL, the function under test
 * runs, and results are mostly compared as text. TechLiveTest gives each test an org, a person and
 * a key. TechRenderTest builds on it with a signer, the edge plane and an org made by CreateOrg,
 * because rendering needs that org's trust document. Live turns each outcome of LiveTechMint into
 * one string, which lets the tables compare refusals word for word. Time is the fixture's now,
 * which a test moves instead of waiting.
 */
#include "core/access/tech_live.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/edge/init_edge.h"
#include "core/identity/test_home_fixture.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A linux layout under the org's tech root (handle h).
protocol::AgentInfo LinuxLayout(std::string_view h) {
  std::string root = fmt::format("/var/lib/korvel/tech/{}/", h);
  // version, arch and hostname are filled in so that a test can see them missing from what is
  // stored.
  return {.version = "1.2.3",
          .os = "linux",
          .arch = "amd64",
          .pki = protocol::AgentPKI{.cert = root + "host.crt", .key = root + "host.key"},
          .tun_dev = "kz-ab12",
          .hostname = "bench-pc"};
}

// The people fixture with the home part.
class TechLiveTest : public testing::PeopleFixture, public testing::HomePart {
 protected:
  // PeopleFixture is the first base, so it is constructed before HomePart is handed this object.
  TechLiveTest() : HomePart(*this, *this, *this) {}
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // asked for before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    handle = HandleOf(ParsedOrg(org));
    user = SeedUser(ParsedHome(org));
    kid = NewKey();
  }

  // id is what a tech instance asks with; fp links the mint to its blocklist entry and its issued
  // certificate.
  struct Mint {
    std::string id, fp;
  };
  // A mint of user on key k in o, ending at not_after, its layout (JSON or
  // "" for none) as given.
  Mint SeedMint(const std::string& o, const std::string& u, const std::string& k,
                std::string_view state = "live", std::optional<Time> not_after = std::nullopt,
                std::string_view agent = "") {
    Mint m{.id = NewID("tmt"), .fp = HexEncode(RandomBytes(32))};
    // issued_at lies five minutes before now, so a mint seeded as ended one minute ago still
    // starts before it ends.
    Time end = not_after.value_or(now + hours(1));
    // The quotes are added here and not in the statement, because a quoted NULL would be a text.
    std::string agent_sql = agent.empty() ? "NULL" : fmt::format("'{}'", agent);
    // Serial() fills the second group of the address, while the tail ":2::1234" is fixed and can
    // be looked for in a rendered device.
    Sql(fmt::format(
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id, "
        "state, v6_addr, caps, agent) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', 'fix', '{}', "
        "'{}', 'fd00:{:x}:2::1234', '{{names.v1}}', {})",
        o, u, k, m.fp, TS(now - minutes(5)), TS(end), m.id, state, Serial(), agent_sql));
    return m;
  }
  // user's tech device row for key k in o.
  void TechDevice(const std::string& o, const std::string& k, const std::string& u,
                  std::string_view status, std::string_view outside_home = "",
                  std::optional<Time> local_until = std::nullopt) {
    // outside_home decides what kind of row this is. When given, outside_local is set as well and
    // LiveTechMint treats the row as a local approval of an outside person. When empty, both
    // columns are NULL and the row is the org's plain decision.
    std::string local = outside_home.empty() ? "NULL" : "'home-unreachable'";
    std::string home = outside_home.empty() ? "NULL" : fmt::format("'{}'", outside_home);
    std::string until = local_until ? fmt::format("'{}'", TS(*local_until)) : "NULL";
    Sql(
        fmt::format("INSERT INTO tech_devices (org_id, kid, user_id, status, name, outside_local, "
                    "outside_home, local_until) VALUES ('{}', '{}', '{}', '{}', 'pc', {}, {}, {})",
                    o, k, u, status, local, home, until));
  }
  void OutsideRecord(const std::string& o, const std::string& k, const std::string& u,
                     std::string_view home) {
    // The record approves nothing by itself: LiveTechMint also needs a home check that confirms
    // it.
    Sql(fmt::format(
        "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{}', '{}', "
        "'{}', '{}')",
        o, k, u, home));
  }
  void Block(const std::string& o, const std::string& k) {
    // The row names a key and no person, so it stops the mints of everybody who uses that key in
    // o.
    Sql(fmt::format(
        "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{}', '{}', 'user:x')", o,
        k));
  }
  void Blocklist(const std::string& o, const std::string& fp, std::string_view reason) {
    // The end is one hour from the database's clock and not the mint's own not_after. ListedAs can
    // therefore tell an entry made here from one that revokeLiveTechMints wrote.
    Sql(fmt::format(
        "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{}', '{}', '{}', "
        "now() + interval '1 hour')",
        o, fp, reason));
  }

  // LiveTechMint of id with key k in o: "ok" or the error's text.
  std::string Live(std::string_view o, const std::string& id, const std::string& k,
                   const HomeTechCheck& home = nullptr, const HomeOnlyCheck& home_only = nullptr) {
    std::string got;
    Status st = core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
      Result<store::db::TechMint> m =
          LiveTechMint(core, ctx, tx, id, ParsedKey(k), home, home_only, now);
      // The lambda returns Ok even after a refusal, so the refusal's text stays in got and st
      // reports only a failure of the transaction itself. The id is compared too, so that a
      // different row can't pass as "ok".
      got = m ? (m->id == id ? "ok" : "wrong mint " + m->id.value_or("")) : m.error().text();
      return Ok();
    });
    return st ? got : st.error().text();
  }

  std::string MintState(const std::string& o, const std::string& id) {
    return Value(
        fmt::format("SELECT state FROM tech_mints WHERE org_id = '{}' AND id = '{}'", o, id));
  }
  std::string ListedAs(const std::string& o, const std::string& fp) {
    // Gives the reason and whether the entry ends with its mint: "tech-revoke true" means that the
    // mint's not_after was copied. When no entry is found, the callers expect "<null>".
    return Value(fmt::format(
        "SELECT reason || ' ' || (cert_not_after = (SELECT not_after FROM tech_mints t WHERE "
        "t.org_id = b.org_id AND t.cert_fp = b.fp))::text FROM blocklist b WHERE org_id = '{}' "
        "AND fp = '{}'",
        o, fp));
  }

  std::string org, handle, user, kid;
};

// The stored layout keeps only os, pki and tun_dev; refusals carry the
// layout check's fault behind "tech mint layout: ".
TEST_F(TechLiveTest, LayoutAtTheMint) {
  // Each case starts from the valid linux layout and states only what it changes.
  auto with = [&](auto change) {
    protocol::AgentInfo a = LinuxLayout(handle);
    change(a);
    return std::optional<protocol::AgentInfo>(a);
  };
  std::string root = fmt::format("/var/lib/korvel/tech/{}/", handle);
  std::string win = fmt::format("C:\\ProgramData\\Korvel\\tech\\{}\\", handle);
  // want also picks the check. A text starting with "refused" is compared with the error, "none"
  // expects nothing to be stored, and an empty text expects a layout that reads back unchanged.
  // Other text is the exact JSON.
  struct Case {
    std::string name;
    std::optional<protocol::AgentInfo> agent;
    std::string want;  // the stored JSON, "none", or the error
  };
  // In "adapter of 13" the part after "kz-" is the 13 letters a to m. The valid layout has four
  // characters there, "ab12".
  std::vector<Case> cases = {
      {"no agent", std::nullopt, "none"},
      {"neither pki nor tun_dev", protocol::AgentInfo{.version = "1", .os = "linux"}, "none"},
      {"linux", with([](protocol::AgentInfo&) {}),
       fmt::format(R"({{"version":"","os":"linux","arch":"","dadaze":"","identity_backend":"",)"
                   R"("pki":{{"cert":"{0}host.crt","key":"{0}host.key"}},"tun_dev":"kz-ab12"}})",
                   root)},
      {"windows with capitals and blanks", with([&](protocol::AgentInfo& a) {
         // The layout check accepts this spelling, and the read-back below expects it with its
         // blanks and capital.
         a.os = " Windows ";
         a.pki = protocol::AgentPKI{
             .ca = win + "ca.crt", .cert = win + "host.crt", .key = win + "host.key"};
       }),
       ""},
      {"pki without tun_dev", with([](protocol::AgentInfo& a) { a.tun_dev.clear(); }),
       "refused by policy: tech mint layout: agent: a tech layout reports both pki and tun_dev "
       "(or neither)"},
      {"tun_dev without pki", with([](protocol::AgentInfo& a) { a.pki.reset(); }),
       "refused by policy: tech mint layout: agent: a tech layout reports both pki and tun_dev "
       "(or neither)"},
      {"adapter of 13", with([](protocol::AgentInfo& a) { a.tun_dev = "kz-abcdefghijklm"; }),
       "refused by policy: tech mint layout: agent.tun_dev \"kz-abcdefghijklm\": a tech "
       "instance's adapter is kz-<short id>"},
      {"adapter with a capital", with([](protocol::AgentInfo& a) { a.tun_dev = "kz-Ab1"; }),
       "refused by policy: tech mint layout: agent.tun_dev \"kz-Ab1\": a tech instance's adapter "
       "is kz-<short id>"},
      {"macos paths", with([](protocol::AgentInfo& a) { a.os = "macos"; }),
       "refused by policy: tech mint layout: agent.pki: os \"macos\": a tech instance reports "
       "windows or linux paths"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::optional<json::RawJson>> got = techLayout(core, ctx, ParsedOrg(org), tc.agent);
    if (tc.want.starts_with("refused")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), tc.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    if (tc.want == "none") {
      EXPECT_FALSE(got->has_value());
    } else if (!tc.want.empty()) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->text, tc.want);
    } else {
      // What is stored reads back as the same layout.
      ASSERT_TRUE(got->has_value());
      Result<protocol::AgentInfo> back = techMintLayout((*got)->text, handle);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->os, tc.agent->os);
      EXPECT_EQ(back->pki, tc.agent->pki);
      EXPECT_EQ(back->tun_dev, tc.agent->tun_dev);
      // The layout reported "1.2.3", so an empty version shows that it wasn't stored.
      EXPECT_EQ(back->version, "");
    }
  }
  // The org is read: an org that isn't there ends the check with its error.
  EXPECT_FALSE(techLayout(core, ctx, ParsedOrg("org_missing"), LinuxLayout(handle)));
}

// A stored layout is read back and checked under the handle given now.
TEST(TechMintLayout, ReadBack) {
  // This is the whole agent, not the reduced form that techLayout stores. Reading back accepts the
  // additional members.
  std::string stored = json::Marshal(LinuxLayout("acme"));
  EXPECT_TRUE(techMintLayout("", "acme"));
  Result<protocol::AgentInfo> null_layout = techMintLayout("null", "acme");
  ASSERT_TRUE(null_layout);
  EXPECT_EQ(*null_layout, protocol::AgentInfo{});
  Result<protocol::AgentInfo> ok = techMintLayout(stored, "acme");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->tun_dev, "kz-ab12");

  // Only the handle differs from the accepted call above. The stored path begins with
  // ".../tech/acme/", which isn't under ".../tech/acme2/", so an org's new handle makes its old
  // layouts fail.
  Result<protocol::AgentInfo> renamed = techMintLayout(stored, "acme2");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(),
            "refused by policy: tech mint layout: agent.pki.cert: "
            "\"/var/lib/korvel/tech/acme/host.crt\" isn't under this org's tech root "
            "(/var/lib/korvel/tech/acme2/)");
  EXPECT_TRUE(Is(renamed.error(), kErrRefused));

  // The JSON breaks off after its first key. Just the start of the message is compared, as the
  // rest is the parser's own wording.
  Result<protocol::AgentInfo> broken = techMintLayout(R"({"os":)", "acme");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().text().starts_with("refused by policy: tech mint layout doesn't parse: "))
      << broken.error().text();
}

// Each check in its order; the first that fails names the refusal.
TEST_F(TechLiveTest, LiveMintChecksInOrder) {
  // These lambdas take the place of asking a home org; a nullptr in a case means that the caller
  // passed no check.
  auto confirms = [](const OrgID&, const PersonID&) { return true; };
  auto denies = [](const OrgID&, const PersonID&) { return false; };
  auto home_only = [](const PersonID&) { return true; };
  const std::string unknown = "refused by policy: unknown tech mint";
  const std::string not_approved = "refused by policy: the tech device isn't approved";

  // seed returns the mint to ask for, which need not be one that it stored.
  struct Case {
    std::string name;
    // Seeds the state for a new person and key; the mint to ask for.
    std::function<Mint(const std::string& u, const std::string& k)> seed;
    HomeTechCheck home;
    HomeOnlyCheck only;
    std::string want;  // with {} for the mint id
  };
  std::vector<Case> cases = {
      {"own approval",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         return SeedMint(org, u, k);
       },
       nullptr, nullptr, "ok"},
      {"unknown id",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         SeedMint(org, u, k);
         // The person is approved and holds a live mint, so the refusal can come only from the id.
         return Mint{.id = NewID("tmt")};
       },
       nullptr, nullptr, unknown},
      {"superseded and blocklisted",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         Mint m = SeedMint(org, u, k, "superseded");
         // The blocklist would refuse this mint too. The answer names the state because the state
         // is checked first.
         Blocklist(org, m.fp, "tech-supersede");
         return m;
       },
       nullptr, nullptr, "refused by policy: tech mint {} is superseded"},
      {"live past not_after",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         // Ends exactly at now, the first moment at which a mint counts as expired although its
         // state is still live.
         return SeedMint(org, u, k, "live", now);
       },
       nullptr, nullptr, "refused by policy: tech mint {} is expired"},
      {"blocklisted while live, key blocked too",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         Mint m = SeedMint(org, u, k);
         Blocklist(org, m.fp, "device-release");
         // Both the blocklist and the key's block apply; "was revoked" wins because the blocklist
         // is read first.
         Block(org, k);
         return m;
       },
       nullptr, nullptr, "refused by policy: tech mint {} was revoked"},
      {"key blocked, row approved",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         // An approved row and a confirming home don't help once the key is blocked.
         Block(org, k);
         return SeedMint(org, u, k);
       },
       confirms, nullptr, not_approved},
      {"row pending",
       [&](auto& u, auto& k) {
         // A confirming home doesn't rescue a pending row here, since there is no outside record
         // to ask it about.
         TechDevice(org, k, u, "pending");
         return SeedMint(org, u, k);
       },
       confirms, nullptr, not_approved},
      {"approved here but home-only, no outside record",
       [&](auto& u, auto& k) {
         // home_only sets this org's own approval aside, and without an outside record nothing
         // else is left to stand on.
         TechDevice(org, k, u, "approved");
         return SeedMint(org, u, k);
       },
       confirms, home_only, not_approved},
      {"approved here, home-only, home confirms the record",
       [&](auto& u, auto& k) {
         TechDevice(org, k, u, "approved");
         // The same state as in the case before plus the record, which is what turns the refusal
         // into "ok".
         OutsideRecord(org, k, u, SeedOrg());
         return SeedMint(org, u, k);
       },
       confirms, home_only, "ok"},
      {"outside record, home confirms",
       [&](auto& u, auto& k) {
         OutsideRecord(org, k, u, SeedOrg());
         return SeedMint(org, u, k);
       },
       confirms, nullptr, "ok"},
      {"outside record, home denies",
       [&](auto& u, auto& k) {
         OutsideRecord(org, k, u, SeedOrg());
         return SeedMint(org, u, k);
       },
       denies, nullptr, not_approved},
      {"outside record, no home check",
       [&](auto& u, auto& k) {
         // The record is the same as in the accepted case, but an empty home check confirms
         // nothing.
         OutsideRecord(org, k, u, SeedOrg());
         return SeedMint(org, u, k);
       },
       nullptr, nullptr, not_approved},
      {"outside record, row revoked here",
       [&](auto& u, auto& k) {
         // The home would confirm, but this org's own revoke is looked at before the home is
         // asked.
         TechDevice(org, k, u, "revoked");
         OutsideRecord(org, k, u, SeedOrg());
         return SeedMint(org, u, k);
       },
       confirms, nullptr, not_approved},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one org, so a new person and key keep the block or approval of one case out
    // of the next.
    std::string u = SeedUser(ParsedHome(org)).Text(), k = NewKey();
    Mint m = tc.seed(u, k);
    // want is known only at run time, hence fmt::runtime. A text without {} simply ignores the id.
    EXPECT_EQ(Live(org, m.id, k, tc.home, tc.only), fmt::format(fmt::runtime(tc.want), m.id));
  }

  // Another key presenting a real mint id answers exactly as an unknown id.
  Mint m = SeedMint(org, user, kid);
  TechDevice(org, kid, user, "approved");
  EXPECT_EQ(Live(org, m.id, kid), "ok");
  EXPECT_EQ(Live(org, m.id, NewKey()), unknown);
  // Another org's transaction doesn't see the mint.
  EXPECT_EQ(Live(SeedOrg(), m.id, kid), unknown);
}

// This org's own approval of an outside person's device holds while local
// approval is on, the approval hasn't lapsed and the home confirms.
TEST_F(TechLiveTest, LocalOutsideApproval) {
  OrgID home = SeedOrg();
  std::string asked_home, asked_user;
  // Keeps the arguments, to show that the home asked is the row's outside_home and the person is
  // the mint's.
  auto confirms = [&](const OrgID& h, const PersonID& u) {
    asked_home = h;
    asked_user = u;
    return true;
  };
  auto denies = [](const OrgID&, const PersonID&) { return false; };
  // Settings are stored as JSON, so the quotes inside the raw string belong to the value.
  Setting(ParsedOrg(org), "outside_local_approval", R"("24h")");

  std::string u = SeedUser(home).Text();
  // The approval outlasts the mint: it runs for two hours, while SeedMint's default end is one
  // hour away.
  TechDevice(org, kid, u, "approved", home, now + hours(2));
  Mint m = SeedMint(org, u, kid);
  EXPECT_EQ(Live(org, m.id, kid, confirms), "ok");
  EXPECT_EQ(asked_home, home.Text());
  EXPECT_EQ(asked_user, u);
  EXPECT_EQ(Live(org, m.id, kid, denies), "refused by policy: the tech device isn't approved");
  EXPECT_EQ(Live(org, m.id, kid), "refused by policy: the tech device isn't approved");

  // local_until passes.
  now += hours(2);
  // The first mint ended an hour ago on the moved clock and would be refused as expired. A new one
  // gets as far as the approval, whose local_until now equals now and so counts as lapsed.
  Mint later = SeedMint(org, u, kid);
  EXPECT_EQ(Live(org, later.id, kid, confirms),
            "refused by policy: the tech device isn't approved");
  // With the clock back, m is live and its approval runs again, so the next refusal can come only
  // from the switch.
  now -= hours(2);

  // Local approval switched off.
  Setting(ParsedOrg(org), "outside_local_approval", R"("off")");
  EXPECT_EQ(Live(org, m.id, kid, confirms), "refused by policy: the tech device isn't approved");

  // Without local_until the approval doesn't lapse.
  Setting(ParsedOrg(org), "outside_local_approval", R"("24h")");
  // A second key gets its own row, since the row of kid already carries a local_until.
  std::string k2 = NewKey();
  TechDevice(org, k2, u, "approved", home);
  Mint m2 = SeedMint(org, u, k2);
  EXPECT_EQ(Live(org, m2.id, k2, confirms), "ok");
}

// Every live mint of the key (of one person, or of all) is blocklisted with
// the reason and the mint's end, then marked revoked; the generation moves
// even when nothing was live.
TEST_F(TechLiveTest, RevokeLiveMints) {
  TechDevice(org, kid, user, "approved");
  std::string other = SeedUser(ParsedHome(org)).Text();
  TechDevice(org, kid, other, "approved");
  // Five mints that differ from one another in end, state, person or key, so that each condition
  // of the revoke has one that it must catch or leave alone.
  Mint mine = SeedMint(org, user, kid);
  Mint mine_expired = SeedMint(org, user, kid, "live", now - minutes(1));
  Mint mine_old = SeedMint(org, user, kid, "superseded");
  Mint theirs = SeedMint(org, other, kid);
  Mint elsewhere = SeedMint(org, user, NewKey());

  auto revoke = [&](std::string_view u, std::string_view reason) -> Result<int64_t> {
    // Shows up as the result only if the transaction succeeded without running the lambda.
    Result<int64_t> n = Fail("not run");
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      n = revokeLiveTechMints(core, ctx, tx, ParsedOrg(org), ParsedKey(kid),
                              u.empty() ? std::nullopt : std::optional(ParsedPerson(u)), reason);
      // Unlike in Live, the error is passed on, so a failed revoke also ends the transaction as
      // failed.
      return n ? Ok() : Fail(n.error());
    });
    if (!st) return Fail(st.error());
    return n;
  };

  int64_t gen = Gen(ParsedOrg(org));
  Result<int64_t> n = revoke(user, "tech-revoke");
  ASSERT_TRUE(n) << n.error().text();
  // mine and mine_expired: the second has ended, but its state is still live. mine_old is
  // superseded, theirs belongs to another person and elsewhere to another key.
  EXPECT_EQ(*n, 2);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(MintState(org, mine.id), "revoked");
  EXPECT_EQ(MintState(org, mine_expired.id), "revoked");
  EXPECT_EQ(MintState(org, mine_old.id), "superseded");
  EXPECT_EQ(MintState(org, theirs.id), "live");
  EXPECT_EQ(MintState(org, elsewhere.id), "live");
  EXPECT_EQ(ListedAs(org, mine.fp), "tech-revoke true");
  EXPECT_EQ(ListedAs(org, mine_expired.fp), "tech-revoke true");
  EXPECT_EQ(ListedAs(org, theirs.fp), "<null>");
  // The certificate is on the blocklist by now as well, but the state is checked first, so the
  // text says "is revoked" and not "was revoked".
  EXPECT_EQ(Live(org, mine.id, kid),
            fmt::format("refused by policy: tech mint {} is revoked", mine.id));
  EXPECT_EQ(Live(org, theirs.id, kid), "ok");

  // Every person's, keeping an entry already listed under another reason.
  Blocklist(org, theirs.fp, "device-release");
  n = revoke("", "tech-block");
  ASSERT_TRUE(n) << n.error().text();
  // theirs is the key's last live mint. It counts even though its certificate was listed
  // beforehand.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(MintState(org, theirs.id), "revoked");
  // The reason and the end are those of the earlier entry; "false" shows that the mint's not_after
  // didn't replace its end.
  EXPECT_EQ(ListedAs(org, theirs.fp), "device-release false");
  EXPECT_EQ(MintState(org, elsewhere.id), "live");

  // Read again because the two revokes before have already moved the generation.
  gen = Gen(ParsedOrg(org));
  n = revoke("", "tech-block");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  // None of the three revokes wrote an audit line; that is left to the callers.
  EXPECT_EQ(AuditLines(ParsedOrg(org)), 0);
}

// Renders with the built renderer, so the org is made as the operator makes
// one (its CA and trust document render); the mint's certificate row is a
// stand-in.
class TechRenderTest : public TechLiveTest {
 protected:
  void SetUp() override {
    TechLiveTest::SetUp();
    // The base SetUp may have returned early, in which case org and kid were never filled.
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    Status started = Init(core, ctx);  // the render profile
    ASSERT_TRUE(started) << started.error().text();
    InitEdge(core);  // the edge plane the render reads hosted instances and relays from
    auto made =
        CreateOrg(core, ctx,
                  CreateOrgReq{.handle = fmt::format("tr{}", Serial()), .Actor = "operator:local"});
    ASSERT_TRUE(made) << made.error().text();
    // Replaces the org, handle and person that the base seeded. kid stays, as NewKey made it
    // without an org.
    org = made->id;
    handle = HandleOf(ParsedOrg(org));
    user = SeedUser(ParsedHome(org));
    // Goes into ca_id of the certificate row below.
    std::string ca = Value(
        fmt::format("SELECT id FROM cas WHERE org_id = '{}' AND state = 'active' LIMIT 1", org));
    // A later epoch that isn't current: the current document is the one read.
    Sql(
        fmt::format("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                    "('{}', 99, 'old', 'ctl_a', 'superseded')",
                    org));
    // Gives the snapshot test a known value to find among the settings.
    Setting(ParsedOrg(org), "tech_names", R"("off")");
    mint = SeedMint(org, user, kid, "live", std::nullopt, json::Marshal(LinuxLayout(handle)));
    // The row carries mint.fp, by which RenderTech finds the certificate, so the mint has to be
    // seeded first. The pem is a marker text that RenderTech passes on unchanged.
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', 'tech', "
        "'\\x02', '{{fd00::1/128}}', now(), now() + interval '1 hour', 'tech', 'live', "
        "'-----BEGIN DADAZE CERT-----')",
        mint.fp, org, ca));
  }
  std::string Current(std::string_view col) {
    // col is pasted in as SQL, so it may be an expression such as a conversion of the envelope to
    // text.
    return Value(fmt::format("SELECT {} FROM trust_docs WHERE org_id = '{}' AND state = 'current'",
                             col, org));
  }

  // A member of the derived class, so it is destroyed before the base parts that it was given.
  testing::SignerPart live_signer{*this, core, testing::SignerPart::Installation::kSuite};
  Mint mint;
};

TEST_F(TechRenderTest, SnapshotAndCertDocument) {
  // Taken before the rendering and compared afterwards, which also shows that rendering doesn't
  // move the generation.
  int64_t gen = Gen(ParsedOrg(org));
  Result<Snapshot> s = RenderTech(core, ctx, ParsedOrg(org), mint.id, {"names.v1"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Org.id, org);
  EXPECT_EQ(AsText(s->TrustEnv), Current("convert_from(envelope, 'UTF8')"));
  // The superseded document has epoch 99, so choosing the highest epoch instead of the current
  // document would fail here.
  EXPECT_EQ(std::to_string(s->TrustEpoch), Current("epoch"));
  EXPECT_EQ(s->TrustCtl, Current("controller_id"));
  EXPECT_EQ(s->Gen, gen);
  EXPECT_EQ(s->Settings.at("tech_names"), R"("off")");

  const store::db::Device& d = s->Device;
  EXPECT_EQ(d.id, mint.id);
  EXPECT_EQ(d.org_id, ParsedOrg(org));
  EXPECT_EQ(d.kid, kid);
  EXPECT_EQ(d.kind, DeviceKind::kEndpoint);
  EXPECT_EQ(d.name, "tech " + user);
  EXPECT_EQ(d.status, DeviceStatus::kActive);
  EXPECT_EQ(d.groups, std::vector<std::string>{"tech"});
  EXPECT_EQ(d.zone, "tech");
  EXPECT_TRUE(d.profiles.empty());
  // Only the tail is compared, as the second group comes from Serial() and differs between mints.
  EXPECT_TRUE(d.v6_addr.String().ends_with(":2::1234")) << d.v6_addr.String();
  // SeedMint sets no v4 address.
  EXPECT_FALSE(d.v4_addr);
  EXPECT_EQ(d.agent.text, "{}");
  EXPECT_EQ(d.caps, std::vector<std::string>{"names.v1"});

  // The cert, then the configuration rendered with the mint's layout, then
  // the names its "names.v1" asks for.
  ASSERT_EQ(s->Docs.size(), 3u);
  EXPECT_EQ(s->Docs[0].Kind, DocKind::kCert);
  EXPECT_EQ(s->Docs[0].Media, "application/x-pem-file");
  EXPECT_EQ(AsText(s->Docs[0].Content), "-----BEGIN DADAZE CERT-----");
  EXPECT_EQ(s->Docs[1].Kind, DocKind::kConfig);
  const std::string cfg(AsText(s->Docs[1].Content));
  EXPECT_NE(cfg.find("kz-ab12"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(LinuxLayout(handle).pki->cert), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(LinuxLayout(handle).pki->key), std::string::npos) << cfg;
  EXPECT_EQ(s->Docs[2].Kind, DocKind::kNames);
}

// A mint without a layout renders with an empty one; a layout that no
// longer passes under the org's handle, and missing rows, end the rendering
// before the renderer runs.
TEST_F(TechRenderTest, LayoutAndMissingRows) {
  Sql(fmt::format("UPDATE tech_mints SET agent = NULL WHERE id = '{}'", mint.id));
  // The mint's row still holds the cap "names.v1", but the caps passed in are empty and those
  // decide, so there are two documents and no names.
  Result<Snapshot> bare = RenderTech(core, ctx, ParsedOrg(org), mint.id, {});
  ASSERT_TRUE(bare) << bare.error().text();
  ASSERT_EQ(bare->Docs.size(), 2u);
  const std::string cfg(AsText(bare->Docs[1].Content));
  EXPECT_EQ(cfg.find("kz-ab12"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find(LinuxLayout(handle).pki->key), std::string::npos) << cfg;

  // Paths under another handle's root take the place of a layout stored before the org's handle
  // changed.
  Sql(fmt::format("UPDATE tech_mints SET agent = '{}' WHERE id = '{}'",
                  json::Marshal(LinuxLayout("elsewhere")), mint.id));
  Result<Snapshot> moved = RenderTech(core, ctx, ParsedOrg(org), mint.id, {});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(
      moved.error().text().starts_with("refused by policy: tech mint layout: agent.pki.cert: "))
      << moved.error().text();

  Result<Snapshot> unknown = RenderTech(core, ctx, ParsedOrg(org), NewID("tmt"), {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), store::kErrNoRows)) << unknown.error().text();

  // The layout is still the refused one from above. The certificate is read before the layout is
  // checked, so the missing row is the error and not the layout.
  Sql(fmt::format("DELETE FROM issued_certs WHERE fp = '{}'", mint.fp));
  Result<Snapshot> no_cert = RenderTech(core, ctx, ParsedOrg(org), mint.id, {});
  ASSERT_FALSE(no_cert);
  EXPECT_TRUE(Is(no_cert.error(), store::kErrNoRows)) << no_cert.error().text();
}

}  // namespace
}  // namespace korvel::core
