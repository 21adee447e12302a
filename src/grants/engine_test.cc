// The engine over the suite's store and signer: documents written, sealed,
// recorded and delivered between two registered orgs over loopback HTTP.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/log.h"
#include "base/test_ids.h"
#include "core/service/errors.h"
#include "grants/test_grants_fixture.h"
#include "net/client.h"
#include "protocol/errors.h"
#include "store/db/grants.h"

namespace korvel::grants {
namespace engine_test {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the parts directly through the engine's docs() and fed(). Orgs a and b talk to each
// other, with a as grantor in most tests, and c answers with whatever SetBad was given. The
// helpers leave a grant at a known point: Offered at seq 1 on both sides, Active at seq 3 on both
// sides.
class EngineTest : public testing::GrantsFixture {
 protected:
  // Records the offer at its grantor and delivers it.
  Parsed Offered() {
    // The helpers use EXPECT because gtest's ASSERT macros return without a value and can't stand
    // in a function that returns one. A test that builds on the result checks HasFailure itself.
    Parsed offer = SignedOffer(a, b);
    auto rec = engine->docs().recordThen(ctx, ParsedOrg(a), offer, "user:u1");
    EXPECT_TRUE(rec) << rec.error().text();
    Sent s = engine->docs().deliver(ctx, ParsedOrg(a), b, offer);
    EXPECT_TRUE(s.err) << s.err.error().text();
    return offer;
  }
  // Offered, accepted by b and activated by a's answer, taken in at b.
  Parsed Active() {
    Parsed offer = Offered();
    Parsed accept = SignedNext(ParsedOrg(b), offer, GrantDocKind::kAccept);
    auto rec = engine->docs().recordThen(ctx, ParsedOrg(b), accept, "user:u2");
    EXPECT_TRUE(rec) << rec.error().text();
    Sent s = engine->docs().deliverDoc(ctx, ParsedOrg(b), a, accept);
    EXPECT_TRUE(s.err) << s.err.error().text();
    // Leaves before the answer is dereferenced. The failure is already recorded, and the caller
    // gets the offer of a grant that never became active.
    if (!s.err || !s.answer) return offer;
    auto refresh = Parse(s.answer->doc);
    EXPECT_TRUE(refresh) << refresh.error().text();
    // The activating refresh arrives inside the answer to the accept and not as a request of its
    // own, so b has to take it in explicitly. Until then b's copy stays accepted at seq 2.
    auto in = engine->docs().receive(ctx, ParsedOrg(b), a, *refresh, s.answer->trust);
    EXPECT_TRUE(in) << in.error().text();
    return offer;
  }
  std::string Handle(const std::string& org) { return HandleOf(ParsedOrg(org)); }
};

TEST_F(EngineTest, OfferIsRecordedAtBothSidesAndARepeatCountsAsDelivered) {
  Parsed offer = SignedOffer(a, b);
  auto rec = engine->docs().recordThen(ctx, ParsedOrg(a), offer, "user:u1");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->State, GrantState::kOffered);
  const std::string& id = offer.Doc.id;
  // After a first document the offer and the last document are the same bytes.
  EXPECT_EQ(
      Row(ParsedOrg(a), id, "my_role || ' ' || seq || ' ' || state || ' ' || (offer = last_doc)"),
      "grantor 1 offered true");
  EXPECT_EQ(Value(fmt::format("SELECT seq || ' ' || kind FROM grant_docs WHERE org_id = '{}' AND "
                              "grant_id = '{}'",
                              a, id)),
            "1 offer");

