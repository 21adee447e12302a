// Home notices, first-use notes and askable homes between two real
// `korvel control` processes, each with its own database and `korvel
// signer`, and one loopback registry: org one is the person's home, org two
// the org the person visits. The home's engine runs in the test over one's
// store and one's real signer, which decides each answer from one's records
// (the person's admin device row); every notice lands on two's real route.
#include "core/org/homenotice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/log.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/trust_rules.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/identity/homestatement.h"
#include "core/ports/home_federation.h"
#include "grants/errors.h"
#include "grants/home_federation.h"
#include "grants/test_fed_sides.h"
#include "grants/test_home_client_probe.h"
#include "grants/test_sign_by.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "signer/home/sign_home_approval.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {
namespace homenotice_test {

using namespace std::chrono_literals;
using testing::Side;

class HomeNotices : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    one_.reset();
    two_.reset();
    reg_.reset();
    tpm_.reset();
  }

  void SetUp() override {
    KORVEL_REQUIRE_PG();
    if (!two_) {
      auto t = tpm::testing::SwTPM::Start();
      ASSERT_TRUE(t) << t.error().text();
      tpm_ = std::move(*t);
      reg_ = std::make_unique<core::testing::FakeRegistry>();
      reg_->Genesis(false);
      auto one = std::make_unique<Side>(), two = std::make_unique<Side>();
      Status made = testing::MakeSide(*one, "one", *reg_, *tpm_, owner_);
      ASSERT_TRUE(made) << made.error().text();
      made = testing::MakeSide(*two, "two", *reg_, *tpm_, owner_);
      ASSERT_TRUE(made) << made.error().text();
      one_ = std::move(one);
      two_ = std::move(two);
    }
    for (auto [side, sql] :
         {std::pair<Side*, const char*>{one_.get(), "DELETE FROM home_approvals_issued"},
          {two_.get(), "DELETE FROM home_approvals"},
          {two_.get(), "DELETE FROM home_seen"}}) {
      Status st = side->Sql(sql);
      ASSERT_TRUE(st) << sql << ": " << st.error().text();
    }
    base_ += 10;
    Rev(1);
  }
  void TearDown() override {
    if (one_) one_->engine->home().SetHomeSigner(nullptr);
  }

  // Side s's real signer's answer for r.
  Result<Bytes> Signed(const Side& s, const signer::SignHomeApprovalReq& r) {
    signer::EnvelopeResp resp;
    KORVEL_TRY(s.core->Signer->Call(ctx, "SignHomeApproval", r, &resp));
    return std::move(resp.envelope);
  }
  // The home's revocation counter, which its answers carry as rev: it
  // never falls, so each test counts from the suite's high mark (base_).
  void Rev(int64_t rev) {
    Run(*one_, fmt::format("INSERT INTO home_rev (org_id, rev) VALUES ('{0}', {1}) ON CONFLICT "
                           "(org_id) DO UPDATE SET rev = {1}",
                           one_->org, base_ + rev));
  }
  // "<status> <rev from base_> true", as Kept shows a notice's row.
  std::string Notice(std::string_view status, int64_t rev) {
    return fmt::format("{} {} true", status, base_ + rev);
  }

  // A key of a person of one (subject sub there) who visits two as user:
  // the identity key on both sides, the visiting account at two, the
  // home's record that it answered aud (two) about the key, asked `ago`,
  // and the key's admin device row at home with status ("none": no row).
  std::string Visitor(const std::string& user, const std::string& sub, Duration ago = 1h,
                      std::string_view status = "revoked", std::string_view aud = "") {
    const Bytes raw = RandomBytes(32);
    const std::string kid = protocol::Kid("ed25519", raw);
    const std::string key_sql =
        fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x{}')",
                    kid, HexEncode(raw));
    Run(*one_, key_sql);
    Run(*two_, key_sql);
    Run(*one_, fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES ('{0}', "
                           "'{0}', '{0}', '{1}') ON CONFLICT (id) DO NOTHING",
                           sub, one_->org));
    Run(*two_,
        fmt::format(
            "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('{0}', '{0}', "
            "'{0}', '{1}', '{2}') ON CONFLICT (id) DO NOTHING",
            user, one_->org, sub));
    Run(*one_, fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind, "
                           "last_asked) VALUES "
                           "('{}', '{}', '{}', '{}', 'admin', now() - interval '{} seconds')",
                           one_->org, kid, sub, aud.empty() ? two_->org : std::string(aud),
                           std::chrono::duration_cast<std::chrono::seconds>(ago).count()));
    if (status != "none")
      Run(*one_, fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES "
                             "('{}', '{}', '{}', '{}')",
                             one_->org, kid, sub, status));
    return kid;
  }
  static void Run(const Side& s, const std::string& sql) {
    Status st = s.Sql(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
  }
  // Two's kept answer of kid: status, rev and whether not_after is the
  // Unix epoch; "<none>" when none is kept.
  std::string Kept(const std::string& kid) {
    return two_->Value(fmt::format(
        "SELECT coalesce((SELECT status || ' ' || rev || ' ' || (not_after = 'epoch' AND asked_at "
        "= 'epoch') FROM home_approvals WHERE org_id = '{}' AND home_org = '{}' AND kid = '{}'), "
        "'<none>')",
        two_->org, one_->org, kid));
  }
  std::string Seen() {
    return two_->Value(
        fmt::format("SELECT coalesce((SELECT rev || ' ' || epoch FROM home_seen WHERE org_id = "
                    "'{}' AND home_org = '{}'), '<none>')",
                    two_->org, one_->org));
  }
  int64_t SeenRev() {
    return std::stoll(two_->Value(fmt::format(
        "SELECT coalesce((SELECT rev FROM home_seen WHERE org_id = '{}' AND home_org = '{}'), -1)",
        two_->org, one_->org)));
  }
  // A notice body as the home sends it, for r.
  std::string NoticeBody(const signer::SignHomeApprovalReq& r, const Side* by = nullptr) {
    auto signed_ = Signed(by ? *by : *one_, r);
    EXPECT_TRUE(signed_) << signed_.error().text();
    auto trust = (by ? *by : *one_).engine->fed().currentTrust(ctx, ParsedOrg(r.home));
    EXPECT_TRUE(trust) << trust.error().text();
    return fmt::format(R"({{"signed":"{}","trust":"{}"}})", StdB64Encode(signed_.value_or(Bytes{})),
                       StdB64Encode(trust.value_or(Bytes{})));
  }
  net::Response Post(const Side& s, const std::string& path, const std::string& body) {
    net::HttpClient hc({.base_url = s.url});
    auto got = hc.Do(ctx, {.method = "POST", .path = path, .body = body});
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : net::Response{.status = 0};
  }

  const Context ctx = Context::Background();
  static inline int64_t base_ = 0;
  static inline std::unique_ptr<tpm::testing::SwTPM> tpm_;
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline auth::testing::SoftAuthenticator owner_{"ES256"};
  static inline std::unique_ptr<Side> one_, two_;
};

