/*
 * Drives the fedtrust verifiers with documents signed on the spot and pins what they accept, and
 * by sentinel and exact text what they refuse. The fixture folds a small registry log, seals
 * org_h's trust document with its owner key, and prepares an approval together with the ask it
 * answers. That pair passes as it stands, so a table row changes just enough to bring out one
 * refusal. Rows work on copies and seal the body after changing it, which keeps the signature
 * valid and leaves the changed content as the reason. Time enters as kNow alone, so the windows
 * can be tested to the second or millisecond.
 */
#include "fedtrust/fedtrust.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "registry/fold.h"
#include "registry/testing/log.h"

namespace korvel::fedtrust {
namespace {

using protocol::testing::SeededEd25519;
using namespace std::chrono_literals;

// A fixed instant in January 2027, so no result depends on the wall clock. Issue times and
// expiries below are offsets from it.
const Time kNow = FromUnixSeconds(1'800'000'000);
const int64_t kNowMs = UnixMilli(kNow);

// Gives the envelope as the text the verifiers take. The purpose is bound by the signature: an
// envelope sealed for fed-resp is refused with kErrBadSignature when it is read as fed-req.
std::string Seal(const protocol::Signer& s, std::string_view purpose, const std::string& body) {
  Result<protocol::Envelope> env = protocol::Seal(s, purpose, body, false);
  EXPECT_TRUE(env);
  return env->Marshal();
}

// The registry as a home org's verifiers see it: folded from a log made here,
// with org_h (allocated, controller epoch 3), org_n (no allocation) and
// org_c (allocated, no controller).
class FedTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using registry::testing::Payload;
    // The log is written in the order things build on each other: the parent block, then an org's
    // statement, then the allocation inside that block and the controller.
    log.Append(log.Next(registry::kTypeParentBlock, "korvel",
                        Payload(registry::ParentBlockPayload{"fd14::/16", {}, {}})));
    log.Append(log.OrgStatement("org_h", "home"));
    log.Append(log.Next(registry::kTypeAllocation, "org_h",
                        Payload(registry::AllocationPayload{"fd14:4fb8:20::/48"})));
    log.Append(log.Next(registry::kTypeController, "org_h",
                        Payload(registry::ControllerPayload{{"https://h.example"}, 3, "x"})));
    log.Append(log.OrgStatement("org_n", "nope"));
    log.Append(log.OrgStatement("org_c", "ctlless"));
    log.Append(log.Next(registry::kTypeAllocation, "org_c",
                        Payload(registry::AllocationPayload{"fd14:4fb8:21::/48"})));
    Result<registry::State> s = registry::Fold(log.In());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a registry
    // that did not fold.
    ASSERT_TRUE(s) << s.error().text();
    state = *s;
    // With no fold problems, a refusal for org_n or org_c comes from what the log leaves out for
    // them and not from a rejected entry.
    ASSERT_TRUE(state.problems.empty());
    // A copy, so a test can derive a damaged variant from it while the folded state stays as it
    // was.
    home = *state.Org("org_h");

    // Filled before trust, which is this same document sealed. Tests compare the verified result
    // with doc, so the two must stay in step.
    doc = Doc("org_h", log.OwnerKey("org_h"));
    trust = Seal(log.OwnerKey("org_h"), "trust", json::Marshal(doc));

    protocol::PublicKey dk = device->Public();
    approval.pv = 1;
    approval.home = "org_h";
    approval.aud = "org_a";
    approval.req = protocol::BodyHash(std::string_view("the question"));
    approval.sub = "u1";
    approval.key = {dk.Kid(), dk.Alg, B64UrlEncode(dk.Raw)};
    approval.kind = "admin";
    approval.status = "approved";
    approval.rev = 5;
    // Issued a minute ago and valid for an hour, which is exactly the longest span accepted. One
    // more millisecond on not_after gives kErrPastCap.
    approval.iat = kNowMs - 60'000;
    approval.not_after = approval.iat + 3'600'000;

    ask.Aud = "org_a";
    ask.Home = "org_h";
    ask.Sub = "u1";
    ask.Key = dk;
    ask.Kind = "admin";
    ask.Req = approval.req;
    ask.TTL = 10min;
    // Both floors sit exactly at the values offered, epoch 3 and rev 5, which shows that equality
    // passes. Raising SeenEpoch to 4 or lowering the body's rev to 4 is refused.
    ask.SeenEpoch = 3;
    ask.RevFloor = 5;
    ask.Now = kNow;
  }