  Sent s = engine->docs().deliver(ctx, ParsedOrg(a), b, offer);
  ASSERT_TRUE(s.err) << s.err.error().text();
  ASSERT_TRUE(s.answer);
  EXPECT_EQ(s.answer->state, "offered");
  // b learned a's address from the URLs in the offer, since the document's author is the other
  // org.
  EXPECT_EQ(
      Row(ParsedOrg(b), id, "my_role || ' ' || state || ' ' || array_to_string(peer_urls, ',')"),
      "grantee offered " + core.URLs[0]);
  // At the receiving side the actor is the calling org, not the user who wrote the offer at a.
  EXPECT_EQ(Value(fmt::format("SELECT actor FROM audit WHERE org_id = '{}' AND verb = "
                              "'grant.offer' AND subject = '{}'",
                              b, id)),
            "system:fed:" + a);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM fed_peers WHERE org_id = '{}' AND "
                              "foreign_org = '{}'",
                              b, a)),
            1);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM partner_cas WHERE org_id = '{}' AND "
                              "foreign_org = '{}' AND (verdict->>'ok')::bool",
                              b, a)),
            1)
      << "the grantor's registered CA is admitted on an offer";

  // The peer refuses the repeat because seq 1 is already held. That refusal proves the document
  // got there, so deliveryOf reads it as delivered even though err is a failure.
  Sent again = engine->docs().deliver(ctx, ParsedOrg(a), b, offer);
  ASSERT_FALSE(again.err);
  ASSERT_TRUE(again.answer);
  EXPECT_EQ(again.answer->error, "grants: doc refused: seq 1 isn't higher than the last held (1)");
  EXPECT_EQ(deliveryOf(again), "delivered");
}

// The accept travels to the grantor, whose answer carries the activating
// refresh: both copies end "active" at seq 3.
TEST_F(EngineTest, AcceptIsAnsweredWithTheActivation) {
  Parsed offer = Offered();
  Parsed accept = SignedNext(ParsedOrg(b), offer, GrantDocKind::kAccept);
  auto rec = engine->docs().recordThen(ctx, ParsedOrg(b), accept, "user:u2");
  ASSERT_TRUE(rec) << rec.error().text();
  // Only accepted so far: recording its own accept doesn't activate the grant at the grantee.
  EXPECT_EQ(rec->State, GrantState::kAccepted);
  Sent s = engine->docs().deliverDoc(ctx, ParsedOrg(b), a, accept);
  ASSERT_TRUE(s.err) << s.err.error().text();
  ASSERT_TRUE(s.answer);
  EXPECT_EQ(s.answer->state, "active");
  ASSERT_FALSE(s.answer->trust.empty());
  const std::string& id = offer.Doc.id;
  // a recorded the accept at seq 2 and its own refresh at seq 3 while answering. The CA from the
  // accept and the acceptance itself survive the refresh, and the last document is no longer the
  // offer.
  EXPECT_EQ(Row(ParsedOrg(a), id,
                "state || ' ' || seq || ' ' || array_to_string(grantee_ca_shas, ',') || ' "
                "' || (acceptance IS NOT NULL) || ' ' || (offer <> last_doc)"),
            "active 3 " + ActiveCA(ParsedOrg(b)) + " true true");
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM partner_cas WHERE org_id = '{}' AND "
                              "foreign_org = '{}' AND ca_sha = '{}'",
                              a, b, ActiveCA(ParsedOrg(b)))),
            1);
  auto refresh = Parse(s.answer->doc);
  ASSERT_TRUE(refresh) << refresh.error().text();
  EXPECT_EQ(refresh->Doc.kind, "refresh");
  // The zone is the grantor's handle followed by the configured DNS suffix.
  EXPECT_EQ(refresh->Doc.grantor_zone, Handle(a) + ".orgs.example.test");
  auto in = engine->docs().receive(ctx, ParsedOrg(b), a, *refresh, s.answer->trust);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->state, "active");
  EXPECT_EQ(Row(ParsedOrg(b), id, "state || ' ' || seq || ' ' || (refreshed_at IS NOT NULL)"),
            "active 3 true");
  // The order of a's audit lines shows who acted: the user offered, the partner's accept came in
  // over federation, and the activation was signed by a itself.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(actor || ':' || verb, ' ' ORDER BY id) FROM "
                              "audit WHERE org_id = '{}' AND subject = '{}'",
                              a, id)),
            fmt::format("user:u1:grant.offer system:fed:{}:grant.accept "
                        "system:grant-activate:grant.refresh",
                        b));
}