// A change at the home notifies every org it answered about the key: two's
// real control verifies the notice, raises its floors and keeps the home's
// status with no time of validity; a later notice replaces it. A key or a
// person given the port not of its form is in no pair: nothing is sent.
TEST_F(HomeNotices, ChangeNoticeKeptAcross) {
  const std::string h1 = "usr_000000000000000000000000H1";
  const std::string kid = Visitor("usr_V1000000000000000000000000", h1);
  Rev(3);
  one_->engine->home().SendHomeNotices(ctx, ParsedOrg(one_->org), ParsedKey(kid), std::nullopt);
  EXPECT_EQ(Kept(kid), Notice("revoked", 3));
  EXPECT_EQ(SeenRev(), base_ + 3);
  // A notice is the home's answer to no question: its req is empty.
  auto notice = HomeClientProbe::homeBodyOf(*HexDecode(two_->Value(fmt::format(
      "SELECT encode(envelope, 'hex') FROM home_approvals WHERE org_id = '{}' AND kid = '{}'",
      two_->org, kid))));
  ASSERT_TRUE(notice) << notice.error().text();
  EXPECT_TRUE(notice->req.empty());
  EXPECT_EQ(notice->aud, two_->org);
  EXPECT_EQ(notice->sub, h1);

  // The person, given: only that person's pairs are sent.
  Run(*one_, "UPDATE admin_devices SET status = 'pending' WHERE kid = '" + kid + "'");
  Rev(4);
  one_->engine->home().SendHomeNotices(ctx, ParsedOrg(one_->org), std::nullopt,
                                       ParsedPerson("usr_0000000000000000000000THER"));
  EXPECT_EQ(Kept(kid), Notice("revoked", 3));
  // A change told through the core's hook: the person of a pair is.
  core::Core& c = *one_->core;
  std::shared_ptr<const core::ports::HomeFederation> before = c.Home;
  const bool sync = c.HomeShadowSync;
  c.Home = std::make_shared<EngineHomeFederation>(c, *one_->engine);
  c.HomeShadowSync = true;
  core::homeChanged(c, ctx, ParsedOrg(one_->org), std::nullopt, ParsedPerson(h1), false);
  c.Home = before;
  c.HomeShadowSync = sync;
  EXPECT_EQ(Kept(kid), Notice("pending", 4));
  EXPECT_EQ(SeenRev(), base_ + 4);
}

