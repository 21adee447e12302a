// The grant operations of the admin verbs over the suite's store and
// signer: offers, accepts, use, revokes, the daily pass, listings and leave.
#include <gtest/gtest.h>

#include "base/grant_state.h"
#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "grants/test_grants_fixture.h"
#include "net/client.h"
#include "store/db/grants.h"

namespace korvel::grants {
namespace ops_test {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
namespace db = store::db;

// Drives the engine with three partners: a offers, b accepts and answers properly, and c stands
// for the peer whose answers a test sets through SetBad. Row and Count then read the stored rows
// directly, so the tests check what each side kept as well as what a call returned.
class Ops : public testing::GrantsFixture {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so without this
    // check the inserts below would still run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both orgs need the tags listed: the grantor's are checked on an offer, the grantee's when it
    // picks who uses a share. "nope" is left out on purpose, as the tests use it for an unlisted
    // tag.
    for (const std::string& org : {a, b})
      for (std::string_view tag : {"web", "ops", "db"})
        Sql(
            fmt::format("INSERT INTO groups (org_id, name, created_by) VALUES ('{}', '{}', 'x') "
                        "ON CONFLICT DO NOTHING",
                        org, tag));
  }
  // The smallest offer that passes the rules, built anew on each call, so a test can change one
  // field and know that field caused the outcome. It sets no TTL, so the grant has no end of its
  // own.
  OfferReq Req() {
    return OfferReq{.Grantor = ParsedOrg(a),
                    .Grantee = b,
                    .Resources = {.groups = {"web"}},
                    .Ports = {{"443", "tcp"}},
                    .Actor = "user:u1"};
  }
  // An offer from a to b, accepted by b with its active CA: active at both.
  std::string ActiveGrant() {
    // EXPECT, not ASSERT: gtest's fatal assertions work only in functions that return void. A
    // failed offer therefore gives an empty id, which callers should check before using it; a
    // failed accept is reported but still returns the id.
    InfoAnswer o = engine->Offer(ctx, Req());
    EXPECT_TRUE(o.err) << o.err.error().text();
    if (!o.info) return "";
    InfoAnswer acc = engine->Accept(ctx, ParsedOrg(b), o.info->id, "", {}, "user:u2");
    EXPECT_TRUE(acc.err) << acc.err.error().text();
    return o.info->id;
  }
};

// Each case breaks Req() in one place and expects the text of the rule that catches it. The order
// shows in the first case: its resources hold only a NAT entry, and the NAT rule answers before
// the later rules on resources are reached.
TEST_F(Ops, OfferRulesInOrder) {
  // Takes a fresh Req(), lets f change it and returns the result, so no case sees another's
  // change.
  auto with = [&](auto f) {
    OfferReq r = Req();
    f(r);
    return r;
  };
  struct Case {
    std::string name;
    OfferReq req;
    std::string want;
  } cases[] = {
      {"NAT only", with([](OfferReq& r) { r.Resources = {.nat = {"nat_1"}}; }),
       "refused by policy: " + std::string(kNATRefusal)},
      {"partner groups", with([](OfferReq& r) { r.GranteeGroups = {"ops"}; }),
       "refused by policy: an offer names no partner groups (decision 451): the partner picks "
       "which of its own devices use the share, by its own tags, after accepting"},
      {"a device with tags", with([](OfferReq& r) { r.Resources.devices = {"dev_1"}; }),
       "refused by policy: a new offer shares tags, not devices (decision 447): put a tag on the "
       "devices (`korvel group add`) and offer --groups"},
      {"built-in tag", with([](OfferReq& r) {
         r.Resources.groups = {"web", "relay"};
       }),
       "refused by policy: relay is a built-in tag: a grant never serves it (it would share every "
       "such device; plan §2)"},
      {"no port", with([](OfferReq& r) { r.Ports.clear(); }),
       "refused by policy: a grant names ports and the grantee groups that may use it"},
      {"empty port", with([](OfferReq& r) {
         r.Ports = {{"", "tcp"}};
       }),
       "refused by policy: port {Port: Proto:tcp}"},
      {"bad proto", with([](OfferReq& r) {
         r.Ports = {{"443", "sctp"}};
       }),
       "refused by policy: port {Port:443 Proto:sctp}"},
      {"45 min", with([](OfferReq& r) { r.TTL = minutes(45); }),
       "refused by policy: a grant's end is from 1 h to 30 d out (decision 71); leave --ttl out "
       "for a grant that runs until revoked"},
      {"31 days", with([](OfferReq& r) { r.TTL = hours(31 * 24); }),
       "refused by policy: a grant's end is from 1 h to 30 d out (decision 71); leave --ttl out "
       "for a grant that runs until revoked"},
      {"to itself by handle", with([&](OfferReq& r) { r.Grantee = HandleOf(ParsedOrg(a)); }),
       "refused by policy: an org can't grant to itself"},
      {"unregistered grantee", with([](OfferReq& r) { r.Grantee = "org_nowhere"; }),
       "refused by policy: org org_nowhere isn't registered (with an allocation) in the Korvel "
       "registry"},
      {"unlisted tag", with([](OfferReq& r) { r.Resources.groups = {"nope"}; }), ""},
  };
  // A refusal must come without info and be of the refused kind, so callers can tell it from a
  // failure. An empty want leaves the text unchecked, as for the unlisted tag.
  for (const Case& c : cases) {
    InfoAnswer got = engine->Offer(ctx, c.req);
    ASSERT_FALSE(got.err) << c.name;
    EXPECT_FALSE(got.info) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.err.error().text(), c.want) << c.name;
    }
    EXPECT_TRUE(Is(got.err.error(), core::kErrRefused)) << c.name << ": " << got.err.error().text();
  }
  // One count after the loop covers all the cases: each is refused before Offer records anything,
  // even the unlisted tag, which gets as far as the grantor's transaction.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grants WHERE org_id = '{}'", a)), 0);
}