TEST_F(EngineTest, IntakeRefusalIsSignedVerifiedAndDropsTheOffer) {
  Intake(ParsedOrg(b), "off");
  Parsed offer = SignedOffer(a, b);
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), offer, "user:u1"));
  Sent s = engine->docs().deliver(ctx, ParsedOrg(a), b, offer);
  ASSERT_FALSE(s.err);
  ASSERT_TRUE(s.answer);
  // The reason stands alone here because it turns up in three forms below: with the intake prefix
  // in the answer, with the peer-refused prefix in the send error, and bare in the audit detail.
  const std::string reason = Handle(b) + " doesn't accept offers from you; ask them to add you";
  EXPECT_TRUE(s.answer->intake);
  EXPECT_TRUE(s.answer->Verified);
  const std::string full = "grants: refused by the grantee's intake: " + reason;
  EXPECT_EQ(s.answer->error, full) << "the verified refusal's reason";
  EXPECT_EQ(s.err.error().text(), "grants: doc refused: the peer refused: " + full);
  // The refusal comes before anything is recorded, so b holds no row for the offer.
  EXPECT_EQ(Row(ParsedOrg(b), offer.Doc.id, "state"), "<none>");

  // A second refusal within the day adds no audit line at the grantee.
  Parsed second = SignedOffer(a, b);
  // A new offer with its own id, so the single audit line counted below is kept per partner and
  // not per grant.
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), second, "user:u1"));
  EXPECT_FALSE(engine->docs().deliver(ctx, ParsedOrg(a), b, second).err);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND verb = "
                              "'grant.intake.refused' AND subject = '{}'",
                              b, a)),
            1);

  // Given the full error text, dropRefused removes a's own copy of the offer and writes the reason
  // to the audit without the intake prefix.
  ASSERT_TRUE(engine->docs().dropRefused(ctx, ParsedOrg(a), offer.Doc.id, "system:grant-refresh",
                                         s.answer->error));
  EXPECT_EQ(Row(ParsedOrg(a), offer.Doc.id, "state"), "<none>");
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'reason' FROM audit WHERE org_id = '{}' AND verb "
                              "= 'grant.offer.refused' AND subject = '{}'",
                              a, offer.Doc.id)),
            reason);

  // Listed under "allowed": taken.
  Intake(ParsedOrg(b), "allowed");
  Sql(
      fmt::format("INSERT INTO grant_intake_allow (org_id, peer_org, handle, added_by) VALUES "
                  "('{}', '{}', 'x', 'user:u2')",
                  b, a));
  // The very offer refused under "off" is sent again. b never recorded it, so its seq 1 is still
  // new there and the send succeeds.
  EXPECT_TRUE(engine->docs().deliver(ctx, ParsedOrg(a), b, second).err);
}

// Ten pending offers from one grantor fill the cap, counted again when the
// grantee records under the intake lock; the reason names the grantee.
TEST_F(EngineTest, PendingOfferCapRefusesTheEleventh) {
  // Recording straight at b leaves out the door check, so what fills up is the count of pending
  // offers. Each SignedOffer makes a fresh grant, which is why ten of them stay pending side by
  // side.
  for (int i = 0; i < 10; ++i) {
    auto r = engine->docs().recordThen(ctx, ParsedOrg(b), SignedOffer(a, b), "system:fed:" + a);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  auto r = engine->docs().recordThen(ctx, ParsedOrg(b), SignedOffer(a, b), "system:fed:" + a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrIntakeRefused));
  // The refusal is worded after the transaction, when b's handle is put in front of the reason.
  EXPECT_EQ(r.error().text(),
            "grants: refused by the grantee's intake: " + Handle(b) +
                " already holds 10 pending offers from you; wait until one is accepted or expires");
  // The door check sees the same count.
  Parsed next = SignedOffer(a, b);
  // The ten offers were recorded without passing this check, and it still refuses, so it must
  // count the stored pending offers itself.
  Status door = engine->docs().intakeCheck(ctx, ParsedOrg(b), a, next);
  ASSERT_FALSE(door);
  EXPECT_TRUE(Is(door.error(), kErrIntakeRefused));
}