  // A trust document of org anchored in anchor, with the live controller key
  // and one that ran out an hour ago.
  protocol::TrustDoc Doc(std::string org, const protocol::Signer& anchor, int64_t epoch = 3) {
    protocol::TrustDoc d;
    d.pv = 1;
    d.org = std::move(org);
    d.epoch = epoch;
    protocol::PublicKey a = anchor.Public();
    d.anchor = protocol::TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller.id = "ctl";
    d.controller.urls = {"https://h.example"};
    protocol::PublicKey c = ctl->Public(), o = old->Public();
    // An empty Time sets no end for the key, so ctl still counts at kNow. The old key stays listed
    // but ended an hour earlier, so its signatures are refused as if it weren't a controller key.
    d.controller.keys = {protocol::TrustKeyOf(c.Alg, c.Raw, Time{}),
                         protocol::TrustKeyOf(o.Alg, o.Raw, kNow - 1h)};
    d.not_before = "2026-01-01T00:00:00Z";
    return d;
  }
  // Signs with ctl unless another signer is given. Passing another purpose offers the very same
  // body as a different kind of message.
  std::string Approval(const protocol::HomeApproval& a, const protocol::Signer* by = nullptr,
                       std::string_view purpose = "home-approval") {
    return Seal(by ? *by : *ctl, purpose, json::Marshal(a));
  }