TEST_F(Ops, OfferDeliveredAnswersItsInfo) {
  // Offer cuts its time to whole seconds, so the test clock is cut as well; with a fraction left
  // in, the exact comparisons with *clock + hours(720) below would fail.
  clock = std::chrono::floor<seconds>(core::Clock(core));
  OfferReq r = Req();
  // 720 h is 30 days, the longest TTL allowed, so this also tests that the upper bound itself is
  // accepted.
  r.TTL = hours(720);
  InfoAnswer got = engine->Offer(ctx, r);
  ASSERT_TRUE(got.err) << got.err.error().text();
  ASSERT_TRUE(got.info);
  const Info& i = *got.info;
  EXPECT_EQ(i.state, GrantState::kOffered);
  EXPECT_EQ(i.delivery, "delivered");
  // The signed document holds the kPartnerPicks marker as its only grantee group. Info turns it
  // into a flag and an empty list, so the marker never shows up as if it were a tag.
  EXPECT_TRUE(i.partner_picks);
  EXPECT_TRUE(i.grantee_groups.empty());
  EXPECT_EQ(i.not_after, *clock + hours(720));
  EXPECT_EQ(i.ends_at, *clock + hours(720));
  ASSERT_TRUE(i.doc);
  EXPECT_EQ(i.doc->grantee_groups, std::vector<std::string>{std::string(kPartnerPicks)});
  EXPECT_EQ(i.doc->grantor_zone, HandleOf(ParsedOrg(a)) + ".orgs.example.test");
  // Read from b's own row: "delivered" at a must mean that b has stored the offer.
  EXPECT_EQ(Row(ParsedOrg(b), i.id, "state"), "offered");
  const std::string json = json::Marshal(i);
  EXPECT_NE(json.find(R"("ports":[{"port":"443","proto":"tcp"}])"), std::string::npos) << json;
  // An empty list must be written as [], not left out or written as null.
  EXPECT_NE(json.find(R"("names":[])"), std::string::npos) << json;
}