TEST_F(EngineTest, DenialAnswersLaterDocumentsAndTakesARevokeQuietly) {
  Parsed offer = Offered();
  const std::string& id = offer.Doc.id;
  // Denying is for incoming grants. The grantor is told to revoke its own offer instead, and an id
  // that isn't held is a plain not-found.
  auto own = engine->Deny(ctx, ParsedOrg(a), id, "user:u1");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(),
            fmt::format("refused by policy: grant {} is this org's own offer: revoke it", id));
  auto unknown = engine->Deny(ctx, ParsedOrg(b), NewID("grt"), "user:u2");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), core::kErrNotFound));

  auto denied = engine->Deny(ctx, ParsedOrg(b), id, "user:u2");
  ASSERT_TRUE(denied) << denied.error().text();
  // The one dropped CA is the grantor's, which b admitted when it took the offer. The doubled
  // braces are fmt's escape for single ones in the JSON.
  EXPECT_EQ(
      json::Marshal(*denied),
      fmt::format(R"({{"id":"{}","grantor":"{}","denied":true,"partner_cas_dropped":1}})", id, a));
  EXPECT_EQ(Row(ParsedOrg(b), id, "state"), "<none>");

  // b holds no row any more, yet the denial remembers the grant and answers with the same text as
  // for a held offer. The grantor therefore counts the offer as delivered.
  Sent again = engine->docs().deliver(ctx, ParsedOrg(a), b, offer);
  ASSERT_TRUE(again.answer);
  EXPECT_EQ(again.answer->error, "grants: doc refused: seq 1 isn't higher than the last held (1)");
  EXPECT_EQ(deliveryOf(again), "delivered");

  Parsed revoke = SignedNext(ParsedOrg(a), offer, GrantDocKind::kRevoke);
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), revoke, "user:u1"));
  Sent r = engine->docs().deliverRevoke(ctx, ParsedOrg(a), b, revoke);
  // The denial takes the revoke with a success and the state revoked, so the grantor needn't send
  // it again, and b still gets no row.
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.answer->state, "revoked");
  EXPECT_EQ(Row(ParsedOrg(b), id, "state"), "<none>");

  // Pruned 30 days after not_after, not before.
  Sql(
      fmt::format("UPDATE grant_denied SET not_after = now() - interval '29 days' WHERE grant_id "
                  "= '{}'",
                  id));
  // The two updates put not_after 29 and then 31 days in the past, one on each side of the 30-day
  // limit. At 29 days the row stays, at 31 it goes.
  engine->docs().pruneDenied(ctx, ParsedOrg(b), core::Clock(core));
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grant_denied WHERE grant_id = '{}'", id)), 1);
  Sql(
      fmt::format("UPDATE grant_denied SET not_after = now() - interval '31 days' WHERE grant_id "
                  "= '{}'",
                  id));
  engine->docs().pruneDenied(ctx, ParsedOrg(b), core::Clock(core));
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grant_denied WHERE grant_id = '{}'", id)), 0);
}

TEST_F(EngineTest, RecordingRefusesAThirdOrgAndKeepsOneDocumentPerSeq) {
  // This local c is a freshly seeded org and hides the fixture's c.
  OrgID c = SeedOrg();
  Parsed offer = SignedOffer(a, b);
  // As a first document the offer passes the chain rules, so the refusal comes from the check that
  // the recording org is grantor or grantee.
  auto other = engine->docs().recordThen(ctx, c, offer, "user:u3");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            fmt::format("refused by policy: grant {} doesn't involve this org", offer.Doc.id));
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grants WHERE org_id = '{}'", c)), 0);

  // Both threads record the same offer at the same org. The loser fails whether it reads the chain
  // after the winner has committed or collides with it at the write; the threads just count, and
  // the checks run after the join.
  std::vector<std::thread> racers;
  std::atomic<int> won = 0;
  for (int i = 0; i < 2; ++i)
    racers.emplace_back([&] {
      if (engine->docs().recordThen(ctx, ParsedOrg(a), offer, "user:u1")) ++won;
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM grant_docs WHERE grant_id = '{}' AND org_id = "
                              "'{}'",
                              offer.Doc.id, a)),
            1);
}

