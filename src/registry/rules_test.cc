/*
 * Drives the registry's fold with signed statements and checks what it stores and the exact text
 * of its refusals. The fixture starts from a small folded registry; a test builds an envelope from
 * the current state, Apply folds or refuses it, and the test reads the shared State again. A
 * statement carries its place in its org's chain and the hash before it, so an envelope must be
 * built after the statements it follows. Tables of refusals can build theirs up front, because a
 * refusal has to leave the state, and so the chain, as it was.
 */
#include "registry/rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/display_name.h"
#include "protocol/strict_json.h"
#include "protocol/testing/signers.h"
#include "registry/statement.h"
#include "registry/testing/log.h"

namespace korvel::registry {
namespace rules_test {

using testing::Log;
using testing::MustParse;
using testing::OwnerOf;
using testing::Payload;
using testing::Signed;

// This is 2027-01-15T08:00:00Z. The certificates here take their validity from it and not from the
// clock, so their dates are the same on each run.
const Time kCANow = FromUnixSeconds(1'800'000'000);
constexpr std::string_view kAlloc = "fd14:4fb8:20::/48";

// Dereferences the parse result without a check, so it is only for literals that are known to
// parse.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }

std::string Alloc(std::string_view prefix) {
  return Payload(AllocationPayload{std::string(prefix)});
}
std::string NAT(std::string_view prefix) {
  return Payload(NATAllocationPayload{std::string(prefix)});
}
std::string Reserve(std::string_view prefix, std::string_view purpose) {
  return Payload(Reserved{std::string(prefix), std::string(purpose)});
}

// The PEM of a self-signed v2 CA over these networks.
std::string CAPem(std::vector<IPPrefix> networks, uint8_t seed = 9) {
  dadaze::cert::Details d;
  d.name = "org CA";
  d.networks = std::move(networks);
  d.is_ca = true;
  d.not_before = kCANow - std::chrono::hours(24);
  d.not_after = kCANow + std::chrono::hours(24 * 365);
  // The key comes from the seed alone. CARules relies on this: it makes the key of seed 9 again to
  // sign a host certificate with the CA built here by default.
  return dadaze::cert::testing::SelfSigned(d, dadaze::cert::testing::SoftKey::Ed25519(seed))
      .MarshalPEM();
}
CAPayload CAOf(const std::string& pem, std::vector<std::string> networks) {
  // The fingerprint is taken from the PEM, so ca_sha matches unless a test overwrites it. The
  // stated not_after is fixed at kCANow, while CAPem's certificates run 365 days longer; CARules
  // uses the gap to see which of the two dates the state keeps.
  return CAPayload{dadaze::cert::ParsePEM(pem)->cert.Fingerprint(), "CURVE25519",
                   std::move(networks), "2027-01-15T08:00:00Z", pem};
}

// A registry with the operator's parent block fd14::/16 (fd14:4fb8:ff00::/40
// reserved in it), the default NAT region, and org_a (handle acme) holding
// fd14:4fb8:20::/48; statements applied one by one with the allocator key.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of these four matters. The reserve needs an enclosing parent block, and the
    // allocation needs both that block and a registered org. They take gseq 0 to 3, numbers that
    // FoldedState checks.
    ParentBlockPayload pb{"fd14::/16", {{"fd14:4fb8:ff00::/40", "infra"}}, {}};
    ASSERT_TRUE(Do(Next(kTypeParentBlock, "korvel", Payload(pb))));
    ASSERT_TRUE(Do(Next(kTypeReserve, "korvel", Reserve("fd14:4fbb:fff0::/44", "nat-region"))));
    ASSERT_TRUE(Do(OrgSt("org_a", "acme")));
    ASSERT_TRUE(Do(Next(kTypeAllocation, "org_a", Alloc(kAlloc))));
  }