// The two ways an offer can fail after it was recorded: with no answer in time the row stays as
// pending, and with a verified refusal it is removed again.
TEST_F(Ops, OfferToAnUnreachableOrRefusingGrantee) {
  engine->fed().HTTP =
      std::make_shared<const net::HttpClient>(net::ClientOptions{.timeout = milliseconds(300)});
  // The 1000 ms delay is longer than the client's 300 ms time-out, so the send ends without an
  // answer even though the peer's status would be 200.
  SetBad({200, "{}", milliseconds(1000)});
  OfferReq r = Req();
  r.Grantee = c;
  InfoAnswer pending = engine->Offer(ctx, r);
  // Error and info together: the offer stands under its id and waits for a re-send, so the caller
  // gets the id as well as the reason.
  ASSERT_FALSE(pending.err);
  ASSERT_TRUE(pending.info);
  EXPECT_EQ(pending.info->delivery, "pending");
  EXPECT_TRUE(pending.err.error().text().starts_with(fmt::format(
      "offered as {0}, but not delivered (the daily run re-sends it until ", pending.info->id)))
      << pending.err.error().text();

  // The refusal comes from this instance's own route: the ordinary client,
  // so a loaded machine can't turn it into a time-out.
  engine->fed().HTTP = nullptr;
  // With b's intake off the answer is a refusal b signs, which lets Offer drop its row. The count
  // below is limited to b as grantee, since the pending offer to c is still there.
  Intake(ParsedOrg(b), "off");
  InfoAnswer refused = engine->Offer(ctx, Req());
  ASSERT_FALSE(refused.err);
  EXPECT_FALSE(refused.info);
  EXPECT_EQ(refused.err.error().text(),
            "refused by policy: not offered: " + HandleOf(ParsedOrg(b)) +
                " doesn't accept offers from you; ask them to add you; once they allow you (grant "
                "intake allow), offer again");
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grants WHERE org_id = '{}' AND grantee_org = "
                              "'{}'",
                              a, b)),
            0);
}

