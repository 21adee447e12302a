/*
 * Drives the approve and deny decisions against a database and checks the approval row, the audit
 * line and the refusal text they leave. The fixture seeds one org with one Owner whose soft
 * authenticator is registered as an Owner credential. Tests file a request, sign its challenge,
 * decide it, then read the row back through SQL. Time is the fixture's now, which some tests push
 * forward to expire what they filed, so anything that must be approved has to be decided before
 * that step.
 */
#include "core/access/owner_approval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/testing/authenticator.h"
#include "base/json_impl.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "store/db/access.h"

namespace korvel::core {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using auth::testing::SoftAuthenticator;

// What a filer of an Owner credential change passes as the detail.
struct credChange {
  std::string purpose;
  Bytes body;
  std::string user;
  std::vector<Bytes> creds;
  // Names the key that is left out of the JSON when empty, so a detail without creds has no such
  // key and reads back as an empty vector.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"creds"};
};
BOOST_DESCRIBE_STRUCT(credChange, (), (purpose, body, user, creds))

class OwnerApprovalTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it is
    // tested here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    owner = SeedUser(ParsedHome(org));
    OwnerCred(owner, key);
  }
  // Writes the credential row directly, without a signer or a binding flow. The \x prefix is
  // PostgreSQL's hex input form for bytes.
  void OwnerCred(const std::string& user, const SoftAuthenticator& a) {
    Sql(fmt::format(
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{}', '{}', '\\x{}', '\\x{}', 'first-owner')",
        org, user, HexEncode(a.credential_id()), HexEncode(a.CoseKey())));
  }
  // Files as the seeded Owner. A failed filing is recorded but doesn't stop the test: the caller
  // gets an empty request with an empty id.
  OwnerApprovalReq File(std::string_view purpose = "trust:rename",
                        std::vector<Bytes> bodies = {ToBytes("doc")}, std::string detail = "") {
    auto req = RequestOwnerApproval(core, ctx, ParsedOrg(org), "user:" + owner, purpose,
                                    std::move(detail), bodies);
    EXPECT_TRUE(req) << req.error().text();
    return req ? *req : OwnerApprovalReq{};
  }
  // The challenge travels as base64url text, while the authenticator signs over the raw bytes,
  // hence the decoding. Text that doesn't decode is signed as empty bytes.
  static std::string Sign(SoftAuthenticator& a, const OwnerApprovalReq& req) {
    return a.Assert(B64UrlDecode(req.challenge).value_or(Bytes{}));
  }
  // Loads the whole row inside an org transaction. A missing row fails the expectation and yields
  // a default Approval.
  store::db::Approval Row(const std::string& id) {
    store::db::Approval row;
    EXPECT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(store::db::GetApproval(ctx, tx, {.org_id = tx.Org(), .id = id}));
      return Ok();
    }));
    return row;
  }
  // Evaluates expr, a SQL expression over the columns of one approval, and gives the result as
  // text; a comparison comes back as "true" or "false".
  std::string Of(const std::string& id, const std::string& expr) {
    return Value(fmt::format("SELECT {} FROM approvals WHERE id = '{}'", expr, id));
  }
  // Counts approvals and denials together, so two decisions that both got through would show as 2
  // whichever kinds they were.
  int64_t Decisions(const std::string& id) {
    return Count(fmt::format(
        "FROM audit WHERE subject = '{}' AND verb IN ('anchor.approve', 'approval.deny')", id));
  }
  // An approval row of another kind, as its own filer writes it.
  std::string OtherApproval(std::string_view kind, std::string_view subject) {
    // The state column isn't given, so the row starts in the column's default, which the tests
    // read back as pending. The subject holds just what the caller passes, with no filed Owner
    // approval unless it is in there.
    std::string id = NewID("apr");
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES ('{}', '{}', "
        "'{}', '{}', 'device:k')",
        id, org, kind, subject));
    return id;
  }

  std::string org, owner;
  SoftAuthenticator key;
};