  Status Do(const std::string& envelope, bool with_allocator = true) {
    std::optional<protocol::PublicKey> key;
    if (with_allocator) key = log.allocator->Public();
    // The number is used up even when Apply refuses the statement, so gseq can have gaps after a
    // refusal. The chain position, oseq, comes from the state and has none.
    return s.Apply(MustParse(envelope), gseq++, key);
  }
  // The statement refused with want, leaving the state as it was.
  void Refused(const std::string& envelope, const std::string& want, const std::string& name) {
    // A full copy taken before the attempt. Comparing it afterwards catches a rule that writes
    // part of its result, such as a handle or an allocation entry, before a later check refuses
    // the statement.
    State before = s;
    Status st = Do(envelope);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), want) << name;
    EXPECT_EQ(s, before) << name;
  }
  // A statement of org_a at oseq with the given oprev, signed by its owner.
  std::string At(std::string_view type, int64_t oseq, std::optional<std::string> oprev,
                 std::string payload) {
    // Takes the chain position as given and doesn't look at the state, so a test can state a wrong
    // oseq or oprev on purpose. Both signatures are present, which keeps a missing one from being
    // the reason for the refusal.
    Statement st{0,
                 std::string(type),
                 "org_a",
                 oseq,
                 std::move(oprev),
                 std::string(testing::kTs),
                 {std::move(payload)}};
    return Signed(st, {{&log.OwnerKey("org_a"), "owner"}, {log.allocator.get(), "allocator"}});
  }
  // Looks the org up again on each call, so it shows the state after the latest Apply. at() throws
  // if org_a isn't there.
  const OrgState& A() const { return s.orgs.at("org_a"); }

  // The org's next statement as the state stands (the operator's chain for
  // "korvel"), signed by its owner and, for co-signed types, the allocator.
  std::string Next(std::string_view type, const std::string& org, std::string payload,
                   const testing::Signers& extra = {}, bool by_owner = true,
                   bool by_allocator = true) {
    // Starts as the first statement of a chain, oseq 0 with no oprev. That stands when the org
    // isn't in the state yet, as for an org statement or the operator's first parent block.
    Statement st{0,
                 std::string(type),
                 org,
                 0,
                 std::nullopt,
                 std::string(testing::kTs),
                 {std::move(payload)}};
    // The operator's chain is kept in State itself and not among the orgs. An empty last hash
    // means it hasn't begun. After SetUp korvel_oseq is 1, so the operator's next statement gets
    // oseq 2 and the hash of the reserve statement.
    if (org == kOperatorOrg && !s.korvel_last.empty()) {
      st.oseq = s.korvel_oseq + 1;
      st.oprev = s.korvel_last;
    } else if (const OrgState* o = s.Org(org)) {
      // An org that already exists gets a follow-on position even for an org statement. This is
      // how the "exists" case of OrgRule arrives with oseq 1 and is still refused because the org
      // exists, not because of its position.
      st.oseq = o->oseq + 1;
      st.oprev = o->last_hash;
    }
    testing::Signers sigs;
    if (by_owner) sigs.emplace_back(&log.OwnerKey(org), std::string(kRoleOwner));
    // The allocator signs only the types that call for it. Passing by_allocator as false leaves
    // its signature off such a type, which is how CommonRefusals gets an allocation without one.
    if (by_allocator && AllocatorCosigned(type))
      sigs.emplace_back(log.allocator.get(), std::string(kRoleAllocator));
    sigs.insert(sigs.end(), extra.begin(), extra.end());
    return Signed(st, sigs);
  }
  std::string OrgSt(const std::string& org, std::string_view handle) {
    OrgPayload p;
    p.handle = std::string(handle);
    p.display_name = "Org " + std::string(handle);
    p.owner = OwnerOf(log.OwnerKey(org));
    // The org rule accepts only a 1-of-1 policy over the owner key, so the policy has to name the
    // kid of the owner set just above.
    p.policy = Policy{1, {p.owner.kid}};
    return Next(kTypeOrg, org, Payload(p));
  }

  Log log;
  State s;
  int64_t gseq = 0;
};

TEST_F(RulesTest, FoldedState) {
  ASSERT_EQ(s.parent_blocks.size(), 1u);
  EXPECT_EQ(s.parent_blocks[0].prefix, P("fd14::/16"));
  // The block's own reserved prefixes come first, and the one from the later reserve statement is
  // appended after them.
  EXPECT_EQ(s.parent_blocks[0].reserved,
            (std::vector<IPPrefix>{P("fd14:4fb8:ff00::/40"), P("fd14:4fbb:fff0::/44")}));
  // The region comes from the reserve statement's purpose, "nat-region"; the "infra" prefix in the
  // parent block adds none.
  EXPECT_EQ(s.nat_regions, std::vector<IPPrefix>{DefaultNATRegion()});
  // The parent block is the operator's oseq 0 and the reserve its oseq 1.
  EXPECT_EQ(s.korvel_oseq, 1);
  EXPECT_EQ(s.handles.at("acme"), "org_a");
  EXPECT_EQ(s.allocated.at(std::string(kAlloc)), "org_a");
  const OrgState& a = A();
  EXPECT_EQ(a.id, "org_a");
  EXPECT_EQ(a.display_name, "Org acme");
  EXPECT_EQ(a.owner, OwnerOf(log.OwnerKey("org_a")));
  EXPECT_EQ(a.policy, (Policy{1, {a.owner.kid}}));
  EXPECT_EQ(a.allocation, P(kAlloc));
  // oseq counts within the org and gseq over the whole log. The org statement has oseq 0 and gseq
  // 2, the allocation oseq 1 and gseq 3, so two statements leave oseq at 1.
  EXPECT_EQ(a.oseq, 1);
  EXPECT_EQ(a.statements.size(), 2u);
  EXPECT_EQ(a.last_hash, a.statements.back());
  EXPECT_EQ(a.first_gseq, 2);
  EXPECT_EQ(a.last_gseq, 3);
  EXPECT_EQ(a.OwnerKey()->Kid(), a.owner.kid);
}