// The receiving route's answers, in the order of its checks.
TEST_F(HomeNotices, ReceivingAnswers) {
  const std::string kid = Visitor("usr_V2000000000000000000000000", "usr_h2");
  const std::string route = "/v1/fed/" + two_->org + "/home-notice";
  const signer::SignHomeApprovalReq good{
      .home = one_->org, .aud = two_->org, .kid = NamedKey(kid), .sub = "usr_h2", .kind = "admin"};
  auto trust = one_->engine->fed().currentTrust(ctx, ParsedOrg(one_->org));
  ASSERT_TRUE(trust);
  // Answers the signers give only where they answered before.
  Run(*two_, fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) "
                         "VALUES ('{}', '{}', 'usr_owner', '{}', 'admin')",
                         two_->org, kid, one_->org));
  Run(*one_, fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES "
                         "('usr_nobody', 'n', 'nobody', '{}') ON CONFLICT (id) DO NOTHING",
                         one_->org));
  for (auto [sub, aud] :
       {std::pair<std::string, std::string>{"usr_nobody", two_->org}, {"usr_h2", "org_elsewhere"}})
    Run(*one_, fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) "
                           "VALUES ('{}', '{}', '{}', '{}', 'admin')",
                           one_->org, kid, sub, aud));
  signer::SignHomeApprovalReq to_self{.home = two_->org,
                                      .aud = one_->org,
                                      .kid = NamedKey(kid),
                                      .sub = "usr_owner",
                                      .kind = "admin"};
  signer::SignHomeApprovalReq stranger = good;
  stranger.sub = "usr_nobody";
  signer::SignHomeApprovalReq other_aud = good;
  other_aud.aud = "org_elsewhere";

  const std::string carries = "a home notice carries the signed notice and the home's trust doc";
  const std::string unverified = "the notice doesn't verify: ";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // for a failed verification: its start
  };
  const std::vector<Case> cases = {
      {"not json", "nope", 400, carries},
      {"no trust", fmt::format(R"({{"signed":"{}"}})", StdB64Encode(ToBytes("x"))), 400, carries},
      {"not an approval",
       fmt::format(R"({{"signed":"{}","trust":"{}"}})", StdB64Encode(ToBytes("x")),
                   StdB64Encode(*trust)),
       400, "bad notice"},
      {"this org as home", NoticeBody(to_self, two_.get()), 400, "bad notice"},
      {"another audience", NoticeBody(other_aud), 403, unverified},
      {"no such person here", NoticeBody(stranger), 403,
       "the notice's org isn't the person's home org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response r = Post(*two_, route, c.body);
    HomeResp resp;
    ASSERT_TRUE(json::Unmarshal(r.body, &resp)) << r.body;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error == unverified)
      EXPECT_TRUE(resp.error.starts_with(c.error) && resp.error.size() > c.error.size())
          << resp.error;
    else
      EXPECT_EQ(resp.error, c.error);
  }
  // Under an org text not of its form the notice's own checks answer first;
  // a notice that passes them finds no floors to read there.
  const std::vector<Case> misaddressed = {
      {"not json", "nope", 400, carries},
      {"not an approval",
       fmt::format(R"({{"signed":"{}","trust":"{}"}})", StdB64Encode(ToBytes("x")),
                   StdB64Encode(*trust)),
       400, "bad notice"},
      {"a good notice", NoticeBody(good), 500, "reading the floors"},
  };
  for (const std::string path_org : {"nope", "ORG_A"})
    for (const Case& c : misaddressed) {
      SCOPED_TRACE(path_org + " " + c.name);
      net::Response r = Post(*two_, "/v1/fed/" + path_org + "/home-notice", c.body);
      HomeResp resp;
      ASSERT_TRUE(json::Unmarshal(r.body, &resp)) << r.body;
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(resp.error, c.error);
    }
  // Nothing above was kept, no floor raised.
  EXPECT_EQ(Kept(kid), "<none>");
  EXPECT_EQ(Seen(), "<none>");
  // A body over 64 KiB never reaches the notice (the device API answers
  // 401 first); the engine refuses it on its own too.
  EXPECT_EQ(two_->engine->home()
                .receiveHomeNotice(ctx, ParsedOrg(two_->org), std::string(65537, ' '))
                .error,
            "bad body");

  // The same notice twice: the second is stale and keeps nothing anew, but
  // still raises the floors.
  Rev(5);
  const std::string body = NoticeBody(good);
  EXPECT_EQ(Post(*two_, route, body).status, 200);
  EXPECT_EQ(Kept(kid), Notice("revoked", 5));
  Run(*two_, "UPDATE home_approvals SET status = 'pending' WHERE kid = '" + kid + "'");
  Run(*two_,
      fmt::format("UPDATE home_seen SET rev = {} WHERE org_id = '{}'", base_ + 4, two_->org));
  EXPECT_EQ(Post(*two_, route, body).status, 200);
  EXPECT_EQ(Kept(kid), Notice("pending", 5));
  EXPECT_EQ(SeenRev(), base_ + 5);

  // A notice below the seen revision doesn't verify and changes nothing.
  Run(*two_,
      fmt::format("UPDATE home_seen SET rev = {} WHERE org_id = '{}'", base_ + 6, two_->org));
  net::Response older = Post(*two_, route, NoticeBody(good));
  EXPECT_EQ(older.status, 403);
  EXPECT_NE(older.body.find(unverified), std::string::npos) << older.body;
  EXPECT_EQ(Kept(kid), Notice("pending", 5));
  EXPECT_EQ(SeenRev(), base_ + 6);
}