  registry::testing::Log log;
  registry::State state;
  registry::OrgState home;
  // Fixed seeds give the same keys on every run, and different seeds keep the four roles apart.
  // The stranger's key is in neither the registry nor the controller list of doc.
  std::shared_ptr<protocol::Ed25519Signer> ctl = SeededEd25519(40), old = SeededEd25519(41),
                                           device = SeededEd25519(42), stranger = SeededEd25519(43);
  protocol::TrustDoc doc;
  std::string trust;
  protocol::HomeApproval approval;
  ApprovalAsk ask;
};

// The error is the sentinel, plain or with a detail.
void ExpectRefused(const Status& st, const Error& sentinel, std::string_view detail,
                   const std::string& name) {
  // ASSERT returns from this helper alone, so a loop over cases goes on to its next row after a
  // failure. The name then tells which row it was.
  ASSERT_FALSE(st) << name;
  // Identity and text are checked separately: identity shows that callers can match the sentinel,
  // the text shows that the detail is right. An empty detail demands the bare sentinel text, so an
  // unexpected detail fails too.
  EXPECT_TRUE(Is(st.error(), sentinel)) << name << ": " << st.error().text();
  std::string want = sentinel.text();
  if (!detail.empty()) want += ": " + std::string(detail);
  EXPECT_EQ(st.error().text(), want) << name;
}
// Drops the value and passes the error on, so that one refusal helper serves every result type
// here.
template <class T>
Status AsStatus(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

TEST_F(FedTrustTest, Registered) {
  // Still has org_h's allocation and controller, so the broken mark is the one thing that can
  // refuse it.
  registry::OrgState broken = home;
  broken.broken = "gseq 9: statement x missing";
  EXPECT_TRUE(Registered(&home));
  ExpectRefused(Registered(nullptr), kErrNotRegistered, "", "absent");
  ExpectRefused(Registered(state.Org("org_n")), kErrNotRegistered, "", "no allocation");
  ExpectRefused(Registered(&broken), kErrNotRegistered, "", "broken");
}

TEST_F(FedTrustTest, AnchoredTrust) {
  Result<protocol::TrustDoc> got = AnchoredTrust(home, "org_h", trust);
  ASSERT_TRUE(got) << got.error().text();
  // Compares the whole document, so a field lost or altered on the way through sealing and parsing
  // would show.
  EXPECT_EQ(*got, doc);

  // Signed by the right owner key and naming the right anchor, so just the org id is wrong.
  protocol::TrustDoc other_org = Doc("org_x", log.OwnerKey("org_h"));
  // Consistent in itself, since the stranger signs a document that names the stranger as anchor.
  // It must still fail, because the registry records another owner key. The third row is the
  // reverse: the right anchor is named but another key signed, which gives kErrAnchorSignature.
  protocol::TrustDoc other_anchor = Doc("org_h", *stranger);
  struct Case {
    std::string name, trust;
    Error sentinel;
  } cases[] = {
      {"another org's doc", Seal(log.OwnerKey("org_h"), "trust", json::Marshal(other_org)),
       kErrNotAnchored},
      {"another anchor", Seal(*stranger, "trust", json::Marshal(other_anchor)), kErrNotAnchored},
      {"signed by another key", Seal(*stranger, "trust", json::Marshal(doc)), kErrAnchorSignature},
  };
  for (const Case& c : cases)
    ExpectRefused(AsStatus(AnchoredTrust(home, "org_h", c.trust)), c.sentinel, "", c.name);

  // The trust document's own errors pass unchanged.
  Result<protocol::TrustDoc> bad = AnchoredTrust(home, "org_h", "{}");
  ASSERT_FALSE(bad);
  // The expected text is taken from the parser itself, so this checks that the error passes
  // through without fixing its wording here.
  EXPECT_EQ(bad.error().text(), protocol::ParseTrustDoc("{}").error().text());
}

TEST_F(FedTrustTest, EpochFloor) {
  // The registry names epoch 3 for org_h. Epoch 4 is accepted, so a document may run ahead of the
  // registry. Epoch 2 falls below it even with nothing seen, and epoch 3 falls below a seen 4.
  struct Case {
    int64_t doc_epoch, seen;
    Error sentinel;
    std::string detail;  // empty with a null sentinel: accepted
    bool ok;
  } cases[] = {
      {3, 3, kErrNoController, "", true},
      {4, 4, kErrNoController, "", true},
      {2, 0, kErrBelowRegistryEpoch, "epoch 2, the registry names 3", false},
      {3, 4, kErrBelowSeenEpoch, "epoch 3, already seen 4", false},
  };
  for (const Case& c : cases) {
    protocol::TrustDoc d = doc;
    d.epoch = c.doc_epoch;
    Status st = EpochFloor(home, d, c.seen);
    std::string name = fmt::format("epoch {} seen {}", c.doc_epoch, c.seen);
    // The ok flag alone decides. Accepted rows fill their sentinel with kErrNoController merely
    // because the field needs a value.
    if (c.ok)
      EXPECT_TRUE(st) << name << ": " << st.error().text();
    else
      ExpectRefused(st, c.sentinel, c.detail, name);
  }
  // org_c has an allocation but no controller entry, so there is no registered epoch to hold the
  // document against.
  ExpectRefused(EpochFloor(*state.Org("org_c"), doc, 0), kErrNoController, "", "no controller");
}

TEST_F(FedTrustTest, VerifySigned) {
  std::string env = Seal(*ctl, "fed-resp", R"({"ok":true})");
  Result<Signed> s = VerifySigned(&home, "org_h", "fed-resp", env, 3, trust, kNow);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(AsText(s->Body), R"({"ok":true})");
  EXPECT_EQ(s->Trust, doc);

  // A registry entry without a controller refuses even a verifying doc.
  registry::OrgState c = *state.Org("org_c");
  protocol::TrustDoc cdoc = Doc("org_c", log.OwnerKey("org_c"));
  std::string ctrust = Seal(log.OwnerKey("org_c"), "trust", json::Marshal(cdoc));
  // Shows that the document is good by itself, so the "no controller" row below can be refused
  // only for the registry entry.
  ASSERT_TRUE(AnchoredTrust(c, "org_c", ctrust));

  std::string tampered = env;
  // Steps over the five characters of the field's opening and overwrites the first two of the
  // signature. The envelope still parses, so the refusal is the bare kErrBadSignature, without a
  // parser's detail.
  tampered.replace(tampered.find(R"("s":")") + 5, 2, "AA");
  // Supplies the detail expected for "not an envelope". The limit equals kAnswerLimit, and the
  // oversize row gets its text the same way from a body of more than 70000 bytes.
  Result<protocol::Envelope> parse_err = protocol::ParseEnvelope(std::string_view("[]"), 65536);
  ASSERT_FALSE(parse_err);
  struct Case {
    std::string name;
    const registry::OrgState* org;
    std::string org_id, purpose, envelope, trust;
    Error sentinel;
    std::string detail;
  } cases[] = {
      {"no purpose", &home, "org_h", "", env, trust, kErrAskIncomplete, ""},
      {"no org id", &home, "", "fed-resp", env, trust, kErrAskIncomplete, ""},
      {"unregistered", state.Org("org_n"), "org_n", "fed-resp", env, trust, kErrNotRegistered, ""},
      {"no controller", &c, "org_c", "fed-resp", env, ctrust, kErrNoController, ""},
      {"expired controller key", &home, "org_h", "fed-resp", Seal(*old, "fed-resp", "{}"), trust,
       kErrNotController, ""},
      {"unknown key", &home, "org_h", "fed-resp", Seal(*stranger, "fed-resp", "{}"), trust,
       kErrNotController, ""},
      {"other purpose", &home, "org_h", "fed-req", env, trust, kErrBadSignature, ""},
      {"bad signature", &home, "org_h", "fed-resp", tampered, trust, kErrBadSignature, ""},
      {"not an envelope", &home, "org_h", "fed-resp", "[]", trust, kErrBadSignature,
       parse_err.error().text()},
      {"oversize", &home, "org_h", "fed-resp",
       Seal(*ctl, "fed-resp", R"({"pad":")" + std::string(70000, 'x') + R"("})"), trust,
       kErrBadSignature,
       protocol::ParseEnvelope(
           Seal(*ctl, "fed-resp", R"({"pad":")" + std::string(70000, 'x') + R"("})"), 65536)
           .error()
           .text()},
  };
  // The seen epoch 3 equals the document's, so the epoch floor refuses none of these rows by
  // itself.
  for (const Case& k : cases)
    ExpectRefused(AsStatus(VerifySigned(k.org, k.org_id, k.purpose, k.envelope, 3, k.trust, kNow)),
                  k.sentinel, k.detail, k.name);
}

// Together the rows pin one rule: an answer counts until the earlier of not_after and start plus
// TTL, where start is iat, or now if iat lies ahead. Issued 5 minutes ago with a TTL of 10, it has
// 5 minutes left; issued 30 minutes ago, it lapsed 20 minutes ago. The end itself is outside, so a
// not_after equal to now has lapsed. A lead of 100 s is tolerated and 121 s is not.
TEST(TimesOf, Window) {
  const int64_t h = 3'600'000;
  struct Case {
    std::string name;
    int64_t iat, not_after;
    Duration ttl;
    Time until;  // Time{} with a sentinel
    Error sentinel;
  } cases[] = {
      {"cap exactly", kNowMs - 1000, kNowMs - 1000 + h, 2h, FromUnixMilli(kNowMs - 1000 + h),
       kErrLapsed},
      {"cap plus 1 ms", kNowMs - 1000, kNowMs - 1000 + h + 1, 2h, Time{}, kErrPastCap},
      {"issued 30 min ago, TTL 10 min", kNowMs - 30 * 60'000, kNowMs - 30 * 60'000 + h, 10min,
       Time{}, kErrLapsed},
      {"issued 5 min ago, TTL 10 min", kNowMs - 5 * 60'000, kNowMs - 5 * 60'000 + h, 10min,
       kNow + 5min, kErrLapsed},
      {"100 s ahead counts from now", kNowMs + 100'000, kNowMs + 100'000 + h, 10min, kNow + 10min,
       kErrLapsed},
      {"121 s ahead", kNowMs + 121'000, kNowMs + 121'000 + h, 10min, Time{}, kErrFutureDated},
      {"ends now", kNowMs - h, kNowMs, 2h, Time{}, kErrLapsed},
  };
  for (const Case& c : cases) {
    Result<Time> got = timesOf(c.iat, c.not_after, c.ttl, kNow);
    // The expected time picks the branch, so the sentinel in an accepted row is filler and is not
    // looked at.
    if (c.until != Time{}) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.until) << c.name;
    } else {
      ExpectRefused(AsStatus(got), c.sentinel, "", c.name);
    }
  }
}

TEST_F(FedTrustTest, HomeApproval) {
  Result<Answer> a = VerifyHomeApproval(&home, Approval(approval), trust, ask);
  ASSERT_TRUE(a) << a.error().text();
  // The TTL runs from the issue time and not from the check: issued a minute ago with 10 minutes,
  // the answer counts for 9 more. The document's own end is far later and doesn't matter here.
  EXPECT_EQ(a->Until, FromUnixMilli(approval.iat) + 10min);
  EXPECT_EQ(a->Body.sub, "u1");
  EXPECT_EQ(a->Trust, doc);

  using Approval_ = protocol::HomeApproval;
  struct Case {
    std::string name;
    // Gets both sides, because a refusal can come from the home's answer, from the caller's
    // question or from the two disagreeing.
    std::function<void(Approval_&, ApprovalAsk&)> change;
    Error sentinel;
    std::string detail;
  } cases[] = {
      {"no req asked", [](Approval_&, ApprovalAsk& q) { q.Req.clear(); }, kErrAskIncomplete, ""},
      {"no TTL", [](Approval_&, ApprovalAsk& q) { q.TTL = {}; }, kErrAskIncomplete, ""},
      {"kind", [](Approval_&, ApprovalAsk& q) { q.Kind = "owner"; }, kErrAskIncomplete, ""},
      {"invalid key", [](Approval_&, ApprovalAsk& q) { q.Key.Raw.pop_back(); }, kErrAskIncomplete,
       ""},
      {"aud", [](Approval_& b, ApprovalAsk&) { b.aud = "org_b"; }, kErrOtherOrg, ""},
      {"home", [](Approval_& b, ApprovalAsk&) { b.home = "org_x"; }, kErrOtherHome, ""},
      {"sub", [](Approval_& b, ApprovalAsk&) { b.sub = "u2"; }, kErrOtherPerson, ""},
      {"kind answered", [](Approval_& b, ApprovalAsk&) { b.kind = "tech"; }, kErrOtherKind, ""},
      {"req",
       [](Approval_& b, ApprovalAsk&) {
         // A proper hash of a different question, so the row tests the comparison and not the
         // format.
         b.req = protocol::BodyHash(std::string_view("another question"));
       },
       kErrOtherRequest, ""},
      {"key",
       [&](Approval_& b, ApprovalAsk&) {
         // Kid, algorithm and raw key are replaced together. The entry stays consistent in itself
         // and is wrong only in being another device's key.
         protocol::PublicKey k = stranger->Public();
         b.key = {k.Kid(), k.Alg, B64UrlEncode(k.Raw)};
       },
       kErrOtherKey, ""},
      {"idp missing",
       [](Approval_&, ApprovalAsk& q) {
         // The ask names an identity while the body carries none. A missing identity is refused
         // just like a different one in the next row.
         q.Idp = protocol::HomeIdentity{"https://idp", "s1"};
       },
       kErrOtherIdentity, ""},
      {"idp other",
       [](Approval_& b, ApprovalAsk& q) {
         q.Idp = protocol::HomeIdentity{"https://idp", "s1"};
         b.idp = protocol::HomeIdentity{"https://idp", "s2"};
       },
       kErrOtherIdentity, ""},
      {"no first",
       [](Approval_& b, ApprovalAsk& q) {
         q.Idp = protocol::HomeIdentity{"https://idp", "s1"};
         // Both sides agree on the identity, so what is left to refuse is the missing first field.
         b.idp = q.Idp;
       },
       kErrNoFirstVisit, ""},
      {"fresh, 121 s old",
       [](Approval_& b, ApprovalAsk& q) {
         q.Fresh = true;
         b.iat = kNowMs - 121'000;
         // Moved along with iat to keep the span at one hour. Left alone, it would be an hour and
         // 61 seconds and break the cap as well.
         b.not_after = b.iat + 3'600'000;
       },
       kErrNotFresh, ""},
      {"below the revocation floor", [](Approval_& b, ApprovalAsk&) { b.rev = 4; },
       kErrBelowRevFloor, "rev 4, already seen 5"},
      {"past the cap", [](Approval_& b, ApprovalAsk&) { b.not_after = b.iat + 3'600'001; },
       kErrPastCap, ""},
      {"seen a later doc", [](Approval_&, ApprovalAsk& q) { q.SeenEpoch = 4; }, kErrBelowSeenEpoch,
       "epoch 3, already seen 4"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each row, so no change leaks into the next one or into the fixture.
    Approval_ b = approval;
    ApprovalAsk q = ask;
    c.change(b, q);
    ExpectRefused(AsStatus(VerifyHomeApproval(&home, Approval(b), trust, q)), c.sentinel, c.detail,
                  c.name);
  }

  // The edges that pass: fresh at exactly 120 s, rev at the floor, a first visit.
  Approval_ b = approval;
  ApprovalAsk q = ask;
  q.Fresh = true;
  // Exactly 120 s old still counts as fresh; the row above with 121 s does not.
  b.iat = kNowMs - 120'000;
  b.not_after = b.iat + 3'600'000;
  q.Idp = protocol::HomeIdentity{"https://idp", "s1"};
  b.idp = q.Idp;
  // Together with the matching identity this makes a first visit pass. Without it the result is
  // kErrNoFirstVisit.
  b.first = "passkey";
  EXPECT_TRUE(VerifyHomeApproval(&home, Approval(b), trust, q));

  // Body, signer and trust document are all good, and the purpose alone differs. A signature given
  // for one kind of message can't be used for another.
  ExpectRefused(AsStatus(VerifyHomeApproval(&home, Approval(approval, nullptr, "home-statement"),
                                            trust, ask)),
                kErrBadSignature, "", "a home statement offered as an approval");
}

TEST_F(FedTrustTest, RevokedApprovalStillAnswers) {
  protocol::HomeApproval b = approval;
  b.status = "revoked";
  // Above the floor of 5, so the status is the sole reason for the refusal.
  b.rev = 6;
  Result<Answer> a = VerifyHomeApproval(&home, Approval(b), trust, ask);
  ExpectRefused(AsStatus(a), kErrNotApproved, "revoked", "revoked");
  // The refusal carries the verified answer, which lets a caller tell a genuine revocation from a
  // bad message and read its rev, here 6.
  const Answer* got = As<Answer>(a.error());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Body.status, "revoked");
  EXPECT_EQ(got->Body.rev, 6);
}

TEST_F(FedTrustTest, HomeNotice) {
  protocol::HomeApproval n = approval;
  // A notice answers no question, so its req must be empty. The unchanged approval, which has one,
  // is refused below with kErrOtherRequest.
  n.req.clear();
  n.status = "revoked";
  Result<Notice> got = VerifyHomeNotice(&home, Approval(n), trust, "org_a", "org_h", 3, 5, kNow);
  ASSERT_TRUE(got) << got.error().text();
  // Unlike an answer, a notice is accepted with a revoked status.
  EXPECT_EQ(got->Body.status, "revoked");

  ExpectRefused(
      AsStatus(VerifyHomeNotice(&home, Approval(approval), trust, "org_a", "org_h", 3, 5, kNow)),
      kErrOtherRequest, "", "a notice with a req");
  ExpectRefused(AsStatus(VerifyHomeNotice(&home, Approval(n), trust, "org_b", "org_h", 3, 5, kNow)),
                kErrOtherOrg, "", "another org");
  ExpectRefused(AsStatus(VerifyHomeNotice(&home, Approval(n), trust, "", "org_h", 3, 5, kNow)),
                kErrAskIncomplete, "", "no asking org");
  ExpectRefused(AsStatus(VerifyHomeNotice(&home, Approval(n), trust, "org_a", "org_h", 3, 6, kNow)),
                kErrBelowRevFloor, "rev 5, already seen 6", "below the floor");
}

TEST_F(FedTrustTest, HomeStatement) {
  protocol::PublicKey dk = device->Public(), other = stranger->Public();
  protocol::HomeStatement st;
  st.pv = 1;
  st.home = "org_h";
  st.sub = "u1";
  // The device's key comes second and has another kind than the first entry. Taking the first
  // entry, or looking for a kind in the whole list, would make the checks below fail.
  st.keys = {{other.Kid(), other.Alg, B64UrlEncode(other.Raw), "", {"admin"}, "approved"},
             {dk.Kid(), dk.Alg, B64UrlEncode(dk.Raw), "", {"tech"}, "approved"}};
  st.rev = 5;
  st.iat = kNowMs - 60'000;
  st.not_after = st.iat + 3'600'000;
  // Filled by position, so the order must follow the fields of StatementAsk. The 3 is SeenEpoch
  // and the 5 is RevFloor; both have the same type, so swapping them would still compile.
  StatementAsk q{"org_h", "u1", dk, "tech", 10min, 3, 5, false, kNow};
  auto seal = [&](const protocol::HomeStatement& s) {
    return Seal(*ctl, "home-statement", json::Marshal(s));
  };

  Result<Statement> got = VerifyHomeStatement(&home, seal(st), trust, q);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Key.kid, dk.Kid());
  EXPECT_EQ(got->Until, FromUnixMilli(st.iat) + 10min);