TEST_F(RulesTest, CommonRefusals) {
  auto other = protocol::testing::SeededEd25519(77);
  std::string ctl = Payload(ControllerPayload{{"https://a.example"}, 1, "h"});
  Statement pv2{0, "controller", "org_a", 2, A().last_hash, std::string(testing::kTs), {ctl}};
  std::string body = NewStatementBody(pv2);
  // Swaps six characters for six, so the rest of the body is untouched. If the text weren't found,
  // replace would throw and the test would fail instead of quietly sending pv 1. Signing comes
  // after the edit, so the signature covers the changed body.
  body.replace(body.find(R"("pv":1)"), 6, R"("pv":2)");
  StatementEnvelope env = NewStatementEnvelope(body);
  ASSERT_TRUE(SignStatement(env, log.OwnerKey("org_a"), "owner"));
  Statement bad_ts = pv2;
  bad_ts.ts = "yesterday";
  Statement by_other = pv2;
  const std::string kid = A().owner.kid;
  ControllerPayload scratch;
  // The expected text is taken from the strict decoder itself, run on the same bad payload, so the
  // test pins the "payload: " prefix and not the decoder's wording.
  std::string type_err =
      protocol::DecodeStrict(std::string_view(R"({"epoch":"one"})"), kLimit, &scratch)
          .error()
          .text();

  // The cases also pin the order of the checks. "frobnicate" at oseq 7 is refused for its position
  // and at oseq 2 for its type, so the chain is judged before the type. In "oprev of another" the
  // number 2 is right, but the hash is that of the org statement and not of the allocation, so
  // both parts of the link must fit.
  struct Case {
    std::string name, envelope, want;
  } cases[] = {
      {"pv", env.Marshal(), "pv 2"},
      {"ts", Signed(bad_ts, {{&log.OwnerKey("org_a"), "owner"}}), "ts"},
      {"allocator missing",
       Next(kTypeAllocation, "org_a", Alloc("fd14:4fb8:21::/48"), {}, true, false),
       "missing the allocator's signature"},
      {"unknown org", Next(kTypeController, "org_z", ctl), "unknown org org_z"},
      {"oseq ahead", At(kTypeController, 5, A().last_hash, ctl),
       "oseq 5 / oprev don't follow the org's statement 1"},
      {"no oprev", At(kTypeController, 2, std::nullopt, ctl),
       "oseq 2 / oprev don't follow the org's statement 1"},
      {"oprev of another", At(kTypeController, 2, A().statements.front(), ctl),
       "oseq 2 / oprev don't follow the org's statement 1"},
      {"owner policy", Signed(by_other, {{other.get(), "owner"}}),
       "owner policy (1 of [" + kid + "]) not met"},
      {"unknown type, wrong chain", At("frobnicate", 7, A().last_hash, "{}"),
       "oseq 7 / oprev don't follow the org's statement 1"},
      {"unknown type", At("frobnicate", 2, A().last_hash, "{}"),
       "unknown statement type \"frobnicate\""},
      {"strict payload", At(kTypeController, 2, A().last_hash, R"({"epoch":"one"})"),
       "payload: " + type_err},
  };
  for (const Case& c : cases) Refused(c.envelope, c.want, c.name);
}

TEST_F(RulesTest, OrgRule) {
  auto es = std::make_shared<protocol::testing::Es256Signer>();
  auto second = protocol::testing::SeededEd25519(78);
  // Sets oseq and oprev by hand, since Next would always give a new org a correct start. The
  // allocator signs each time; sign decides only about the owner.
  auto org = [&](const std::string& id, OrgPayload p, int64_t oseq = 0,
                 std::optional<std::string> oprev = std::nullopt, bool sign = true) {
    Statement st{0, "org", id, oseq, std::move(oprev), std::string(testing::kTs), {Payload(p)}};
    testing::Signers sigs{{log.allocator.get(), "allocator"}};
    if (sign) sigs.emplace_back(&log.OwnerKey(id), "owner");
    return Signed(st, sigs);
  };
  auto payload = [&](std::string handle) {
    OrgPayload p;
    p.handle = std::move(handle);
    p.owner = OwnerOf(log.OwnerKey("org_b"));
    p.policy = Policy{1, {p.owner.kid}};
    return p;
  };
  OrgPayload two_keys = payload("bee");
  two_keys.policy.keys.push_back(second->Public().Kid());
  OrgPayload k2 = payload("bee");
  k2.policy.k = 2;
  OrgPayload es_owner = payload("bee");
  es_owner.owner = OwnerOf(*es);
  // The policy is changed along with the owner, here and for wrong_kid, so that it stays 1-of-1
  // over the stated kid and only the key itself can be refused.
  es_owner.policy.keys = {es_owner.owner.kid};
  OrgPayload wrong_kid = payload("bee");
  // The kid now belongs to another key than the one stated beside it. key() detects the mismatch,
  // and its error text is what the fold should pass on after "owner key: ".
  wrong_kid.owner.kid = second->Public().Kid();
  wrong_kid.policy.keys = {wrong_kid.owner.kid};
  Result<protocol::PublicKey> kid_err = wrong_kid.owner.key();
  ASSERT_FALSE(kid_err);

  // Several envelopes break more than one rule, which shows the order. The es256 owner is signed
  // with org_b's ed25519 key, yet the refusal names the key type, so the stated key is judged
  // before the signature. The "[]" payload has no owner signature either and is refused as a
  // payload.
  struct Case {
    std::string name, envelope, want;
  } cases[] = {
      {"exists", OrgSt("org_a", "acme2"), "org org_a already exists"},
      {"oseq", org("org_b", payload("bee"), 1),
       "an org statement starts the org's chain (oseq 0, no oprev)"},
      {"oprev", org("org_b", payload("bee"), 0, "x"),
       "an org statement starts the org's chain (oseq 0, no oprev)"},
      {"payload",
       Signed({0, "org", "org_b", 0, std::nullopt, std::string(testing::kTs), {"[]"}},
              {{log.allocator.get(), "allocator"}}),
       "payload: protocol: not strict JSON: the top level must be an object"},
      {"handle", org("org_b", payload("A1")), "invalid handle \"A1\""},
      {"taken", org("org_b", payload("acme")), "handle \"acme\" is taken by org_a"},
      {"es256 owner", org("org_b", es_owner), "owner key: the key is es256, not ed25519"},
      {"kid of another key", org("org_b", wrong_kid), "owner key: " + kid_err.error().text()},
      {"two keys", org("org_b", two_keys), "PR1 policy is 1-of-1 over the owner key"},
      {"k 2", org("org_b", k2), "PR1 policy is 1-of-1 over the owner key"},
      {"unsigned", org("org_b", payload("bee"), 0, std::nullopt, false),
       "missing the owner's signature"},
  };
  for (const Case& c : cases) Refused(c.envelope, c.want, c.name);

  // The refusals before this must have left org_b and the handle "bee" free, or this statement
  // would be refused.
  ASSERT_TRUE(Do(OrgSt("org_b", "bee")));
  EXPECT_EQ(s.handles.at("bee"), "org_b");
}