// Follows one grant from offer to revoke. The refused calls in between must leave it unchanged,
// because the next steps go on with the same id.
TEST_F(Ops, AcceptUseAndRevoke) {
  InfoAnswer o = engine->Offer(ctx, Req());
  ASSERT_TRUE(o.err) << o.err.error().text();
  const std::string id = o.info->id;
  // Only the grantee can accept: for the grantor the same id answers not found, though the grant
  // is in its own store.
  InfoAnswer own = engine->Accept(ctx, ParsedOrg(a), id, "", {}, "user:u1");
  EXPECT_TRUE(Is(own.err.error(), core::kErrNotFound)) << own.err.error().text();
  InfoAnswer retired = engine->Accept(ctx, ParsedOrg(b), id, "not-a-ca", {}, "user:u2");
  EXPECT_EQ(retired.err.error().text(),
            "refused by policy: not-a-ca isn't one of this org's live CAs");
  InfoAnswer unlisted = engine->Accept(ctx, ParsedOrg(b), id, "", {"nope"}, "user:u2");
  EXPECT_FALSE(unlisted.err);
  // The refused tag must not leave the accept half done: the row is still "offered", which the
  // next accept relies on.
  EXPECT_EQ(Row(ParsedOrg(b), id, "state"), "offered");

  InfoAnswer acc = engine->Accept(ctx, ParsedOrg(b), id, "", {"ops"}, "user:u2");
  ASSERT_TRUE(acc.err) << acc.err.error().text();
  EXPECT_EQ(acc.info->state, GrantState::kActive);
  EXPECT_EQ(acc.info->use_groups, std::vector<std::string>{"ops"});
  // The offer is seq 1, the accept seq 2 and the grantor's activating refresh seq 3, so a single
  // Accept call has already made the round trip to a and back.
  EXPECT_EQ(Row(ParsedOrg(a), id, "state || ' ' || seq"), "active 3");
  InfoAnswer again = engine->Accept(ctx, ParsedOrg(b), id, "", {}, "user:u2");
  EXPECT_EQ(again.err.error().text(),
            fmt::format("refused by policy: grant {} is already accepted: pick who uses it with "
                        "grant use",
                        id));

  // The tags are stored sorted and without duplicates: web, db, web becomes db, web.
  InfoAnswer used = engine->Use(ctx, ParsedOrg(b), id, "user:u2", {"web", "db", "web"});
  ASSERT_TRUE(used.err) << used.err.error().text();
  EXPECT_EQ(used.info->use_groups, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(Row(ParsedOrg(b), id, "array_to_string(use_groups, ',')"), "db,web");
  EXPECT_EQ(engine->Use(ctx, ParsedOrg(b), id, "user:u2", {"gateway"}).err.error().text(),
            "refused by policy: gateway is a built-in tag: a share never uses it (plan §2)");
  EXPECT_EQ(engine->Use(ctx, ParsedOrg(a), id, "user:u1", {"web"}).err.error().text(),
            fmt::format("refused by policy: grant {} is one this org offered: the partner picks "
                        "which of its devices use it (decision 451)",
                        id));
  // An empty list is valid and clears the choice: the share stays active, but no tag uses it.
  ASSERT_TRUE(engine->Use(ctx, ParsedOrg(b), id, "user:u2", {}).err);
  EXPECT_EQ(Row(ParsedOrg(b), id, "array_to_string(use_groups, ',')"), "");

  // The lower-case revoke also answers the delivery, which the test needs; Revoke, used below,
  // answers only the info and the error.
  RevokeAnswer r = engine->docs().revoke(ctx, ParsedOrg(b), id, "user:u2");
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.delivery, "delivered");
  EXPECT_EQ(r.info->state, GrantState::kRevoked);
  EXPECT_EQ(Row(ParsedOrg(a), id, "state"), "revoked");
  // Called from the other side: a's row was revoked by b's document, and no second revoke may
  // follow it, whoever sends it.
  InfoAnswer twice = engine->docs().Revoke(ctx, ParsedOrg(a), id, "user:u1");
  EXPECT_EQ(
      twice.err.error().text(),
      fmt::format("grants: doc refused: grant {} was revoked: a revoked grant id is terminal", id));
}

// A revoke takes effect here before the partner is told, so a silent partner can't hold it up.
// Leave depends on this answer, an error together with a non-empty delivery, to count such a grant
// as revoked.
TEST_F(Ops, RevokeStandsWhenThePeerCantBeTold) {
  engine->fed().HTTP =
      std::make_shared<const net::HttpClient>(net::ClientOptions{.timeout = milliseconds(300)});
  OfferReq req = Req();
  req.Grantee = c;
  // Answers at once, so the offer itself is delivered; only the answer set after it is too slow
  // for the 300 ms client.
  SetBad({200, R"({"state":"offered"})"});
  InfoAnswer o = engine->Offer(ctx, req);
  ASSERT_TRUE(o.err) << o.err.error().text();
  SetBad({200, "{}", milliseconds(1000)});
  RevokeAnswer r = engine->docs().revoke(ctx, ParsedOrg(a), o.info->id, "user:u1");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.info->state, GrantState::kRevoked);
  EXPECT_EQ(r.delivery, "pending");
  EXPECT_TRUE(
      r.err.error().text().starts_with("revoked here; telling the peer failed (its copy expires by "
                                       "not_after and the partner TTL): "))
      << r.err.error().text();
  // 1 hit for the offer plus 2 for the revoke makes 3; a higher count would mean more than one
  // retry.
  EXPECT_EQ(bad_hits.load(), 3) << "the offer, then the revoke and its one retry";
}

