/*
 * Exercises the two answers a home proof can get, a first visit's approval and a visit voucher,
 * with their refusals and the rule that a proof is answered once. Visit and Voucher build
 * well-formed requests from a person and a proof, and the refusal tests then alter them. The lock
 * is tested both by racing two calls on one proof and by holding homeVisitMu from outside. Audit
 * rows are checked along with the results, because the recorded nonce is what marks a proof as
 * answered.
 */
#include "signer/home/sign_home_visit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "signer/home/home_testing.h"
#include "signer/home/sign_home_visit_voucher.h"

namespace korvel::signer {
namespace {

using testing::TestPerson;

class HomeVisitTest : public testing::HomeFixture {
 protected:
  // The tap is made over the very proof the request carries. A test that swaps home_proof must tap
  // again, or the passkey check refuses the request before the point under test.
  SignHomeVisitReq Visit(const TestPerson& p, const Bytes& proof) {
    return {.home = home.Text(),
            .aud = aud.Text(),
            .kid = NamedKey(p.key.kid),
            .kind = "admin",
            .req = protocol::BodyHash(AsBytes("the question")),
            .idp = p.idp(),
            .home_proof = proof,
            .assertion = {Tap(p, proof)}};
  }
  // Takes no kind or question. The proof has to name a new passkey, which the caller passes as
  // Proof's third argument.
  SignHomeVisitVoucherReq Voucher(const TestPerson& p, const Bytes& proof) {
    return {.home = home.Text(),
            .aud = aud.Text(),
            .kid = NamedKey(p.key.kid),
            .idp = p.idp(),
            .home_proof = proof,
            .assertion = {Tap(p, proof)}};
  }
  // Random input gives each call its own hash; the tests only compare it for equality.
  std::string NewPasskeyHash() { return protocol::BodyHash(RandomBytes(8)); }
};

TEST_F(HomeVisitTest, AFirstVisitIsAnsweredOnce) {
  TestPerson p = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved", "oidc-auto:r1");
  Bytes proof = Proof(p.key, aud.Text());
  auto r = SignHomeVisit(svc, ctx, Visit(p, proof));
  ASSERT_TRUE(r) << r.error().text();
  protocol::HomeApproval a = Approval(r->envelope);
  EXPECT_EQ(a.sub, p.user);
  EXPECT_EQ(a.first, "passkey");
  ASSERT_TRUE(a.idp);
  EXPECT_EQ(*a.idp, p.idp());
  EXPECT_EQ(a.status, "approved");
  // The source oidc-auto:r1 is stated without the part after the colon.
  EXPECT_EQ(a.by, "oidc-auto");
  EXPECT_EQ(a.not_after - a.iat, 3'600'000);
  // The nonce is read from the proof itself, so the audit row is compared with what the device
  // sent.
  auto penv = protocol::ParseEnvelope(proof, protocol::kRequestLimit);
  ASSERT_TRUE(penv);
  auto parsed = protocol::ParseHomeProof(AsText(penv->Body().value_or(Bytes{})));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'home_proof_nonce' || '|' || (detail->>'first') "
                              "FROM signer_audit WHERE org_id = '{}' AND op = 'SignHomeApproval'",
                              home)),
            parsed->nonce + "|passkey");
  // A request built anew over the same proof is refused too: what is spent is the proof's nonce,
  // not the request.
  auto again = SignHomeVisit(svc, ctx, Visit(p, proof));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), Refused("this home proof has already been answered"));
  // The refusal is logged under SignHomeApproval, and the visit field tells it from an ordinary
  // approval's.
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'visit' FROM signer_audit WHERE org_id = '{}' AND "
                              "op = 'SignHomeApproval.refused'",
                              home)),
            "true");
}

TEST_F(HomeVisitTest, TwoConcurrentVisitsWithOneProof) {
  TestPerson p = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved");
  Bytes proof = Proof(p.key, aud.Text());
  // Both threads share this request, which SignHomeVisit takes by const reference.
  SignHomeVisitReq req = Visit(p, proof);
  std::atomic<int> go{0};
  auto run = [&] {
    // Each thread counts itself in and spins until both have arrived, so the two calls start as
    // close together as possible.
    go.fetch_add(1);
    while (go.load() < 2) std::this_thread::yield();
    return SignHomeVisit(svc, ctx, req);
  };
  // launch::async is needed: a deferred first call would run inside f1.get() and spin for a second
  // one that hasn't started.
  auto f1 = std::async(std::launch::async, run);
  auto f2 = std::async(std::launch::async, run);
  Result<EnvelopeResp> r1 = f1.get(), r2 = f2.get();
  // Exactly one call must succeed, but which one isn't fixed, so the loser is picked out
  // afterwards.
  ASSERT_NE(bool(r1), bool(r2)) << (r1 ? "" : r1.error().text()) << (r2 ? "" : r2.error().text());
  const Error& lost = r1 ? r2.error() : r1.error();
  EXPECT_EQ(lost.text(), Refused("this home proof has already been answered"));
  EXPECT_EQ(AuditCount(home, "SignHomeApproval"), "1");
}