// VerifyFed in its order: envelope failures are unauthenticated, the rest
// are shown; the clock window is inclusive; a nonce refused at the epoch
// floor is spent.
TEST_F(EngineTest, VerifyFedWindowReplayAndEpochFloor) {
  Parsed offer = SignedOffer(a, b);
  // The window's edges are probed in steps of 1 ms, so the base time is cut to whole milliseconds;
  // a smaller remainder could push a borderline case to the wrong side.
  const Time t0 = std::chrono::floor<milliseconds>(core::Clock(core));
  clock = t0;
  // Seals a's offer at whatever the clock says at the moment of the call, so each case sets the
  // clock, seals, and then moves the clock to the time of arrival. A failure returns an empty
  // string and is already recorded.
  auto seal = [&](std::string_view to) {
    auto e = engine->fed().fedEnvelope(ctx, ParsedOrg(a), to, "grant", offer.Raw);
    EXPECT_TRUE(e) << e.error().text();
    return e ? e->first : std::string();
  };
  std::string env = seal(b);
  // Exactly 120 seconds after sealing is still inside the window.
  clock = t0 + seconds(120);
  auto ok = engine->fed().VerifyFed(ctx, ParsedOrg(b), env);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->from, a);
  // Same envelope, same time: the window would still admit it, so the refusal is due to the nonce
  // remembered from the first call.
  auto replay = engine->fed().VerifyFed(ctx, ParsedOrg(b), env);
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().text().find("nonce seen"), std::string::npos) << replay.error().text();

  clock = t0;
  // A new envelope with an unused nonce, so the refusals below can't come from the replay check.
  // It is tried 1 ms past the late edge and then 1 ms before the early edge.
  std::string late = seal(b);
  clock = t0 + seconds(120) + milliseconds(1);
  auto outside = engine->fed().VerifyFed(ctx, ParsedOrg(b), late);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "grants: doc refused: the request is outside the time window");
  clock = t0 - seconds(120) - milliseconds(1);
  EXPECT_FALSE(engine->fed().VerifyFed(ctx, ParsedOrg(b), late));

  clock = t0;
  // Sealed for b but presented at a, so a request can't be passed on to another org.
  auto wrong = engine->fed().VerifyFed(ctx, ParsedOrg(a), seal(b));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            fmt::format("grants: doc refused: the request is for {}, not {}", b, a));

  struct Bad {
    std::string name, body;
  } bad[] = {
      {"over 64 KiB", std::string(65537, ' ')},
      {"not an envelope", "{}"},
      {"signature broken",
       [&] {
         // The search string is five characters long, so e[s] is the first character of the last
         // signature value. Swapping it for another base64 letter keeps the text well-formed and
         // surely changes the signature's first byte, which a change at the end might not.
         std::string e = seal(b);
         size_t s = e.rfind("\"s\":\"") + 5;
         e[s] = e[s] == 'A' ? 'B' : 'A';
         return e;
       }()},
  };
  for (const Bad& c : bad) {
    auto got = engine->fed().VerifyFed(ctx, ParsedOrg(b), c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), protocol::kErrUnauthenticated))
        << c.name << ": " << got.error().text();
  }

  // b is made to remember a's trust document at epoch 5, while the one a sends has epoch 0.
  Sql(
      fmt::format("INSERT INTO fed_peers (org_id, foreign_org, handle, trust_epoch, trust_env, "
                  "urls) VALUES ('{0}', '{1}', '{1}', 5, '\\x00', '{{}}')",
                  b, a));
  std::string floor = seal(b);
  auto older = engine->fed().VerifyFed(ctx, ParsedOrg(b), floor);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(),
            fmt::format("grants: doc refused: {}'s trust doc epoch 0 is older than the 5 already "
                        "seen",
                        a));
  // The second try reports the nonce and not the epoch, so the nonce is stored before the epoch is
  // compared. A refused envelope can't be used again once the floor is out of the way.
  auto spent = engine->fed().VerifyFed(ctx, ParsedOrg(b), floor);
  ASSERT_FALSE(spent);
  EXPECT_NE(spent.error().text().find("nonce seen"), std::string::npos);

  // NotePeer never lowers the recorded epoch.
  ASSERT_TRUE(engine->docs().NotePeer(ctx, ParsedOrg(b),
                                      FedReq{.from = a, .trust = ToBytes("t"), .Epoch = 0}));
  EXPECT_EQ(Value(fmt::format("SELECT trust_epoch FROM fed_peers WHERE org_id = '{}'", b)), "5");
}