TEST(Handles, ValidHandle) {
  // The length limit is tested on both sides, 63 accepted and 64 refused. Hyphens may repeat
  // inside a handle, and a single digit is enough. The two bytes after "caf" are one UTF-8 letter
  // outside a-z.
  struct Case {
    std::string handle;
    bool valid;
  } cases[] = {
      {"a", true},
      {"a--b", true},
      {std::string(63, 'a'), true},
      {"acme-2", true},
      {"0", true},
      {std::string(64, 'a'), false},
      {"-a", false},
      {"a-", false},
      {"A1", false},
      {"caf\xc3\xa9", false},
      {"", false},
      {"a.b", false},
      {"a_b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidHandle(c.handle), c.valid) << c.handle;
  EXPECT_EQ(kReservedHandles.size(), 13u);
  EXPECT_TRUE(ReservedHandle("registry"));
  EXPECT_FALSE(ReservedHandle("acme"));
}

TEST(Handles, DisplayNameOK) {
  EXPECT_TRUE(DisplayNameOK("Acme Networks", "acme"));
  Status claimed = DisplayNameOK("Korvel Networks", "acme");
  ASSERT_FALSE(claimed);
  // Compares the kind of error and not its text, so the wording may change without breaking this
  // test.
  EXPECT_TRUE(Is(claimed.error(), protocol::kErrDisplayNameRefused));
  EXPECT_TRUE(DisplayNameOK("Korvel Networks", "korvel-networks"));
}

TEST_F(RulesTest, AllocationRule) {
  ASSERT_TRUE(Do(OrgSt("org_b", "bee")));
  // The shape is judged before the place: the fd00 prefixes lie outside fd14::/16, but their
  // refusals speak of the /48. The reserved fd14:4fb8:ff00::/40 covers third groups ff00 to ffff,
  // so ff10 overlaps it. "second" asks for a free /48 and is refused only because org_a already
  // holds one.
  struct Case {
    std::string name, org, prefix, want;
  } cases[] = {
      {"/47", "org_b", "fd00::/47", "allocation must be one canonical IPv6 /48"},
      {"host bits", "org_b", "fd00::1/48", "allocation must be one canonical IPv6 /48"},
      {"IPv4", "org_b", "10.0.0.0/8", "allocation must be one canonical IPv6 /48"},
      {"zero address", "org_b", "::/48", "allocation must be one canonical IPv6 /48"},
      {"second", "org_a", "fd14:4fb8:21::/48", "the org already has an allocation"},
      {"reserved", "org_b", "fd14:4fb8:ff10::/48",
       "fd14:4fb8:ff10::/48 overlaps reserved fd14:4fb8:ff00::/40"},
      {"outside", "org_b", "fd15::/48", "fd15::/48 isn't inside a parent block"},
      {"taken", "org_b", std::string(kAlloc), "fd14:4fb8:20::/48 is already allocated to org_a"},
  };
  for (const Case& c : cases)
    Refused(Next(kTypeAllocation, c.org, Alloc(c.prefix)), c.want, c.name);

  // A single-org fold doesn't hold an allocation against the parent blocks.
  s.partial = true;
  // The same prefix that the "reserved" case had refused. The refused attempts didn't advance
  // org_b's chain, so this is its oseq 1.
  EXPECT_TRUE(Do(Next(kTypeAllocation, "org_b", Alloc("fd14:4fb8:ff10::/48"))));
  EXPECT_EQ(s.allocated.at("fd14:4fb8:ff10::/48"), "org_b");
}

TEST_F(RulesTest, OperatorRules) {
  ParentBlockPayload pb{"fd16::/16", {}, {}};
  auto reserve = [&](std::string_view prefix, std::string_view purpose) {
    return Next(kTypeReserve, "korvel", Reserve(prefix, purpose));
  };
  // Oseq 0 doesn't follow org_a's chain either, but the expected refusal is about who may issue a
  // parent block, so that check has to come first.
  Statement by_org{
      0, "parent-block", "org_a", 0, std::nullopt, std::string(testing::kTs), {Payload(pb)}};
  // The operator's chain stands at oseq 1, so 2 is the next number and 1 with no oprev can't
  // follow.
  Statement off_chain{0,
                      "reserve",
                      "korvel",
                      1,
                      std::nullopt,
                      std::string(testing::kTs),
                      {Reserve("fd14:1::/48", "x")}};
  Statement reserve_by_org = off_chain;
  reserve_by_org.org = "org_a";
  ParentBlockPayload bad_block{"fd16::1/16", {}, {}};
  ParentBlockPayload v4_block{"10.0.0.0/8", {}, {}};
  ParentBlockPayload outside{"fd16::/16", {{"fd17::/32", "x"}}, {}};
  const testing::Signers by_alloc{{log.allocator.get(), "allocator"}};
  // Oseq 9 with no oprev never fits the chain. The expected refusals name the prefixes, so a
  // parent block's payload is judged before its position.
  auto block = [&](const ParentBlockPayload& payload) {
    return Signed({0,
                   "parent-block",
                   "korvel",
                   9,
                   std::nullopt,
                   std::string(testing::kTs),
                   {Payload(payload)}},
                  by_alloc);
  };

  struct Case {
    std::string name;
    // The envelope is made only when the loop reaches the case, and the reserve lambda reads the
    // operator's chain at that moment.
    std::function<std::string()> make;
    std::string want;
  } cases[] = {
      {"parent-block by an org", [&] { return Signed(by_org, by_alloc); },
       "parent-block is Korvel's only"},
      {"block prefix", [&] { return block(bad_block); }, "parent block prefix"},
      {"IPv4 block", [&] { return block(v4_block); }, "parent block prefix"},
      {"reserved outside", [&] { return block(outside); }, "reserved prefix \"fd17::/32\""},
      {"reserve by an org", [&] { return Signed(reserve_by_org, by_alloc); },
       "reserve is Korvel's only"},
      {"reserve off the chain", [&] { return Signed(off_chain, by_alloc); },
       "oseq 1 / oprev don't follow Korvel's statement 1"},
      {"purpose of 65", [&] { return reserve("fd14:1::/48", std::string(65, 'p')); },
       "reserve purpose must be 1-64 printable ASCII characters"},
      {"purpose with a tab", [&] { return reserve("fd14:1::/48", "a\tb"); },
       "reserve purpose must be 1-64 printable ASCII characters"},
      {"empty purpose", [&] { return reserve("fd14:1::/48", ""); },
       "reserve purpose must be 1-64 printable ASCII characters"},
      {"not canonical", [&] { return reserve("fd14:1::1/48", "x"); },
       "reserve must be one canonical IPv6 prefix"},
      {"outside blocks", [&] { return reserve("fd20::/48", "x"); },
       "fd20::/48 isn't inside a parent block"},
      {"overlaps reserved", [&] { return reserve("fd14:4fb8:ff00::/48", "x"); },
       "fd14:4fb8:ff00::/48 overlaps reserved fd14:4fb8:ff00::/40"},
      {"overlaps allocation", [&] { return reserve("fd14:4fb8::/40", "x"); },
       "fd14:4fb8::/40 overlaps fd14:4fb8:20::/48, already allocated to org_a"},
  };
  // Worked example for "overlaps allocation": fd14:4fb8::/40 covers third groups 0000 to 00ff,
  // which takes in org_a's 0020 but stays clear of the reserved ff00 to ffff. The refusal
  // therefore names the allocation and not the reserved prefix.
  for (const Case& c : cases) Refused(c.make(), c.want, c.name);

  // A purpose in capitals reserves the prefix but adds no NAT region.
  ASSERT_TRUE(Do(reserve("fd14:1::/48", "NAT-REGION")));
  // Still only the default region from SetUp: the purpose is compared with its case.
  EXPECT_EQ(s.nat_regions.size(), 1u);
  EXPECT_EQ(s.parent_blocks[0].reserved.back(), P("fd14:1::/48"));
  // The reserve rule takes the last enclosing block.
  ParentBlockPayload inner{"fd14:2::/32", {}, {}};
  // fd14:2::/32 lies inside the first block, fd14::/16, and is accepted as a second one. The
  // reserve that follows is inside both, and the checks find it in parent_blocks[1].
  ASSERT_TRUE(Do(Next(kTypeParentBlock, "korvel", Payload(inner))));
  ASSERT_TRUE(Do(reserve("fd14:2::/48", "nat-region")));
  EXPECT_EQ(s.parent_blocks[1].reserved, std::vector<IPPrefix>{P("fd14:2::/48")});
  EXPECT_EQ(s.nat_regions.back(), P("fd14:2::/48"));

  // Before any parent block there is no operator chain to follow.
  State empty;
  Log fresh;
  // A separate Log numbers its own chain from the start, so this reserve has oseq 0 and no oprev.
  // That opens the chain for a parent block but not for a reserve. The 0 at the end of the message
  // is the empty state's korvel_oseq.
  Status st = empty.Apply(MustParse(fresh.Next(kTypeReserve, "korvel", Reserve("fd14::/48", "x"))),
                          0, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "oseq 0 / oprev don't follow Korvel's statement 0");
}

TEST_F(RulesTest, NATAllocationRule) {
  ASSERT_TRUE(Do(Next(kTypeNATAllocation, "org_a", NAT("fd14:4fbb:fff0:1::/64"))));
  EXPECT_EQ(A().nat_allocations, std::vector<IPPrefix>{P("fd14:4fbb:fff0:1::/64")});
  EXPECT_EQ(s.nat_allocated.at("fd14:4fbb:fff0:1::/64"), "org_a");
  ASSERT_TRUE(Do(OrgSt("org_b", "bee")));
  // Taken once for the whole table. Refusals don't move org_b's chain, so oseq 1 and this hash
  // still fit when the last statement of the test is accepted.
  std::string b_last = s.orgs.at("org_b").last_hash;
  auto nat_b = [&](std::string_view prefix) {
    Statement st{0, "nat-allocation", "org_b", 1, b_last, std::string(testing::kTs), {NAT(prefix)}};
    return Signed(st, {{&log.OwnerKey("org_b"), "owner"}, {log.allocator.get(), "allocator"}});
  };
  // The region fd14:4fbb:fff0::/44 covers third groups fff0 to ffff. The /63 lies inside it and is
  // refused for its length alone. fd14:4fb8:30::/64 is inside the parent block, but that isn't
  // enough: it has to be inside a NAT region.
  struct Case {
    std::string name, prefix, want;
  } cases[] = {
      {"/63", "fd14:4fbb:fff0::/63", "nat-allocation must be one canonical IPv6 /64"},
      {"host bits", "fd14:4fbb:fff0:2::1/64", "nat-allocation must be one canonical IPv6 /64"},
      {"outside", "fd14:4fb8:30::/64", "fd14:4fb8:30::/64 isn't inside a reserved NAT region"},
      {"taken", "fd14:4fbb:fff0:1::/64", "fd14:4fbb:fff0:1::/64 is already NAT-allocated to org_a"},
  };
  for (const Case& c : cases) Refused(nat_b(c.prefix), c.want, c.name);
  s.partial = true;  // a single-org fold doesn't judge the NAT regions
  EXPECT_TRUE(Do(nat_b("fd14:4fb8:30::/64")));
}

TEST_F(RulesTest, CARules) {
  // The IPv4 network is there to show that the match with the allocation binds only the IPv6
  // networks; this CA is accepted further down.
  const std::string pem = CAPem({P(kAlloc), P("10.20.0.0/16")});
  CAPayload good = CAOf(pem, {std::string(kAlloc), "10.20.0.0/16"});
  // The same two networks in the other order. The stated list is compared by position, so this
  // counts as a difference.
  CAPayload reordered = CAOf(pem, {"10.20.0.0/16", std::string(kAlloc)});
  // A CA for part of the allocation. The /64 is inside org_a's /48, but the rule asks for
  // equality, so a narrower CA is refused as well.
  const std::string sub64 = CAPem({P("fd14:4fb8:20:1::/64")}, 10);
  CAPayload inside = CAOf(sub64, {"fd14:4fb8:20:1::/64"});
  CAPayload wrong_sha = good;
  wrong_sha.ca_sha = std::string(64, '0');
  CAPayload wrong_curve = good;
  wrong_curve.curve = "P256";
  CAPayload not_pem = good;
  not_pem.pem = "hello";
  dadaze::cert::Details host;
  host.name = "host";
  host.networks = {P(kAlloc)};
  host.not_before = kCANow;
  host.not_after = kCANow + std::chrono::hours(1);
  host.public_key = Bytes(32, 5);
  // Must be the key of the CA made by CAPem with its default seed, since it signs in the name of
  // that issuer.
  dadaze::cert::testing::SoftKey ca_key = dadaze::cert::testing::SoftKey::Ed25519(9);
  dadaze::cert::Certificate issuer = dadaze::cert::ParsePEM(pem)->cert;
  std::string host_pem = dadaze::cert::Sign(host, &issuer, ca_key.Func())->MarshalPEM();
  // Fingerprint and networks agree with this PEM, so what is left to refuse is that the
  // certificate is a host's and not a CA's.
  CAPayload not_ca = CAOf(host_pem, {std::string(kAlloc)});
  Result<dadaze::cert::FromPEM> pem_err = dadaze::cert::ParsePEM("hello");
  ASSERT_FALSE(pem_err);

  struct Case {
    std::string name;
    CAPayload payload;
    std::string want;
  } cases[] = {
      {"networks reordered", reordered, "stated networks differ from the PEM's"},
      {"a /64 inside the /48", inside,
       "the CA's IPv6 networks must equal the org's allocation exactly"},
      {"ca_sha", wrong_sha, "ca_sha doesn't match the PEM"},
      {"curve text", wrong_curve, "curve must be CURVE25519"},
      {"pem", not_pem, "ca pem: " + pem_err.error().text()},
      {"host certificate", not_ca, "not a Dadaze v2 CA"},
  };
  for (const Case& c : cases)
    Refused(At(kTypeCA, 2, A().last_hash, Payload(c.payload)), c.want, c.name);

  ASSERT_TRUE(Do(Next(kTypeCA, "org_a", Payload(good))));
  const CAState& ca = A().cas.at(good.ca_sha);
  EXPECT_EQ(ca.networks, (std::vector<IPPrefix>{P(kAlloc), P("10.20.0.0/16")}));
  // One year after kCANow, although the payload stated kCANow itself. The state takes the date
  // from the certificate and not from the statement's text.
  EXPECT_EQ(ca.not_after, kCANow + std::chrono::hours(24 * 365)) << "from the certificate";
  EXPECT_EQ(ca.statement, A().last_hash);
  EXPECT_EQ(ca.curve, "CURVE25519");

  std::string retire = Payload(CARetirePayload{good.ca_sha});
  ASSERT_TRUE(Do(Next(kTypeCARetire, "org_a", retire)));
  // Retiring sets a flag and keeps the entry. Because the entry stays, a second retire finds no
  // live CA, and registering the same fingerprint again is refused as a duplicate.
  EXPECT_TRUE(A().cas.at(good.ca_sha).retired);
  Refused(At(kTypeCARetire, 4, A().last_hash, retire), "no live CA " + good.ca_sha + " to retire",
          "retire twice");
  Refused(At(kTypeCA, 4, A().last_hash, Payload(good)), "CA " + good.ca_sha + " already registered",
          "register the retired CA");

  // An org without an allocation can't register a CA.
  ASSERT_TRUE(Do(OrgSt("org_b", "bee")));
  Refused(Next(kTypeCA, "org_b", Payload(good)),
          "the CA's IPv6 networks must equal the org's allocation exactly", "no allocation");
}

TEST(ActiveCAs, SortedAndLive) {
  OrgState o;
  // The first field is the retired flag, so only "a" is retired. Entries go in as c, a, b, and the
  // live ones must come back as b, c.
  for (std::string sha : {"c", "a", "b"}) o.cas[sha] = CAState{sha == "a", sha};
  std::vector<CAState> live = o.ActiveCAs();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].ca_sha, "b");
  EXPECT_EQ(live[1].ca_sha, "c");
}