TEST_F(HomeVisitTest, TheLockIsHeldThroughTheSignature) {
  TestPerson p = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved");
  SignHomeVisitReq req = Visit(p, Proof(p.key, aud.Text()));
  // Taken before the call is launched, so the call can't reach the lock first.
  std::unique_lock<Mutex> held(svc.homeVisitMu);
  auto f = std::async(std::launch::async, [&] { return SignHomeVisit(svc, ctx, req); });
  // The checks before the lock run; nothing is signed or recorded while the
  // lock is held elsewhere.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // EXPECT rather than ASSERT while the lock is held: an early return would destroy f before held,
  // and f's destructor waits for a call that is itself waiting for the lock.
  EXPECT_EQ(AuditCount(home, "SignHomeApproval"), "0");
  // Must come before f.get(), which would otherwise wait for ever on the blocked call.
  held.unlock();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(AuditCount(home, "SignHomeApproval"), "1");
}

TEST_F(HomeVisitTest, VisitRefusals) {
  TestPerson p = NewPerson(home);
  // Belongs to the visited org and not to the home, for the case of a passkey whose person lives
  // elsewhere.
  TestPerson stranger = NewPerson(aud);
  Admin(home, p.key.kid, p.user, "approved");
  Bytes proof = Proof(p.key, aud.Text());
  struct Case {
    const char* name;
    std::function<void(SignHomeVisitReq&)> edit;
    // Matched as a prefix, since the passkey refusal goes on with a detail this table doesn't
    // spell out.
    std::string want;
    bool audited;
  } cases[] = {
      {"aud is home", [&](SignHomeVisitReq& r) { r.aud = home; },
       "a first visit's question names the home org, another org, the key and the question", false},
      {"no req", [&](SignHomeVisitReq& r) { r.req.clear(); },
       "a first visit's question names the home org, another org, the key and the question", false},
      {"kind", [&](SignHomeVisitReq& r) { r.kind = "root"; }, R"(kind "root")", false},
      {"no idp", [&](SignHomeVisitReq& r) { r.idp.sub.clear(); },
       "a first visit is asked by the SSO identity the asking org verified", false},
      {"no assertion", [&](SignHomeVisitReq& r) { r.assertion.text.clear(); },
       "a first visit carries the device's home proof and a tap of the home passkey over it",
       false},
      {"voucher proof",
       [&](SignHomeVisitReq& r) {
         // The new proof names a passkey, which marks it as a voucher's. It is tapped again so
         // that the evidence passes and that mark is what gets refused.
         r.home_proof = Proof(p.key, aud.Text(), NewPasskeyHash());
         r.assertion.text = Tap(p, r.home_proof);
       },
       "this home proof asks for a visit voucher, not a first visit's answer", true},
      {"another org's person",
       [&](SignHomeVisitReq& r) {
         // Tap and identity move to the stranger together, so the refusal is about the person's
         // org and not about an identity that fails to match.
         r.assertion.text = Tap(stranger, proof);
         r.idp = stranger.idp();
       },
       fmt::format("the passkey's person isn't {}'s", home), true},
      {"identity not linked", [&](SignHomeVisitReq& r) { r.idp.sub = "someone else"; },
       "the home's rows don't link that sign-in identity to the person", true},
      {"proof too old",
       [&](SignHomeVisitReq& r) {
         // Made 121 seconds before the clock, which is outside the window; the fresh tap leaves
         // the age as the only thing wrong.
         r.home_proof = Proof(p.key, aud.Text(), "", -std::chrono::seconds(121));
         r.assertion.text = Tap(p, r.home_proof);
       },
       "protocol: home proof refused: the proof is outside the time window", true},
      {"tap over another proof",
       [&](SignHomeVisitReq& r) { r.assertion.text = Tap(p, Proof(p.key, aud.Text())); },
       "the home passkey: ", true},
      {"home absent", [&](SignHomeVisitReq& r) { r.home = "org_nowhere"; },
       "org_nowhere isn't an org of this instance", false},
  };
  // Running total: it stays 0 through the five shape cases, climbs to 5 over the evidence cases
  // and stays there for the absent home, which leaves no row under this home.
  int audited = 0;
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no change carries over to the next.
    SignHomeVisitReq r = Visit(p, proof);
    c.edit(r);
    auto got = SignHomeVisit(svc, ctx, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(Refused(c.want)))
        << c.name << ": " << got.error().text();
    audited += c.audited;
    EXPECT_EQ(AuditCount(home, "SignHomeApproval.refused"), std::to_string(audited)) << c.name;
  }
  // None of the refusals may leave the row of a signed answer.
  EXPECT_EQ(AuditCount(home, "SignHomeApproval"), "0");
}