// The peer is caught up with this org's own documents strictly between
// the sequence it holds and the document, then the document again.
TEST_F(EngineTest, CatchUpResendsOwnDocumentsBetween) {
  // Both sides stand at seq 3 here. The three refreshes that follow are recorded at a alone and
  // not delivered, so b falls behind.
  Parsed offer = Active();
  ASSERT_FALSE(HasFailure());
  // SignedNext continues from the chain the org holds and not from the offer passed in, so with
  // the same offer each call gives the next seq: 4, 5 and 6.
  Parsed r4 = SignedNext(ParsedOrg(a), offer, GrantDocKind::kRefresh);
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), r4, "system:grant-refresh"));
  Parsed r5 = SignedNext(ParsedOrg(a), offer, GrantDocKind::kRefresh);
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), r5, "system:grant-refresh"));
  Parsed r6 = SignedNext(ParsedOrg(a), offer, GrantDocKind::kRefresh);
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), r6, "system:grant-refresh"));

  struct Lines {
    // The request is served over HTTP in this same process, so log lines may come from several
    // threads at once.
    std::mutex mu;
    std::vector<std::string> got;
  } lines;
  SetLogSink(
      [](void* arg, std::string_view line) {
        auto* l = static_cast<Lines*>(arg);
        std::lock_guard lock(l->mu);
        l->got.emplace_back(line);
      },
      &lines);
  // b holds 3 and is sent 6. The documents strictly between them, 4 and 5, are sent first, which
  // is the resent=2 in the log, and 6 then fits.
  Sent s = engine->docs().deliverDoc(ctx, ParsedOrg(a), b, r6);
  // Taken out before the first ASSERT below, since a return from there would leave the logger with
  // a pointer to a dead local.
  SetLogSink(nullptr, nullptr);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_EQ(Row(ParsedOrg(b), offer.Doc.id, "seq || ' ' || state"), "6 active");
  std::string all;
  for (const std::string& l : lines.got) all += l + "\n";
  EXPECT_NE(all.find("grants: caught a peer up"), std::string::npos) << all;
  EXPECT_NE(all.find("peer_held_seq=3"), std::string::npos) << all;
  EXPECT_NE(all.find("resent=2"), std::string::npos) << all;
  EXPECT_NE(all.find("left=0"), std::string::npos) << all;
}