TEST_F(RulesTest, OwnerRotate) {
  auto next = protocol::testing::SeededEd25519(79);
  auto es = std::make_shared<protocol::testing::Es256Signer>();
  // Both parties have to sign: the current owner gives the org up and the new key proves that its
  // holder takes part. by_new leaves out the second signature.
  auto rotate = [&](const protocol::Signer& to, bool by_new) {
    Statement st{0,
                 "owner-rotate",
                 "org_a",
                 2,
                 A().last_hash,
                 std::string(testing::kTs),
                 {Payload(OwnerRotatePayload{OwnerOf(to)})}};
    testing::Signers sigs{{&log.OwnerKey("org_a"), "owner"}, {log.allocator.get(), "allocator"}};
    if (by_new) sigs.emplace_back(&to, "new-owner");
    return Signed(st, sigs);
  };
  Statement new_only{0,
                     "owner-rotate",
                     "org_a",
                     2,
                     A().last_hash,
                     std::string(testing::kTs),
                     {Payload(OwnerRotatePayload{OwnerOf(*next)})}};
  Refused(rotate(*next, false), "owner-rotate needs the old owner and the new owner", "old only");
  Refused(Signed(new_only, {{next.get(), "new-owner"}, {log.allocator.get(), "allocator"}}),
          "owner-rotate needs the old owner and the new owner", "new only");
  // Signed by old owner, new owner and allocator, so only the type of the new key stands in the
  // way.
  Refused(rotate(*es, true), "new owner key: the key is es256, not ed25519", "es256");

  ASSERT_TRUE(Do(rotate(*next, true)));
  EXPECT_EQ(A().owner, OwnerOf(*next));
  // The policy moves with the owner. If it kept the old kid, the new owner couldn't meet it.
  EXPECT_EQ(A().policy, (Policy{1, {next->Public().Kid()}}));

  // The old owner alone no longer meets the policy; the new one does.
  std::string ctl = Payload(ControllerPayload{{"https://a.example"}, 1, "h"});
  // Built after the rotation because it needs the rotation's hash as oprev. The old key still
  // signs under the role "owner", but the policy looks at the key, so the role doesn't help it.
  // The new owner's signature is enough here without the allocator's.
  Statement after{0, "controller", "org_a", 3, A().last_hash, std::string(testing::kTs), {ctl}};
  Refused(Signed(after, {{&log.OwnerKey("org_a"), "owner"}}),
          "owner policy (1 of [" + next->Public().Kid() + "]) not met", "old owner after rotation");
  EXPECT_TRUE(Do(Signed(after, {{next.get(), "owner"}})));
}