// The daily pass: re-signs grants it gives at 20 h, never those it holds as
// grantee, and expires the lapsed ones with one audit line each.
TEST_F(Ops, RefreshAtTwentyHoursAndExpiry) {
  // The accepted grant is at seq 3 on both sides, so one refresh by the grantor must bring both to
  // 4.
  std::string id = ActiveGrant();
  ASSERT_FALSE(id.empty());
  const Time t0 = std::chrono::floor<seconds>(core::Clock(core));
  // One minute short of 20 h nothing is due; the pass a little later, one second past 20 h, must
  // re-sign exactly this grant.
  clock = t0 + hours(19) + minutes(59);
  Counted early = engine->Refresh(ctx, ParsedOrg(a));
  ASSERT_TRUE(early.err) << early.err.error().text();
  EXPECT_EQ(early.n, 0);
  clock = t0 + hours(20) + seconds(1);
  Counted due = engine->Refresh(ctx, ParsedOrg(a));
  ASSERT_TRUE(due.err) << due.err.error().text();
  EXPECT_EQ(due.n, 1);
  EXPECT_EQ(Row(ParsedOrg(a), id, "seq::text"), "4");
  EXPECT_EQ(Row(ParsedOrg(b), id, "seq::text"), "4") << "delivered";
  // Nothing to do for b, though it holds the same grant at the same age: only the grantor's side
  // signs refreshes.
  Counted grantee = engine->Refresh(ctx, ParsedOrg(b));
  ASSERT_TRUE(grantee.err) << grantee.err.error().text();
  EXPECT_EQ(grantee.n, 0);

  // 20 + 721 = 741 h after t0. Even a not_after set 720 h from the refresh at 20 h and 1 s, which
  // is 740 h and 1 s, has passed by then. Only b runs its pass here, so a can't renew the grant
  // first.
  clock = t0 + hours(20 + 721);
  Counted lapsed = engine->Refresh(ctx, ParsedOrg(b));
  ASSERT_TRUE(lapsed.err) << lapsed.err.error().text();
  EXPECT_EQ(Row(ParsedOrg(b), id, "state"), "expired");
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND verb = "
                              "'grant.expired' AND subject = '{}'",
                              b, id)),
            1);
}

// Two passes of one org at once end with one document per seq. The first
// pass to record is held in its transaction, its chain read, until the
// second has read the same chain and begun recording too: both sign seq 4
// on every run, and one of them must lose.
TEST_F(Ops, RefreshRaceKeepsOneDocumentPerSeq) {
  std::string id = ActiveGrant();
  ASSERT_FALSE(id.empty());
  // 21 h is past the 20 h mark, so both passes find the grant due.
  clock = std::chrono::floor<seconds>(core::Clock(core)) + hours(21);
  // Holds each of a's refreshes there until two have arrived.
  class Rendezvous final : public RecordingWatch {
   public:
    explicit Rendezvous(std::string org) : org_(std::move(org)) {}
    // Lets through the other documents and orgs: b records the refresh it is sent through its own
    // store, and counting that would upset the meeting of a's two passes.
    void ChainRead(const OrgID& org, const Doc& d) override {
      if (org.Text() != org_ || d.kind != "refresh") return;
      // WaitUntil gives up mu while it waits; otherwise the second pass could never enter to raise
      // the count.
      MutexLock lock(mu);
      ++recording;
      arrival.NotifyAll();
      // Only bounds a hang if the rival never comes; it never picks a winner.
      const auto deadline = std::chrono::steady_clock::now() + seconds(60);
      // The count is checked again after each wake-up, so a spurious one can't let the first pass
      // go early. The second arrival finds 2 and doesn't wait at all.
      while (recording < 2)
        if (!arrival.WaitUntil(mu, deadline)) {
          alone = true;
          return;
        }
    }
    Mutex mu;
    CondVar arrival;
    int recording = 0;
    bool alone = false;  // a pass that waited in vain: the passes never overlapped

   private:
    std::string org_;
  };
  // Shared with the engine, so the watch outlives both passes and its counts can still be read
  // afterwards.
  auto meet = std::make_shared<Rendezvous>(a);
  engine->docs().Recording = meet;
  // Read without the mutex, which is fine only because both threads are joined before the checks.
  const int& recording = meet->recording;
  const bool& alone = meet->alone;
  Counted r1, r2;
  std::thread t1([&] { r1 = engine->Refresh(ctx, ParsedOrg(a)); });
  std::thread t2([&] { r2 = engine->Refresh(ctx, ParsedOrg(a)); });
  t1.join();
  t2.join();
  // Puts back a watch that does nothing, so no later recording can reach the one used here.
  engine->docs().Recording = std::make_shared<NoRecordingWatch>();
  EXPECT_FALSE(alone) << "the second pass never began recording";
  EXPECT_EQ(recording, 2);
  // The losing pass reports 0 and an error. If both reported 1, two different documents would have
  // been signed for the same seq.
  EXPECT_EQ(r1.n + r2.n, 1);
  EXPECT_NE(r1.err.has_value(), r2.err.has_value()) << "exactly one pass loses, with its error";
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grant_docs WHERE org_id = '{}' AND grant_id = "
                              "'{}' AND seq = 4",
                              a, id)),
            1);
  EXPECT_EQ(Row(ParsedOrg(a), id, "seq::text"), "4");
}