// The daily pass re-sends only the answers that aren't "approved" and were
// asked within 24 h of the pass.
TEST_F(HomeNotices, DailyResend) {
  struct Case {
    const char* name;
    std::string status;  // of the admin device row at home
    Duration ago;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"revoked, asked 23 h ago", "revoked", 23h, Notice("revoked", 1)},
      {"revoked, asked 25 h ago", "revoked", 25h, "<none>"},
      {"approved, asked an hour ago", "approved", 1h, "<none>"},
      {"pending, asked a minute ago", "pending", 1min, Notice("pending", 1)},
  };
  std::vector<std::string> kids;
  for (size_t i = 0; i < cases.size(); ++i)
    kids.push_back(Visitor(fmt::format("usr_R{:025}", i), fmt::format("usr_hr{}", i), cases[i].ago,
                           cases[i].status));
  // Through the daily pass, with the slot set as control sets it.
  Engine& e = *one_->engine;
  e.docs().SetHomeNotices(std::make_shared<ResentHomeNotices>(e.home()));
  Counted pass = e.Refresh(ctx, ParsedOrg(one_->org));
  e.docs().SetHomeNotices(std::make_shared<NoHomeNotices>());
  ASSERT_TRUE(pass.err) << pass.err.error().text();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Kept(kids[i]), cases[i].kept);
  }
}