// What the receiver checks of a document before anything is recorded.
TEST_F(EngineTest, ReceiveRefusesUnprovenDocuments) {
  Parsed offer = SignedOffer(a, b);
  // The genuine trust document, so that in each case just one thing is wrong.
  auto trust_a = engine->fed().currentTrust(ctx, ParsedOrg(a));
  ASSERT_TRUE(trust_a) << trust_a.error().text();
  // Each case is refused by a different check: no trust document at all, a caller who isn't the
  // author, and a trust document that belongs to another org than the caller.
  struct Case {
    std::string name, sender;
    std::optional<Bytes> trust;
    std::string want;
  } cases[] = {
      {"no trust", a, std::nullopt,
       fmt::format("grants: doc refused: {} sent no trust doc to verify the doc by", a)},
      {"another author", b, *trust_a,
       fmt::format("grants: doc refused: the doc's author {} isn't the calling org {}", a, b)},
      {"trust doc of another org", a, *engine->fed().currentTrust(ctx, ParsedOrg(b)),
       fmt::format("grants: doc refused: {}'s trust doc isn't anchored in its registry owner key",
                   a)},
  };
  for (const Case& c : cases) {
    auto got = engine->docs().receive(ctx, ParsedOrg(b), c.sender, offer, c.trust);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(Row(ParsedOrg(b), offer.Doc.id, "state"), "<none>");

  // A revoke of an id never held is answered quietly, without a peer record.
  Parsed revoke = offer;
  // The parsed copy is edited instead of signing a real revoke. The kind is held twice, as text
  // and as an enum, and both have to change together.
  revoke.Doc.kind = "revoke";
  revoke.Kind = DocKind(revoke.Doc.kind);
  auto quiet = engine->docs().receive(ctx, ParsedOrg(b), a, revoke, *trust_a);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(quiet->state, "revoked");
  // Tells the caller not to note the sender as a peer, so a stranger's revoke leaves nothing
  // behind.
  EXPECT_TRUE(quiet->NoPeer);
}

// A peer's answers as the sender reads them: a redirect isn't followed, a
// 200 that isn't JSON proves nothing arrived, an intake claim is verified
// only when signed by the peer's controller (and only on 409), and a slow
// peer is unreachable.
TEST_F(EngineTest, BadPeersAnswers) {
  Parsed offer = SignedOffer(a, c);
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), offer, "user:u1"));
  // The signed and trust fields are filled in but don't hold a signature of c's controller, so the
  // claim can be read and not verified.
  const std::string forged =
      R"({"state":"","error":"grants: refused by the grantee's intake: nope","intake":true,)"
      R"("signed":"e30=","trust":"e30="})";
  // delivery is the text deliveryOf makes of the outcome, and intake says whether the claim is
  // passed on. It is on a 409 and isn't on a 403, although both carry the same body.
  struct Case {
    std::string name;
    testing::BadAnswer answer;
    std::string delivery;
    bool intake = false;
  } cases[] = {
      {"redirect", {302, "moved here"}, "refused: moved here"},
      {"a 200 that isn't JSON", {200, "<html>proxy</html>"}, "pending"},
      {"a 200 in JSON", {200, R"({"state":"offered"})"}, "delivered"},
      {"forged intake refusal",
       {409, forged},
       "refused: grants: refused by the grantee's intake: nope",
       true},
      {"intake claim on a 403",
       {403, forged},
       "refused: grants: refused by the grantee's intake: nope"},
      {"slow", {200, "{}", milliseconds(1500)}, "pending"},
  };
  // Replaces the engine's own client, whose timeout is 30 seconds. With 500 ms here the peer that
  // waits 1500 ms is given up on quickly.
  engine->fed().HTTP =
      std::make_shared<const net::HttpClient>(net::ClientOptions{.timeout = milliseconds(500)});
  for (const Case& k : cases) {
    SetBad(k.answer);
    Sent s = engine->docs().deliver(ctx, ParsedOrg(a), c, offer);
    EXPECT_EQ(deliveryOf(s), k.delivery) << k.name;
    // An unreachable peer leaves no answer to look at, so these checks apply where there is one.
    // None of the cases may count as verified.
    if (s.answer) {
      EXPECT_EQ(s.answer->intake, k.intake) << k.name;
      EXPECT_FALSE(s.answer->Verified) << k.name;
    }
  }
  // The daily pass tries an unreachable peer once: two pending offers to it
  // cost one request.
  Parsed second = SignedOffer(a, c);
  // Together with the first offer, a now has two pending offers to the same peer.
  ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), second, "user:u1"));
  SetBad({200, "{}", milliseconds(1500)});
  // The cases above have already hit the peer, so the count starts again here.
  bad_hits = 0;
  std::set<std::string> unreachable;
  // The first offer times out and puts c into the set; the second finds c there and is skipped,
  // which leaves a single request.
  engine->docs().redeliverOffers(ctx, ParsedOrg(a), engine->fed().Now(), unreachable);
  EXPECT_EQ(bad_hits.load(), 1);
  EXPECT_EQ(unreachable, std::set<std::string>{c});
  EXPECT_EQ(Row(ParsedOrg(a), offer.Doc.id, "delivery"), "pending");
}