// Checks three cases of Leave: live grants are revoked and counted, settled ones are passed over,
// and those the partner revoked are only marked.
TEST_F(Ops, LeaveRevokesAllAndASecondCallFindsNothing) {
  std::string one = ActiveGrant();
  std::string two = ActiveGrant();
  ASSERT_FALSE(one.empty());
  auto left = engine->Leave(ctx, ParsedOrg(a));
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->revoked, 2);
  EXPECT_EQ(left->unacked, 0);
  EXPECT_EQ(Row(ParsedOrg(b), two, "state"), "revoked");
  // Both rows are now revoked and "delivered", so Leave skips them, sends nothing and counts
  // nothing.
  auto again = engine->Leave(ctx, ParsedOrg(a));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->revoked, 0);
  EXPECT_EQ(again->unacked, 0);
  // b's copies were revoked by a: b marks them "peer revoked".
  auto partner = engine->Leave(ctx, ParsedOrg(b));
  ASSERT_TRUE(partner) << partner.error().text();
  EXPECT_EQ(partner->revoked, 0);
  EXPECT_EQ(Row(ParsedOrg(b), one, "delivery"), "peer revoked");
}

TEST_F(Ops, ListShowsStatesHistoryAndPendingCounts) {
  std::string id = ActiveGrant();
  ASSERT_FALSE(id.empty());
  // Left unaccepted, so b holds one active grant and one open offer, and only the open one counts
  // as pending.
  InfoAnswer second = engine->Offer(ctx, Req());
  ASSERT_TRUE(second.err) << second.err.error().text();
  auto pending = engine->PendingIncoming(ctx, ParsedOrg(b));
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(*pending, 1);
  EXPECT_EQ(*engine->PendingIncoming(ctx, ParsedOrg(a)), 0)
      << "an offer this org made isn't counted";

  auto listed = engine->List(ctx, ParsedOrg(a));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The grants come oldest first: the accepted one was made before the second offer.
  const Info& first = (*listed)[0];
  EXPECT_EQ(first.id, id);
  // The row is at seq 3, yet the history has two entries, because the refresh is not something a
  // person did.
  ASSERT_EQ(first.history.size(), 2u) << "offer and accept; the activating refresh left out";
  EXPECT_EQ(first.history[0].kind, "offer");
  EXPECT_EQ(first.history[0].actor, "") << "user:u1 isn't a person of this org";
  EXPECT_EQ(first.history[1].kind, "accept");
  EXPECT_EQ(first.history[1].actor, "") << "the partner's document";
  EXPECT_EQ(first.peer_ca_shas, std::vector<std::string>{ActiveCA(ParsedOrg(b))});
  ASSERT_TRUE(first.peer);
  EXPECT_EQ(first.peer->handle, HandleOf(ParsedOrg(b)));

  Sql(fmt::format("UPDATE grants SET not_after = now() - interval '1 second' WHERE id = '{}'", id));
  auto row = [&] {
    db::Grant g;
    InOrg(a, [&](store::Tx& tx) {
      g = *store::db::GetGrant(ctx, tx, {.org_id = tx.Org(), .id = id});
    });
    return g;
  }();
  // The bound is inclusive: at not_after itself the grant still shows as active, and one second
  // later as expired. The stored state is "active" in both calls, so the shown state doesn't wait
  // for a daily pass to change the row.
  EXPECT_EQ(ShownState(row.not_after + seconds(1), row), GrantState::kExpired);
  EXPECT_EQ(ShownState(row.not_after, row), GrantState::kActive);
}