// A purge stops at the first pair the signer gives no answer for; change
// notices log a warning for that pair and go on with the others.
TEST_F(HomeNotices, PurgeAndSignerFailures) {
  const std::string refused = Visitor("usr_P1000000000000000000000000", "usr_hp1");
  const std::string later = Visitor("usr_P2000000000000000000000000", "usr_hp2");
  one_->engine->home().SetHomeSigner(std::make_shared<testing::SignBy>(
      [&](const Context& c, const signer::SignHomeApprovalReq& r) {
        if (r.kid.Text() == refused) return Result<Bytes>(Fail("signer: refused"));
        return Signed(*one_, r);
      }));
  // Pairs go in key order: the purge reaches `later` only when it comes
  // first.
  const bool refused_first = refused < later;
  Status purged = one_->engine->home().SendPurgeNotices(ctx, ParsedOrg(one_->org));
  ASSERT_FALSE(purged);
  EXPECT_TRUE(Is(purged.error(), kErrHomeSignerNoNotice));
  EXPECT_EQ(purged.error().text(), "the home's signer gave no notice: signer: refused");
  EXPECT_EQ(Kept(later), refused_first ? "<none>" : Notice("revoked", 1));

  std::vector<std::string> lines;
  SetLogSink(
      [](void* arg, std::string_view l) {
        if (l.find("grants: a home notice") != std::string_view::npos)
          static_cast<std::vector<std::string>*>(arg)->emplace_back(l);
      },
      &lines);
  one_->engine->home().SendHomeNotices(ctx, ParsedOrg(one_->org), std::nullopt, std::nullopt);
  SetLogSink(nullptr, nullptr);
  EXPECT_EQ(Kept(later), Notice("revoked", 1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("grants: a home notice wasn't delivered (the daily run sends it again; "
                          "the client's re-ask bounds it): the home's signer gave no notice"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(two_->org), std::string::npos) << lines[0];
  EXPECT_EQ(Kept(refused), "<none>");
}

// The home's first-use route refuses a note of the wrong form, in order,
// with its status and text; nothing is signed and nothing counted.
TEST_F(HomeNotices, FirstUseNoteForms) {
  const Side& home = *one_;
  const Side& asking = *two_;
  auto trust = asking.engine->fed().currentTrust(ctx, ParsedOrg(asking.org));
  ASSERT_TRUE(trust) << trust.error().text();
  auto base = [&] {
    return FedReq{.pv = 1,
                  .op = "home-first-use",
                  .from = asking.org,
                  .to = home.org,
                  .ts = UnixMilli(asking.engine->fed().Now()),
                  .nonce = newNonce(),
                  .trust = *trust,
                  .key = "kid_x",
                  .sub = "usr_owner",
                  .kind = "admin",
                  .req_hash = protocol::BodyHash(std::string_view("request")),
                  .statement = "c3RhdGVtZW50"};
  };
  const std::string form =
      "a first-use note names key, sub, kind (admin or tech), the request's hash and the "
      "statement the device presented";
  const std::string carries = "a first-use note carries no proof, visit or doc";
  struct Case {
    const char* name;
    std::function<void(FedReq&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"op", [](FedReq& q) { q.op = "home-approval"; }, 400, "op"},
      {"no key", [](FedReq& q) { q.key.clear(); }, 400, form},
      {"no sub", [](FedReq& q) { q.sub.clear(); }, 400, form},
      {"kind", [](FedReq& q) { q.kind = "owner"; }, 400, form},
      {"no request hash", [](FedReq& q) { q.req_hash.clear(); }, 400, form},
      {"no statement", [](FedReq& q) { q.statement.clear(); }, 400, form},
      {"a proof", [](FedReq& q) { q.proof = ToBytes("p"); }, 400, carries},
      {"a doc", [](FedReq& q) { q.doc = ToBytes("d"); }, 400, carries},
      {"an identity", [](FedReq& q) { q.id = protocol::HomeIdentity{.iss = "i", .sub = "s"}; }, 400,
       carries},
  };
  const std::string signed_rows = "SELECT count(*) FROM signer_audit WHERE op = 'SignHomeApproval'";
  const std::string before = home.Value(signed_rows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedReq q = base();
    c.change(q);
    auto env = core::CtlSigner(*asking.core).Seal(ctx, "fed-req", ToBytes(json::Marshal(q)));
    ASSERT_TRUE(env) << env.error().text();
    net::Response r = Post(home, "/v1/fed/" + home.org + "/home-first-use", env->Marshal());
    HomeResp resp;
    ASSERT_TRUE(json::Unmarshal(r.body, &resp)) << r.body;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(resp.error, c.error);
    EXPECT_TRUE(resp.signed_.empty());
  }
  EXPECT_EQ(home.Value(signed_rows), before);
  net::Response junk = Post(home, "/v1/fed/" + home.org + "/home-first-use", "{}");
  EXPECT_EQ(junk.status, 401);
}

// With the engine's home federation a trust rule may name a registered home
// on another instance; without it the rule is refused for want of
// federation. A home that isn't registered is refused through HomeAskable.
TEST_F(HomeNotices, TrustRuleNamesAHomeElsewhere) {
  core::Core& c = *two_->core;
  const auto before = c.Home;
  const core::TrustRuleReq req{.Org = ParsedOrg(two_->org),
                               .Issuer = "https://idp.example.test",
                               .ClientID = "client",
                               .Value = "staff",
                               .Role = "admin",
                               .HomeOrg = NamedOrg(one_->org),
                               .Actor = "operator:local"};
  Result<std::string> refused = core::AddTrustRule(c, ctx, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "refused by policy: this instance has no federation: a rule can't name a home "
            "elsewhere");

  c.Home = std::make_shared<EngineHomeFederation>(c, *two_->engine);
  Result<std::string> added = core::AddTrustRule(c, ctx, req);
  EXPECT_TRUE(added) << added.error().text();
  EXPECT_TRUE(two_->engine->home().HomeAskable(ctx, ParsedOrg(one_->org)));
  Status unknown = two_->engine->home().HomeAskable(ctx, ParsedOrg("org_unregistered"));
  EXPECT_FALSE(unknown);
  c.Home = before;

  // Two's running control installed the engine's home federation as it
  // started: over its admin socket the same rule is taken, and a home that
  // isn't registered is refused by the engine's HomeAskable.
  auto add = [&](std::string_view home, std::string_view value) {
    return control::testing::AdminPost(
        two_->dir + "/admin.sock", "/v1/admin/idp/trust%20add",
        fmt::format(
            R"({{"args": {{"org": "{}", "issuer": "https://idp.example.test", )"
            R"("client_id": "client", "value": "{}", "role": "admin", "home_org": "{}"}}}})",
            two_->org, value, home));
  };
  const std::string taken = add(one_->org, "staff-there");
  EXPECT_NE(taken.find(R"("rule":)"), std::string::npos) << taken;
  const std::string unregistered = add("org_unregistered", "nobody");
  EXPECT_NE(unregistered.find("org_unregistered isn't a registered org this instance can ask"),
            std::string::npos)
      << unregistered;
}

// A carried statement of one's real signer checked at two, and its first
// use noted to one's real control: the note passes one's checks and reaches
// its signer, which can't judge a note without a registry root of its own,
// so the home gives no acknowledgement and the work waits; the statement
// still raised two's floors, and no first use is recorded.
TEST_F(HomeNotices, FirstUseNoteToARealHome) {
  const std::string kid =
      Visitor("usr_C1000000000000000000000000", "usr_HC100000000000000000000000", 1h, "approved");
  auto st = core::HomeStatement(*one_->core, ctx, ParsedOrg(one_->org),
                                ParsedPerson("usr_HC100000000000000000000000"), ParsedKey(kid));
  ASSERT_TRUE(st) << st.error().text();
  auto trust = one_->engine->fed().currentTrust(ctx, ParsedOrg(one_->org));
  ASSERT_TRUE(trust) << trust.error().text();
  auto device = protocol::testing::RandomEd25519();
  auto request = protocol::Seal(*device, "dev-req", std::string_view(R"({"op":"work"})"), false);
  ASSERT_TRUE(request) << request.error().text();
  const core::HomeAsk ask{.Org = ParsedOrg(two_->org),
                          .Home = ParsedOrg(one_->org),
                          .Kid = ParsedKey(kid),
                          .UserID = ParsedPerson("usr_C1000000000000000000000000"),
                          .Kind = HomeAskKind::kAdmin,
                          .HomeSub = "usr_HC100000000000000000000000"};
  const std::string refused_rows =
      "SELECT count(*) FROM signer_audit WHERE op = 'SignHomeApproval.refused'";
  const int refused_before = std::stoi(one_->Value(refused_rows));

  // A listing answers from the statement alone.
  core::HomeAsk listing = ask;
  listing.Listing = true;
  auto listed = two_->engine->home().HomeCarried(ctx, listing, st->envelope, *trust);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->Status, HomeStatus::kApproved);
  EXPECT_EQ(SeenRev(), base_ + 1);  // the statement carries the home's revision

  auto got = two_->engine->home().HomeCarried(
      core::WithDeviceProof(ctx, ToBytes(request->Marshal())), ask, st->envelope, *trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "refused by policy: your home org hasn't acknowledged this key's first work here yet: "
            "try again shortly");
  EXPECT_EQ(std::stoi(one_->Value(refused_rows)), refused_before + 1);
  EXPECT_EQ(two_->Value("SELECT count(*) FROM home_first_use WHERE kid = '" + kid + "'"), "0");
}

// A person gone from their home: the home's notice says so, and two ends
// the visiting account. The same notice again finds no live visiting
// account of that person here, so it is refused and changes nothing.
TEST_F(HomeNotices, GonePersonEndsTheVisitingAccount) {
  const std::string kid = Visitor("usr_G1000000000000000000000000", "usr_hg1");
  Run(*one_, "UPDATE users SET removed_at = now() WHERE id = 'usr_hg1'");
  const signer::SignHomeApprovalReq r{
      .home = one_->org, .aud = two_->org, .kid = NamedKey(kid), .sub = "usr_hg1", .kind = "admin"};
  const std::string body = NoticeBody(r);
  const std::string route = "/v1/fed/" + two_->org + "/home-notice";
  const std::string removed =
      "SELECT removed_at IS NOT NULL FROM users WHERE id = 'usr_G1000000000000000000000000'";
  EXPECT_EQ(two_->Value(removed), "false");
  net::Response first = Post(*two_, route, body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Kept(kid), Notice("none", 1));
  EXPECT_EQ(two_->Value(removed), "true");
  net::Response again = Post(*two_, route, body);
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_NE(again.body.find("the notice's org isn't the person's home org"), std::string::npos)
      << again.body;
  EXPECT_EQ(Kept(kid), Notice("none", 1));
  EXPECT_EQ(two_->Value(removed), "true");
}

}  // namespace homenotice_test
}  // namespace korvel::grants