// The filer approves with their own Owner passkey over the challenge
// recomputed from the stored row; the row then loads for finishing with
// that assertion, and a second approval is refused.
TEST_F(OwnerApprovalTest, AnOwnerPasskeyApprovesOverTheStoredChallenge) {
  // Three bodies, so that swapping the outer two hashes below really changes their order.
  OwnerApprovalReq req = File("trust:rename", {ToBytes("a"), ToBytes("b"), ToBytes("c")});
  const std::string id = req.approval.id;
  auto stored = approvalOf(Row(id));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(B64UrlEncode(auth::ApprovalChallenge(*stored)), req.challenge);
  // The challenge must come out the same after the swap: it covers which bodies were filed, not
  // the order they are listed in.
  std::swap(stored->hashes.front(), stored->hashes.back());
  EXPECT_EQ(B64UrlEncode(auth::ApprovalChallenge(*stored)), req.challenge) << "hashes reordered";
  EXPECT_EQ(purposeOf(Row(id)), "trust:rename");

  std::string assertion = Sign(key, req);
  Status ok = ApproveOwner(core, ctx, ParsedOrg(org), id, "user:" + owner, assertion);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(Of(id, "state || ' ' || decided_by"), "approved owner:" + owner);
  // The decision is stored as bytes, so it is converted to text before it is compared with the
  // assertion as sent.
  EXPECT_EQ(Of(id, "convert_from(decision, 'UTF8')"), assertion);
  // Compared inside SQL, which avoids differences in how timestamps are printed. Equality holds
  // because the decision time is the fixture's now, not the database's clock.
  EXPECT_EQ(Of(id, fmt::format("decided_at = '{}'", TS(now))), "true");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      "user:" + owner + " anchor.approve " + id + R"( {"purpose": "trust:rename"})");
  auto loaded = OwnerApprovalFor(core, ctx, ParsedOrg(org), id);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(AsText(loaded->approval.assertion), assertion);

  // The assertion is made afresh and would verify, so the refusal comes from the row no longer
  // being pending.
  Status again = ApproveOwner(core, ctx, ParsedOrg(org), id, "user:" + owner, Sign(key, req));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "refused by policy: approval " + id + " isn't a pending anchor-use approval");
}