// An unknown sender makes this instance sync the registry at most once in
// the spacing, however many requests name it.
TEST_F(EngineTest, UnknownSendersDoNotHammerTheRegistry) {
  auto pages = [&] {
    // The registry's page counter can be raised from its serving thread, so it is read under the
    // registry's lock.
    auto lock = Registry().Lock();
    return Registry().pages;
  };
  int before = pages();
  for (int i = 0; i < 5; ++i) {
    // The first call syncs and fetches one page. The other four fall within the spacing, read the
    // held state and give the same refusal.
    auto got = engine->fed().heldRegistryOrg(ctx, NamedOrg("org_unknown"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "refused by policy: org org_unknown isn't registered (with an allocation) in the "
              "Korvel registry");
  }
  EXPECT_EQ(pages(), before + 1);
  // Moves the clock past the spacing without waiting, so the next unknown sender may cause one
  // more sync.
  clock = engine->fed().Now() + seconds(31);
  (void)engine->fed().heldRegistryOrg(ctx, NamedOrg("org_unknown"));
  EXPECT_EQ(pages(), before + 2);
  int held = pages();
  ASSERT_TRUE(engine->fed().heldRegistryOrg(ctx, NamedOrg(a))) << "a held org reads the held copy";
  EXPECT_EQ(pages(), held);
}

// With 40 own documents missing at the peer, 32 are re-sent, then the
// document itself, which the peer still refuses.
TEST_F(EngineTest, CatchUpStopsAtThirtyTwo) {
  Parsed offer = Active();
  ASSERT_FALSE(HasFailure());
  Parsed last;
  // The 41 refreshes take a from seq 4 to seq 44 while b stays at 3, so documents 4 to 43, forty
  // of them, are missing between b's copy and the last one.
  for (int i = 0; i < 41; ++i) {
    last = SignedNext(ParsedOrg(a), offer, GrantDocKind::kRefresh);
    ASSERT_TRUE(engine->docs().recordThen(ctx, ParsedOrg(a), last, "system:grant-refresh")) << i;
  }
  Sent s = engine->docs().deliverDoc(ctx, ParsedOrg(a), b, last);
  ASSERT_FALSE(s.err);
  ASSERT_TRUE(s.answer);
  // The 32 re-sent documents are 4 to 35. The last one, 44, names the hash of 43 as its
  // predecessor, while b's latest is 35, so it is refused for its prev and not for its seq.
  EXPECT_EQ(s.answer->error, "grants: doc refused: prev doesn't match the last doc held (seq 35)");
  EXPECT_EQ(Row(ParsedOrg(b), offer.Doc.id, "seq::text"), "35") << "3 held, then 4 to 35 re-sent";
}

// A refused offer uses no slot of the hour: after refusals, ten offers are
// still taken and the eleventh isn't.
TEST_F(EngineTest, RefusedOffersUseNoSlot) {
  // With intake off each of these checks fails. Had they used slots, just seven of the ten below
  // would pass.
  Intake(ParsedOrg(b), "off");
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(engine->docs().intakeCheck(ctx, ParsedOrg(b), a, SignedOffer(a, b)));
  Intake(ParsedOrg(b), "anyone");
  // The offers are checked and not recorded, so no pending offers build up at b and the pending
  // cap can't be what stops the eleventh.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(engine->docs().intakeCheck(ctx, ParsedOrg(b), a, SignedOffer(a, b))) << i;
  Status eleventh = engine->docs().intakeCheck(ctx, ParsedOrg(b), a, SignedOffer(a, b));
  ASSERT_FALSE(eleventh);
  // The text names the hourly limit, which tells this refusal apart from the one for ten pending
  // offers.
  EXPECT_EQ(eleventh.error().text(),
            "grants: refused by the grantee's intake: " + Handle(b) +
                " takes at most 10 new offers an hour from one org; try again later");
}

}  // namespace engine_test
}  // namespace korvel::grants