// A grant whose shared name was made internal since is skipped with the
// reason; the others are still re-signed, and the pass answers the count
// with the error naming the skipped grant.
TEST_F(Ops, RefreshSkipsAGrantWhoseNameTurnedInternal) {
  // The name is public while the offer is made and accepted; it must be, as an offer of an
  // internal name is refused at once.
  Sql(
      fmt::format("INSERT INTO names (org_id, label, target, state) VALUES ('{}', 'api', "
                  "'aaaa:fd00::1', 'public')",
                  a));
  OfferReq named = Req();
  named.Names = {"api"};
  InfoAnswer o = engine->Offer(ctx, named);
  ASSERT_TRUE(o.err) << o.err.error().text();
  ASSERT_TRUE(engine->Accept(ctx, ParsedOrg(b), o.info->id, "", {}, "user:u2").err);
  std::string plain = ActiveGrant();
  // Only the name changes, not the grant, so the refresh has to look the name up again to notice.
  Sql(fmt::format("UPDATE names SET state = 'internal' WHERE org_id = '{}' AND label = 'api'", a));
  clock = std::chrono::floor<seconds>(core::Clock(core)) + hours(21);
  Counted c = engine->Refresh(ctx, ParsedOrg(a));
  // A count and an error together: one grant's failure doesn't stop the pass, so the caller must
  // not take an error to mean that nothing was done.
  EXPECT_EQ(c.n, 1);
  ASSERT_FALSE(c.err);
  EXPECT_NE(c.err.error().text().find(o.info->id + ": refused by policy: name \"api\" is internal"),
            std::string::npos)
      << c.err.error().text();
  EXPECT_EQ(Row(ParsedOrg(a), plain, "seq::text"), "4");
  // The skipped grant keeps its last document, seq 3, while the plain one moves on to 4.
  EXPECT_EQ(Row(ParsedOrg(a), o.info->id, "seq::text"), "3");
}

// An org on its way out only leaves; the instance loop joins each org's
// failure under its id.
TEST_F(Ops, RefreshOfALeavingOrgLeavesAndTheLoopJoinsFailures) {
  std::string id = ActiveGrant();
  ASSERT_FALSE(id.empty());
  Sql(fmt::format("UPDATE orgs SET status = 'leaving' WHERE id = '{}'", a));
  Counted c = engine->Refresh(ctx, ParsedOrg(a));
  // Set back before the first ASSERT, which would end the test and leave a in the leaving state.
  Sql(fmt::format("UPDATE orgs SET status = 'active' WHERE id = '{}'", a));
  ASSERT_TRUE(c.err) << c.err.error().text();
  // The revokes made on the way out aren't counted: n is the number of grants signed again.
  EXPECT_EQ(c.n, 0);
  EXPECT_EQ(Row(ParsedOrg(a), id, "state"), "revoked");
  EXPECT_EQ(Row(ParsedOrg(b), id, "state"), "revoked");

  OrgID broken = SeedOrg();
  // Writes the row directly with a single zero byte as its offer, which no real offer would leave
  // behind, so the pass over this org must fail on reading it. The doubled braces are fmt's escape
  // for an empty JSON object.
  Sql(
      fmt::format("INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, ports, "
                  "not_after, seq, state, offer, my_role) VALUES ('{}', '{}', '{}', '{}', '{{}}', "
                  "'[]', now() + interval '1 day', 1, 'active', '\\x00', 'grantor')",
                  NewID("grt"), broken, broken, b));
  Status all = engine->docs().RefreshAll(ctx);
  ASSERT_FALSE(all);
  // The text starts with the org's id, so a joined error of several orgs still tells which one
  // failed.
  EXPECT_TRUE(all.error().text().starts_with(broken.Text() + ": grants: not a grant envelope"))
      << all.error().text();
}