// Each refusal in the order the checks run; none changes the row or
// writes an audit line.
TEST_F(OwnerApprovalTest, ApprovalRefusalsLeaveThePendingRow) {
  SoftAuthenticator plain;  // the Owner's ordinary passkey, not an Owner credential
  // Registered as a passkey of the same person, but with no row in owner_credentials. The case
  // below shows that being the Owner isn't enough: the credential itself must be an Owner one.
  access.Passkey(ParsedPerson(owner), plain);
  struct Case {
    std::string name;
    // A function, so each case files its row just before it is decided, at whatever time now holds
    // then.
    std::function<std::pair<std::string, std::string>()> make;  // id, assertion
    std::string want;  // whole text, or its beginning when it ends in "..."
    const Error* is;
  };
  std::vector<Case> cases = {
      {"missing", [] { return std::pair<std::string, std::string>("apr_none", "{}"); },
       "not found: approval apr_none", &kErrNotFound},
      {"other kind",
       [&] {
         // The assertion "{}" is malformed as well, yet the refusal names the kind: the row is
         // checked before the passkey.
         std::string id = OtherApproval("tech-device", R"({"kid":"k","user":"u"})");
         return std::pair(id, std::string("{}"));
       },
       "refused by policy: approval {} isn't a pending anchor-use approval", &kErrRefused},
      {"no filed approval",
       [&] {
         // The right kind this time, but the subject has only a purpose, so there is nothing to
         // recompute a challenge from.
         std::string id = OtherApproval("anchor-use", R"({"purpose":"trust:rename"})");
         return std::pair(id, std::string("{}"));
       },
       "refused by policy: approval {} carries no Owner approval request", &kErrRefused},
      {"malformed", [&] { return std::pair(File().approval.id, std::string("{}")); },
       "refused by policy: auth refused: passkey_malformed: ...", &kErrRefused},
      {"not an Owner credential",
       [&] {
         OwnerApprovalReq r = File();
         return std::pair(r.approval.id, Sign(plain, r));
       },
       "refused by policy: auth refused: passkey_unknown: unknown credential", &kErrRefused},
      {"another approval's challenge",
       [&] {
         // Two requests with the same purpose and body are filed, and the signature for the first
         // is offered for the second. It fails, so equal content doesn't give equal challenges.
         OwnerApprovalReq r = File();
         return std::pair(File().approval.id, Sign(key, r));
       },
       "refused by policy: auth refused: passkey_verify: Error validating challenge: ...",
       &kErrRefused},
      {"expired",
       [&] {
         // The signature is valid here, so the passkey check passes and the refusal comes from the
         // expiry condition of the update. An approval must be decided strictly before its
         // not_after.
         OwnerApprovalReq r = File();
         now += std::chrono::hours(1);  // exactly not_after: no longer approvable
         return std::pair(r.approval.id, Sign(key, r));
       },
       "refused by policy: approval {} expired or was already decided", &kErrRefused},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [id, assertion] = tc.make();
    // Counted after make, so that whatever filing the row writes to the audit isn't blamed on the
    // decision.
    int64_t audits = Count("FROM audit");
    Status st = ApproveOwner(core, ctx, ParsedOrg(org), id, "user:" + owner, assertion);
    ASSERT_FALSE(st);
    // Texts without a placeholder ignore the id argument, so one call serves every case.
    std::string want = fmt::format(fmt::runtime(tc.want), id);
    // The three dots mark a prefix match, used where the rest of the text comes from the passkey
    // check's own detail.
    if (want.ends_with("..."))
      EXPECT_TRUE(st.error().text().starts_with(want.substr(0, want.size() - 3)))
          << st.error().text();
    else
      EXPECT_EQ(st.error().text(), want);
    EXPECT_TRUE(Is(st.error(), *tc.is));
    EXPECT_EQ(Count("FROM audit"), audits);
    if (id != "apr_none") {
      EXPECT_EQ(Of(id, "state || coalesce(decided_by, '-')"), "pending-");
    }
  }
}