  // Admin is in the statement, but under the other key. The kind must be listed in the entry that
  // matches the asked key.
  StatementAsk admin = q;
  admin.Kind = "admin";
  ExpectRefused(AsStatus(VerifyHomeStatement(&home, seal(st), trust, admin)), kErrKindNotListed,
                "admin", "tech only");
  StatementAsk unlisted = q;
  // A fifth seed, whose key appears in neither entry.
  unlisted.Key = SeededEd25519(44)->Public();
  ExpectRefused(AsStatus(VerifyHomeStatement(&home, seal(st), trust, unlisted)), kErrKeyNotListed,
                "", "key not listed");
  StatementAsk other_sub = q;
  other_sub.Sub = "u2";
  ExpectRefused(AsStatus(VerifyHomeStatement(&home, seal(st), trust, other_sub)), kErrOtherPerson,
                "", "another person");
  StatementAsk no_home = q;
  no_home.Home.clear();
  ExpectRefused(AsStatus(VerifyHomeStatement(&home, seal(st), trust, no_home)), kErrAskIncomplete,
                "", "no home");
  ExpectRefused(AsStatus(VerifyHomeStatement(&home, Approval(approval), trust, q)),
                kErrBadSignature, "", "an approval offered as a statement");

  protocol::HomeStatement pending = st;
  // Index 1 is the asked device's entry; the other one stays approved and must not help.
  pending.keys[1].status = "pending";
  Result<Statement> p = VerifyHomeStatement(&home, seal(pending), trust, q);
  ExpectRefused(AsStatus(p), kErrNotApproved, "pending", "pending");
  // As with an approval, the refusal still hands over the verified statement, including the
  // matched entry and its status.
  ASSERT_NE(As<Statement>(p.error()), nullptr);
  EXPECT_EQ(As<Statement>(p.error())->Key.status, "pending");
}