TEST_F(RulesTest, OrgOnlyTypes) {
  ControllerPayload ctl{{"https://a.example"}, 4, "h"};
  ASSERT_TRUE(Do(Next(kTypeController, "org_a", Payload(ctl))));
  ASSERT_TRUE(Do(Next(kTypeEndpoints, "org_a", R"({"any": [1, 2]})")));
  ASSERT_TRUE(Do(Next(kTypeGrantExists, "org_a", "not even json")));
  EXPECT_EQ(A().controller, ctl);
  // The payload was given with spaces. The state holds the compact text from the signed body, so a
  // comparison with the text as first written would fail.
  EXPECT_EQ(A().endpoints.text, R"({"any":[1,2]})") << "as the body carries it";
  EXPECT_EQ(A().oseq, 4);
  // The last controller statement stands.
  ctl.epoch = 5;
  // The epoch goes from 4 to 5, and the whole controller payload is replaced rather than merged.
  ASSERT_TRUE(Do(Next(kTypeController, "org_a", Payload(ctl))));
  EXPECT_EQ(A().controller->epoch, 5);
}

TEST(PolicyMet, KZeroIsNeverMet) {
  Log log;
  OrgState o;
  const protocol::Signer& owner = log.OwnerKey("org_a");
  o.owner_keys[owner.Public().Kid()] = owner.Public();
  // A plain count would accept this, since zero signatures already reach a threshold of 0.
  // policyMet must refuse it even though the listed owner has signed; with k at 1 the same
  // statement passes.
  o.policy = Policy{0, {owner.Public().Kid()}};
  Parsed p = MustParse(log.Next(kTypeController, "org_a", "{}"));
  EXPECT_FALSE(o.policyMet(p));
  o.policy.k = 1;
  EXPECT_TRUE(o.policyMet(p));
  o.policy.keys = {"kother"};  // a kid the org holds no key for doesn't count
  EXPECT_FALSE(o.policyMet(p));
}