// Denial: the Owner right, expiry not mattering, only pending rows, and
// a tech-device denial taking the person's pending request with it.
TEST_F(OwnerApprovalTest, DenyingFollowsKindAndState) {
  // Approved before the clock moves, because two hours later this approval would have expired.
  OwnerApprovalReq approved = File();
  ASSERT_TRUE(ApproveOwner(core, ctx, ParsedOrg(org), approved.approval.id, "user:" + owner,
                           Sign(key, approved)));
  const std::string kid = access.Device().kid;
  access.RecordKey(ParsedKey(kid), "");
  Sql(fmt::format(
      "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{}', '{}', 'usr_t', "
      "'pending')",
      org, kid));
  std::string tech =
      OtherApproval("tech-device", fmt::format(R"({{"kid":"{}","user":"usr_t"}})", kid));
  // Names a device that has no pending tech_devices row. Denying it still succeeds, and its audit
  // detail then has no kid.
  std::string tech_gone = OtherApproval(
      "tech-device", fmt::format(R"({{"kid":"{}","user":"usr_t"}})", access.Device().kid));
  std::string expired = File("registry:register").approval.id;
  std::string filed = File().approval.id;
  // Both anchor-use approvals left pending are now past their one-hour life, so the denial of the
  // first shows that expiry doesn't block it.
  now += std::chrono::hours(2);

  struct Case {
    std::string id;
    bool owner_right;
    std::string group;
    std::string kind;  // the answer beside any error
    std::string want;  // "" for success
    std::string detail;
  } cases[] = {
      {"apr_none", true, "", "", "not found: approval apr_none", ""},
      {filed, false, "", "anchor-use",
       "refused by policy: only an Owner denies an anchor-use approval", ""},
      {approved.approval.id, true, "", "anchor-use",
       "refused by policy: approval " + approved.approval.id + " isn't pending", ""},
      {expired, true, "", "anchor-use", "",
       R"({"kind": "anchor-use", "purpose": "registry:register"})"},
      {tech, false, "grp_1", "tech-device", "",
       fmt::format(R"({{"kid": "{}", "kind": "tech-device", "group": "grp_1"}})", kid)},
      {tech_gone, false, "", "tech-device", "", R"({"kind": "tech-device"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    Answered<std::string> got;
    // DenyApproval opens its own transaction and takes no group, so a case with a group has to
    // call the inner step in a transaction opened here.
    if (tc.group.empty()) {
      got = DenyApproval(core, ctx, ParsedOrg(org), tc.id, "user:usr_d", tc.owner_right);
    } else {
      ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        got = denyApprovalTx(core, ctx, tx, ParsedOrg(org), tc.id, "user:usr_d", tc.owner_right,
                             tc.group);
        return got.err;
      }));
    }
    // Checked before the error, because the kind is answered beside a refusal too; it is empty
    // only for the id that has no row.
    EXPECT_EQ(got.answer, tc.kind);
    if (!tc.want.empty()) {
      ASSERT_FALSE(got.err);
      EXPECT_EQ(got.err.error().text(), tc.want);
      continue;
    }
    ASSERT_TRUE(got.err) << got.err.error().text();
    EXPECT_EQ(Of(tc.id, "state || ' ' || decided_by"), "denied user:usr_d");
    // PostgreSQL prints jsonb with shorter keys first and a space after each colon, which is why
    // the expected details read kid, kind, group.
    EXPECT_EQ(
        LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
        "user:usr_d approval.deny " + tc.id + " " + tc.detail);
  }
  // Denying the first tech-device approval removed the one pending request seeded above.
  EXPECT_EQ(Count(fmt::format("FROM tech_devices WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(Of(filed, "state"), "pending");
  // A denied approval holds no assertion, so loading it for finishing answers with the
  // pending-approval error rather than a policy refusal.
  auto denied = OwnerApprovalFor(core, ctx, ParsedOrg(org), expired);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(Is(denied.error(), kErrPendingApproval));
  EXPECT_EQ(denied.error().text(),
            "pending approval: approval " + expired + " has no Owner assertion yet");
}

// Two decisions at once on one approval: exactly one changes the row and
// writes its line, the other is refused.
TEST_F(OwnerApprovalTest, OfTwoConcurrentDecisionsOneWins) {
  // A second Owner with their own credential, so two competing approvals carry different but
  // equally valid assertions.
  SoftAuthenticator second;
  std::string other = SeedUser(ParsedHome(org)).Text();
  OwnerCred(other, second);
  enum Op { kApprove, kDeny };
  // The two threads start together, so approve against deny also covers deny against approve.
  const std::pair<Op, Op> pairs[] = {{kApprove, kApprove}, {kApprove, kDeny}, {kDeny, kDeny}};
  for (auto [a, b] : pairs) {
    // Repeated with a fresh approval each round, since a single run may happen to order the two
    // decisions without any overlap.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("{} {} round {}", int(a), int(b), round));
      OwnerApprovalReq req = File();
      const std::string id = req.approval.id;
      // Signed before the threads start, so only the decisions race and no authenticator is used
      // from two threads.
      std::array<std::string, 2> assertions = {Sign(key, req), Sign(second, req)};
      std::array<Op, 2> ops = {a, b};
      std::array<Status, 2> got;
      std::barrier start(2);
      // Each thread writes only its own element of got, and the results are read after both joins,
      // so no lock is needed.
      auto run = [&](int i) {
        start.arrive_and_wait();
        got[i] = ops[i] == kApprove
                     ? ApproveOwner(core, ctx, ParsedOrg(org), id, "user:" + owner, assertions[i])
                     : DenyApproval(core, ctx, ParsedOrg(org), id, "user:" + owner, true).err;
      };
      std::thread t0(run, 0), t1(run, 1);
      t0.join();
      t1.join();
      // Unequal success flags mean exactly one call succeeded; both succeeding or both failing
      // stops the test.
      ASSERT_NE(bool(got[0]), bool(got[1])) << (got[0] ? "" : got[0].error().text()) << " / "
                                            << (got[1] ? "" : got[1].error().text());
      int winner = got[0] ? 0 : 1;
      // The loser must see a policy refusal, not a database error, whether it found the row
      // already decided or lost at the update itself.
      EXPECT_TRUE(Is(got[1 - winner].error(), kErrRefused)) << got[1 - winner].error().text();
      EXPECT_EQ(Of(id, "state"), ops[winner] == kApprove ? "approved" : "denied");
      EXPECT_EQ(Decisions(id), 1);
    }
  }
}

// The stored subject carries an Owner credential change's body, user and
// creds at its top level in padded standard base64, so the client decodes
// exactly the bytes whose hash was approved; other purposes get no such keys.
TEST_F(OwnerApprovalTest, TheStoredSubjectKeepsTheBodyBytes) {
  const Bytes body = {0xff, 0x00, 0xfb, 0xef};  // "/wD77w==": both alphabets differ, padded
  // Encodes to "Af4/" in the standard alphabet, where base64url would have "_" at the end.
  const Bytes cred = {0x01, 0xfe, 0x3f};
  struct Case {
    std::string purpose;
    std::vector<Bytes> creds;
    bool top_level;
  } cases[] = {{"owner-unbind", {cred}, true},
               {"owner-bind", {}, true},
               {"owner-rotate", {}, true},
               {"registry:register", {cred}, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.purpose);
    credChange detail{.purpose = tc.purpose, .body = body, .user = "usr_x", .creds = tc.creds};
    OwnerApprovalReq req = File(tc.purpose, {body}, json::Marshal(detail));
    const std::string& id = req.approval.id;
    EXPECT_EQ(req.summary, tc.purpose + " in " + org + " (1 bodies)");
    ASSERT_EQ(req.approval.hashes.size(), 1u);
    // The detail is kept under its own key for every purpose here; only the extra top-level copy
    // depends on the purpose.
    EXPECT_EQ(Of(id, "subject->'detail'->>'body'"), "/wD77w==");
    if (!tc.top_level) {
      // The ?| operator is true if at least one of the listed keys exists at the top level, so
      // "false" rules out all three.
      EXPECT_EQ(Of(id, "subject ?| array['body', 'user', 'creds']"), "false");
      continue;
    }
    std::string stored_body = Of(id, "subject->>'body'");
    EXPECT_EQ(stored_body, "/wD77w==");
    // Ties the stored text to the approval: decoding it and hashing the bytes must give the hash
    // that the challenge covers.
    EXPECT_EQ(protocol::BodyHash(StdB64Decode(stored_body).value_or(Bytes{})),
              req.approval.hashes[0]);
    EXPECT_EQ(Of(id, "subject->>'user'"), "usr_x");
    // With no creds the lookup is null, which coalesce turns into "-".
    EXPECT_EQ(Of(id, "coalesce(subject->'creds'->>0, '-')"),
              tc.creds.empty() ? "-" : StdB64Encode(cred));
    credChange back;
    // Reads the whole subject as a credChange, as a client would, with the subject's other keys
    // ignored.
    ASSERT_TRUE(json::Unmarshal(Row(id).subject.text, &back));
    EXPECT_EQ(back.body, body);
    EXPECT_EQ(back.creds, tc.creds);
  }
}

}  // namespace
}  // namespace korvel::core