TEST_F(FedTrustTest, VisitVoucher) {
  protocol::HomeVisitVoucher v;
  v.pv = 1;
  v.home = "org_h";
  v.sub = "u1";
  v.idp = {"https://idp", "s1"};
  v.aud = "org_a";
  v.kid = device->Public().Kid();
  v.passkey = B64UrlEncode(Bytes(32, 7));
  v.nonce = B64UrlEncode(Bytes(16, 8));
  v.iat = kNowMs - 30'000;
  // Built from the voucher's own values, so the two agree until a row changes one of them.
  VoucherAsk q{NamedOrg("org_a"), "org_h", v.idp, NamedKey(v.kid), v.passkey, v.nonce, 3};
  auto seal = [&](const protocol::HomeVisitVoucher& x) {
    return Seal(*ctl, "home-visit", json::Marshal(x));
  };
  Result<Voucher> got = VerifyHomeVisitVoucher(&home, seal(v), trust, q, kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Body.nonce, v.nonce);

  // Another org, passkey or request share kErrVoucherMismatch and are told apart by the detail
  // alone. The age limits are those of a fresh approval: 121 s ahead or 121 s old is refused.
  struct Case {
    std::string name;
    std::function<void(protocol::HomeVisitVoucher&, VoucherAsk&)> change;
    Error sentinel;
    std::string detail;
  } cases[] = {
      {"no nonce asked", [](auto&, VoucherAsk& a) { a.Nonce.clear(); }, kErrAskIncomplete, ""},
      {"another org", [](auto& x, auto&) { x.aud = "org_b"; }, kErrVoucherMismatch,
       "for another org"},
      {"another home", [](auto& x, auto&) { x.home = "org_x"; }, kErrOtherHome, ""},
      {"another identity", [](auto& x, auto&) { x.idp.sub = "s2"; }, kErrOtherIdentity, ""},
      {"another key", [](auto&, VoucherAsk& a) { a.Kid = NamedKey("kaaaaaaaaaaaaaaaaaaaaaaaaaa"); },
       kErrOtherKey, ""},
      {"another passkey", [](auto& x, auto&) { x.passkey = B64UrlEncode(Bytes(32, 9)); },
       kErrVoucherMismatch, "for another passkey"},
      {"another request", [](auto& x, auto&) { x.nonce = B64UrlEncode(Bytes(16, 9)); },
       kErrVoucherMismatch, "for another request"},
      {"future", [](auto& x, auto&) { x.iat = kNowMs + 121'000; }, kErrFutureDated, ""},
      {"121 s old", [](auto& x, auto&) { x.iat = kNowMs - 121'000; }, kErrNotFresh, ""},
  };
  for (const Case& c : cases) {
    protocol::HomeVisitVoucher x = v;
    VoucherAsk a = q;
    c.change(x, a);
    ExpectRefused(AsStatus(VerifyHomeVisitVoucher(&home, seal(x), trust, a, kNow)), c.sentinel,
                  c.detail, c.name);
  }
}

}  // namespace
}  // namespace korvel::fedtrust