TEST_F(HomeVisitTest, AVoucherPerHomeProof) {
  TestPerson p = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved");
  std::string passkey = NewPasskeyHash();
  Bytes proof = Proof(p.key, aud.Text(), passkey);
  auto r = SignHomeVisitVoucher(svc, ctx, Voucher(p, proof));
  ASSERT_TRUE(r) << r.error().text();
  std::string body = Body(r->envelope, "home-visit");
  auto v = protocol::ParseHomeVisitVoucher(body);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->sub, p.user);
  EXPECT_EQ(v->passkey, passkey);
  EXPECT_EQ(v->iat, UnixMilli(clock));
  EXPECT_EQ(v->idp, p.idp());
  // Searched in the raw body, so an end time would be noticed whatever its value: a voucher states
  // when it was issued but not when it ends.
  EXPECT_EQ(body.find("not_after"), std::string::npos);
  // The comparison is made in SQL, so a single true covers both the nonce and the passkey.
  EXPECT_EQ(Value(fmt::format("SELECT (detail->>'home_proof_nonce') = '{}' AND "
                              "(detail->>'passkey') = '{}' FROM signer_audit WHERE org_id = '{}' "
                              "AND op = 'SignHomeVisitVoucher'",
                              v->nonce, passkey, home)),
            "true");
  auto again = SignHomeVisitVoucher(svc, ctx, Voucher(p, proof));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), Refused("this home proof has already been answered"));
  // A voucher's proof is no first visit's, and the other way round.
  auto visit = SignHomeVisit(svc, ctx,
                             {.home = home.Text(),
                              .aud = aud.Text(),
                              .kid = NamedKey(p.key.kid),
                              .kind = "admin",
                              .req = "q",
                              .idp = p.idp(),
                              .home_proof = proof,
                              .assertion = {Tap(p, proof)}});
  ASSERT_FALSE(visit);
  // The proof is already spent by the voucher, yet the refusal names its type: SignHomeVisit tests
  // for a passkey before it looks up the nonce.
  EXPECT_EQ(visit.error().text(),
            Refused("this home proof asks for a visit voucher, not a first visit's answer"));
}

TEST_F(HomeVisitTest, VoucherRefusals) {
  TestPerson p = NewPerson(home);
  TestPerson tech = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved");
  Tech(home, tech.key.kid, tech.user, "approved");
  TestPerson pending = NewPerson(home);
  Admin(home, pending.key.kid, pending.user, "pending");

  // Proof gets no third argument here, so the proof names no passkey for the voucher to bind.
  auto no_passkey = SignHomeVisitVoucher(svc, ctx, Voucher(p, Proof(p.key, aud.Text())));
  ASSERT_FALSE(no_passkey);
  EXPECT_EQ(
      no_passkey.error().text(),
      Refused(fmt::format(
          "the home proof names no new passkey: a voucher binds the passkey made for {}", aud)));
  auto tech_key =
      SignHomeVisitVoucher(svc, ctx, Voucher(tech, Proof(tech.key, aud.Text(), NewPasskeyHash())));
  ASSERT_FALSE(tech_key);
  // The key is approved, but as a tech key. A voucher asks for admin standing, which reads none
  // for it.
  EXPECT_EQ(tech_key.error().text(),
            Refused("the key isn't the person's approved admin key at home (none)"));
  auto pend = SignHomeVisitVoucher(
      svc, ctx, Voucher(pending, Proof(pending.key, aud.Text(), NewPasskeyHash())));
  ASSERT_FALSE(pend);
  EXPECT_EQ(pend.error().text(),
            Refused("the key isn't the person's approved admin key at home (pending)"));
  // One aud for each of the three refusals so far. The values are equal, so the order in which
  // string_agg joins them doesn't matter.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(detail->>'aud', ',') FROM signer_audit WHERE "
                              "org_id = '{}' AND op = 'SignHomeVisitVoucher.refused'",
                              home)),
            fmt::format("{0},{0},{0}", aud));

  SignHomeVisitVoucherReq shape = Voucher(p, Proof(p.key, aud.Text(), NewPasskeyHash()));
  shape.idp.iss.clear();
  auto bad = SignHomeVisitVoucher(svc, ctx, shape);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            Refused("a visit voucher names the home org, another org, the key and the SSO "
                    "identity signed in with there"));
  // Built again from scratch, because the copy above has lost its issuer and would be refused for
  // that first.
  shape = Voucher(p, Proof(p.key, aud.Text(), NewPasskeyHash()));
  shape.home_proof.clear();
  auto empty = SignHomeVisitVoucher(svc, ctx, shape);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            Refused("a visit voucher needs the home proof and a tap of the home passkey over it"));
  // Still 3: the two requests with a missing field were turned down without a row.
  EXPECT_EQ(AuditCount(home, "SignHomeVisitVoucher.refused"), "3");
}

}  // namespace
}  // namespace korvel::signer