// Zone statements under the org-zone domain and its history.
class ZoneTest : public RulesTest {
 protected:
  std::string Zone(const std::string& org, std::string zone) {
    // Name servers and ds are fixed values, so tests that use this helper differ only in the zone
    // name.
    return Next(kTypeZone, org, Payload(ZonePayload{std::move(zone), {"ns1.example"}, "ds"}));
  }
};

TEST_F(ZoneTest, ZoneDomain) {
  s.zone_domain = "zone.example";
  // The handle "acme2" begins with "acme", so the next refusal also shows that the label must
  // equal the handle and not just share its beginning.
  ASSERT_TRUE(Do(OrgSt("org_b", "acme2")));
  Refused(
      Zone("org_b", "acme.zone.example"),
      "zone \"acme.zone.example\" isn't the org's own handle \"acme2\" under the org-zone domain",
      "another org's handle");
  ASSERT_TRUE(Do(Zone("org_a", "acme.zone.example")));
  EXPECT_EQ(A().zone->zone, "acme.zone.example");
  // The same zone again with other name servers replaces them; another zone is refused.
  ASSERT_TRUE(Do(
      Next(kTypeZone, "org_a", Payload(ZonePayload{"acme.zone.example", {"ns9.example"}, "ds2"}))));
  EXPECT_EQ(A().zone->ns, std::vector<std::string>{"ns9.example"});
  s.zone_domain = "";
  Refused(Zone("org_a", "acme.other.example"),
          "zone \"acme.other.example\": the org's zone is \"acme.zone.example\" and doesn't change",
          "zone changes");
  // Called directly, with no statement: CheckZone has to cope with an org that isn't in the state
  // and return an error.
  EXPECT_EQ(s.CheckZone("org_z", "z.zone.example").error().text(),
            "zone \"z.zone.example\": org org_z isn't registered");
}