// Leave racing an admin revoke of the same grant: one revoke document.
TEST_F(Ops, LeaveRacingARevokeKeepsOneRevoke) {
  std::string id = ActiveGrant();
  ASSERT_FALSE(id.empty());
  Result<core::RevokedGrants> left;
  RevokeAnswer admin;
  std::thread t1([&] { left = engine->Leave(ctx, ParsedOrg(a)); });
  std::thread t2([&] { admin = engine->docs().revoke(ctx, ParsedOrg(a), id, "user:u1"); });
  t1.join();
  t2.join();
  // Counts the documents rather than the state, as a second revoke would leave the row just as
  // "revoked" as the first.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grant_docs WHERE org_id = '{}' AND grant_id = "
                              "'{}' AND kind = 'revoke'",
                              a, id)),
            1);
  EXPECT_TRUE(!left || !admin.err) << "one of the two ends with its error";
  if (!left) {
    // A Leave that loses the race must still hand over what it had done, so its error carries a
    // RevokedGrants that can be taken out by type.
    EXPECT_NE(As<core::RevokedGrants>(left.error()), nullptr);
  }
}

// The checks inside the grantor's transaction: NAT names, internal names,
// an unknown label, and the render profile.
TEST_F(Ops, OfferChecksTheGrantorsNamesAndProfile) {
  // fmt's {0} puts the same org id into all three rows. The names differ in what matters here: a
  // NAT target, an internal state and one that may be shared.
  Sql(
      fmt::format("INSERT INTO names (org_id, label, target, state) VALUES ('{0}', 'nat1', "
                  "'nat:nm_1', 'public'), ('{0}', 'hidden', 'aaaa:fd00::5', 'internal'), ('{0}', "
                  "'pub', 'aaaa:fd00::6', 'public')",
                  a));
  auto names = [&](std::vector<std::string> labels) {
    OfferReq r = Req();
    r.Names = std::move(labels);
    return engine->Offer(ctx, r);
  };
  EXPECT_EQ(names({"nat1"}).err.error().text(), "refused by policy: " + std::string(kNATRefusal) +
                                                    " (the name \"nat1\" is a NAT resource's)");
  EXPECT_EQ(names({"hidden"}).err.error().text(),
            "refused by policy: name \"hidden\" is internal: only gated or public names can be "
            "granted (ADR-7)");
  // A label the org doesn't have is dropped without an error, so the offer succeeds with one name
  // for the two asked for.
  InfoAnswer shared = names({"pub", "missing"});
  ASSERT_TRUE(shared.err) << shared.err.error().text();
  ASSERT_EQ(shared.info->names.size(), 1u);
  EXPECT_EQ(shared.info->names[0].label, "pub");
  EXPECT_EQ(shared.info->names[0].fqdn, "pub." + HandleOf(ParsedOrg(a)) + ".orgs.example.test");

  // The profile is checked in the offer's own transaction, so the change applies to the very next
  // call. It is set back before the result is checked.
  Sql(fmt::format("UPDATE orgs SET render_profile = 'v0compat' WHERE id = '{}'", a));
  InfoAnswer v0 = engine->Offer(ctx, Req());
  Sql(fmt::format("UPDATE orgs SET render_profile = 'korvel' WHERE id = '{}'", a));
  EXPECT_EQ(v0.err.error().text(),
            "refused by policy: no grants while the org renders v0compat: every serving and using "
            "device must render under korvel first");
}

}  // namespace ops_test
}  // namespace korvel::grants