TEST_F(ZoneTest, History) {
  s.zone_domain = "new.example";
  s.zone_history = {"old.example"};
  // A new statement must use the zone domain configured now ...
  Status check = s.CheckZone("org_a", "acme.old.example");
  ASSERT_FALSE(check);
  EXPECT_EQ(
      check.error().text(),
      "zone \"acme.old.example\" isn't the org's own handle \"acme\" under the org-zone domain");
  // CheckZone judges and stores nothing. Had it recorded this zone, the statement folded next
  // would be refused as a change of zone.
  EXPECT_TRUE(s.CheckZone("org_a", "acme.new.example"));
  // ... while a logged one under an earlier domain still folds.
  EXPECT_TRUE(Do(Zone("org_a", "acme.old.example")));
}

TEST_F(ZoneTest, SuffixAndOverlap) {
  // The part after the handle needs at least two labels: "acme.example" leaves only "example",
  // while "b.c.example" further down leaves "c.example" and is accepted. Capitals and empty labels
  // are refused with the same message.
  struct Case {
    std::string name, zone, want;
  } cases[] = {
      {"one label", "acme.example",
       "zone \"acme.example\" isn't the org's own handle \"acme\" under the org-zone domain"},
      {"bad label", "acme.Zone.example",
       "zone \"acme.Zone.example\" isn't the org's own handle \"acme\" under the org-zone domain"},
      {"empty label", "acme..example",
       "zone \"acme..example\" isn't the org's own handle \"acme\" under the org-zone domain"},
  };
  for (const Case& c : cases)
    Refused(At(kTypeZone, 2, A().last_hash, Payload(ZonePayload{c.zone, {}, ""})), c.want, c.name);

  // With no zone domain, a.b.c.example and b.c.example overlap either way round.
  ASSERT_TRUE(Do(OrgSt("org_h_a", "a")));
  ASSERT_TRUE(Do(OrgSt("org_h_b", "b")));
  // Kept so that the second half starts with both orgs registered and neither zone taken.
  // Restoring it also sets the chains back, and Next then numbers from the restored state.
  State clean = s;
  ASSERT_TRUE(Do(Zone("org_h_b", "b.c.example")));
  Refused(Zone("org_h_a", "a.b.c.example"),
          "zone \"a.b.c.example\" overlaps org_h_b's zone \"b.c.example\"", "inside another");
  s = clean;
  // Here a.b.c.example is handle "a" under b.c.example, and b.c.example is handle "b" under
  // c.example. Each is a proper zone for its own org, so only the overlap with the other is left
  // to refuse.
  ASSERT_TRUE(Do(Zone("org_h_a", "a.b.c.example")));
  Refused(Zone("org_h_b", "b.c.example"),
          "zone \"b.c.example\" overlaps org_h_a's zone \"a.b.c.example\"", "around another");
}

}  // namespace rules_test
}  // namespace korvel::registry

namespace korvel::registry {
namespace rules_test {

// A policy that lists one key twice still needs two different Owners.
TEST_F(RulesTest, PolicyCountsEachKeyOnce) {
  std::string ctl = Payload(ControllerPayload{{"https://a.example"}, 1, "h"});
  Statement st{1, "controller", "org_a", 2, A().last_hash, std::string(testing::kTs), {ctl}};
  auto parsed = ParseStatement(Signed(st, {{&log.OwnerKey("org_a"), "owner"}}));
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A copy, so the policies tried here never reach the fixture's state.
  OrgState org = A();
  const std::string kid = org.owner.kid;
  org.policy = Policy{1, {kid}};
  EXPECT_TRUE(org.policyMet(*parsed));
  // Counting list entries would find the one signature twice and reach 2. Counting distinct keys
  // gives 1, which is below k, so the policy isn't met.
  org.policy = Policy{2, {kid, kid}};
  EXPECT_FALSE(org.policyMet(*parsed));
}

}  // namespace rules_test
}  // namespace korvel::registry
