/*
 * Exercises rollover records and root chains with signers made from fixed seeds. The fixture seals
 * real envelopes, which the tests then parse, edit as JSON or combine into chains. Refusals are
 * compared by their full text, so a case also shows which check caught the fault and therefore the
 * order of the checks. Changing that order or a message in the code under test breaks cases here
 * even where the input is still refused.
 */
#include "protocol/rollover.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>

#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

using testing::SeededEd25519;

namespace bj = boost::json;

// A non-Ed25519 signer, to see the sealer refuse it.
class FakeES256 final : public Signer {
 public:
  // The sealer looks at Alg before it signs, so the placeholder key bytes and the zero signature
  // below are never put to use.
  PublicKey Public() const override { return {"es256", Bytes(65, 4)}; }
  Result<Bytes> Sign(std::span<const uint8_t>) const override { return Bytes(64, 0); }
};

// Holds the signers and short helpers that name roots by index, so that Roll(0, 2, 1, 10) reads as
// root 0 handing to root 2 at seq 1 from delegation 10. The signer at index 4 is outside the
// standard chain and serves as an anchor no rollover names.
class RolloverTest : public ::testing::Test {
 protected:
  // Roots A, B, C, D in order.
  std::array<std::shared_ptr<Ed25519Signer>, 5> roots{SeededEd25519(31), SeededEd25519(32),
                                                      SeededEd25519(33), SeededEd25519(34),
                                                      SeededEd25519(35)};

  // Seals one rollover with the numbers given, including sequences that make no valid chain, since
  // sealing looks at a single record only. A failed seal is recorded as a test failure and yields
  // an empty string, because a helper with a return value can't use ASSERT.
  std::string Roll(int from, int to, int64_t seq, int64_t fds) {
    RootRollover r;
    r.seq = seq;
    r.from_delegation_seq = fds;
    r.issued_at = "2026-12-15T00:00:00Z";
    Result<std::string> env = SealRootRollover(*roots[from], *roots[to], r);
    EXPECT_TRUE(env) << env.error().text();
    return env ? *env : "";
  }
  // The standard chain: A -1-> B -2-> C -3-> D.
  std::string R(int seq) { return Roll(seq - 1, seq, seq, seq * 10); }
  PublicKey Root(int i) const { return roots[i]->Public(); }

  std::vector<std::string> Kids(const RootChain& c) const { return c.Pin(); }
  std::vector<std::string> KidsOf(std::initializer_list<int> is) const {
    std::vector<std::string> out;
    for (int i : is) out.push_back(Root(i).Kid());
    return out;
  }
};

// Gives an empty text on success, so comparing it with an expected message also fails when the
// call unexpectedly succeeds.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST_F(RolloverTest, SealAndParse) {
  std::string env = R(1);
  Result<ParsedRollover> p = ParseRootRollover(env);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->R.type, "korvel-root-rollover");
  EXPECT_EQ(p->R.spec, 1);
  EXPECT_EQ(p->Root, Root(0));
  EXPECT_EQ(p->NewRoot, Root(1));
  RolloverEnvelope e;
  ASSERT_TRUE(json::Unmarshal(env, &e));
  // The hash is taken over the decoded body, not over the envelope or the base64url text.
  EXPECT_EQ(p->BodyHash, BodyHash(*B64UrlDecode(e.b)));
  ASSERT_EQ(e.sigs.size(), 2u);
  EXPECT_EQ(e.sigs[0].role, "root");
  EXPECT_EQ(e.sigs[1].role, "new-root");
  // Both signatures cover the same 23-byte label and the body.
  Bytes input = SigningInput("root-rollover", *B64UrlDecode(e.b));
  // Nine characters up to the second slash, thirteen of purpose and the newline make 23.
  EXPECT_EQ(std::string(AsText(input).substr(0, 23)), "korvel/1/root-rollover\n");

  // The empty record would also break the seq rule; the message shows that the key type is checked
  // first.
  EXPECT_EQ(Text(SealRootRollover(FakeES256(), *roots[1], RootRollover{})),
            "protocol: root chain: roots are Ed25519");
  // Each step below mends the field that failed before, so the next rule in check() is the one to
  // refuse.
  RootRollover zero;
  zero.seq = 0;
  zero.from_delegation_seq = 1;
  EXPECT_EQ(Text(SealRootRollover(*roots[0], *roots[1], zero)),
            "protocol: root chain: seq must be at least 1");
  zero.seq = 1;
  zero.from_delegation_seq = 0;
  EXPECT_EQ(Text(SealRootRollover(*roots[0], *roots[1], zero)),
            "protocol: root chain: from_delegation_seq must be at least 1");
  zero.from_delegation_seq = 1;
  EXPECT_EQ(Text(SealRootRollover(*roots[0], *roots[0], zero)),
            "protocol: root chain: a rollover must change the root");
}

TEST_F(RolloverTest, ParseRefusals) {
  std::string good = R(1);
  // Parses a fresh copy of the good envelope on each call, so no edit carries over into another
  // case.
  auto edit = [&](auto fn) {
    bj::value v = bj::parse(good);
    fn(v.as_object());
    return bj::serialize(v);
  };
  // Changes a field inside the signed body and encodes it again without signing anew. The old
  // signatures no longer fit, so these cases can only expect errors that the parser raises before
  // it verifies signatures.
  auto editBody = [&](auto fn) {
    return edit([&](bj::object& o) {
      std::string body(AsText(*B64UrlDecode(o["b"].as_string())));
      bj::value b = bj::parse(body);
      fn(b.as_object());
      o["b"] = B64UrlEncode(bj::serialize(b));
    });
  };
  std::string rootKid = Root(0).Kid();
  struct Case {
    std::string name;
    std::string env;
    std::string want;
  };
  // An empty want marks input that must be accepted: the signatures are matched by role, not by
  // position. The other cases each spoil one thing in an otherwise good envelope. In "duplicate
  // member", substr(1) drops the opening brace so that a second tv can be put in front.
  const Case cases[] = {
      {"swapped signature order", edit([](bj::object& o) {
         auto& s = o["sigs"].as_array();
         std::swap(s[0], s[1]);
       }),
       ""},
      {"tv", edit([](bj::object& o) { o["tv"] = 2; }), "not a root-rollover envelope"},
      {"purpose", edit([](bj::object& o) { o["p"] = "trust"; }), "not a root-rollover envelope"},
      {"body coding", edit([](bj::object& o) { o["b"] = std::string(o["b"].as_string()) + "="; }),
       "body isn't base64url"},
      {"duplicate member", "{\"tv\":1," + good.substr(1),
       "protocol: not strict JSON: duplicate key \"tv\""},
      {"tv type", edit([](bj::object& o) { o["tv"] = "1"; }),
       "protocol: not strict JSON: json: cannot unmarshal string into field RolloverEnvelope.tv "
       "of type int64"},
      {"one signature", edit([](bj::object& o) { o["sigs"].as_array().pop_back(); }),
       "needs exactly the root's and the new root's signatures"},
      {"two root roles", edit([](bj::object& o) {
         // The list still has two entries, so the count passes and the repeated role is what gets
         // refused.
         auto& s = o["sigs"].as_array();
         s[1] = s[0];
       }),
       "signature role \"root\" doesn't match the record"},
      {"unknown role",
       edit([](bj::object& o) { o["sigs"].as_array()[1].as_object()["role"] = "backup"; }),
       "signature role \"backup\" doesn't match the record"},
      {"wrong alg",
       edit([](bj::object& o) { o["sigs"].as_array()[0].as_object()["alg"] = "es256"; }),
       "signature role \"root\" doesn't match the record"},
      {"wrong kid",
       edit([&](bj::object& o) { o["sigs"].as_array()[1].as_object()["kid"] = rootKid; }),
       "signature role \"new-root\" doesn't match the record"},
      {"bad signature", edit([](bj::object& o) {
         // 64 zero bytes decode well and have the length of an Ed25519 signature, so only the
         // verification itself can refuse them.
         o["sigs"].as_array()[1].as_object()["s"] = B64UrlEncode(Bytes(64));
       }),
       "the new-root signature doesn't verify"},
      {"type", editBody([](bj::object& b) { b["type"] = "root"; }),
       "not a korvel-root-rollover spec 1"},
      {"old root pub", editBody([](bj::object& b) { b["root_pub"] = B64UrlEncode(Bytes(31)); }),
       "root: protocol: invalid public key: key doesn't recompute to kid " + rootKid},
      {"new root pub padded", editBody([](bj::object& b) {
         // The padding sits in a string inside the body, which the JSON decoder accepts; it fails
         // when the key is built.
         b["new_root_pub"] = std::string(b["new_root_pub"].as_string()) + "=";
       }),
       "new root: protocol: invalid public key"},
  };
  for (const Case& c : cases) {
    Result<ParsedRollover> r = ParseRootRollover(c.env);
    if (c.want.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() isn't
      // called on a success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrRootChain)) << c.name;
    EXPECT_EQ(r.error().text(), "protocol: root chain: " + c.want) << c.name;
  }
}

TEST_F(RolloverTest, Chains) {
  RootChain alone = *NewRootChain(Root(0), {});
  ASSERT_EQ(alone.Epochs.size(), 1u);
  EXPECT_EQ(alone.Epochs[0].Seq, 0);
  EXPECT_EQ(alone.Epochs[0].FromDelegationSeq, 0);
  EXPECT_EQ(alone.Pin(), KidsOf({0}));

  // The same rollover twice counts once; any order.
  Result<RootChain> c = NewRootChain(Root(0), {R(2), R(1), R(1)});
  ASSERT_TRUE(c) << c.error().text();
  // The first element handed in is seq 2, yet the chain comes out in epoch order.
  EXPECT_EQ(Kids(*c), KidsOf({0, 1, 2}));
  EXPECT_EQ(c->Epochs[2].Seq, 2);
  EXPECT_EQ(c->Epochs[2].FromDelegationSeq, 20);

  // Anchored at the newest root, the chain is rebuilt down to epoch 0.
  Result<RootChain> down = NewRootChain(Root(2), {R(1), R(2)});
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(Kids(*down), KidsOf({0, 1, 2}));
  // Epoch 1 takes its number from rollover 1, although the walk down reaches that root through
  // rollover 2.
  EXPECT_EQ(down->Epochs[1].FromDelegationSeq, 10);

  // Anchored in the middle, completed both ways.
  EXPECT_EQ(Kids(*NewRootChain(Root(1), {R(3), R(1), R(2)})), KidsOf({0, 1, 2, 3}));
}

TEST_F(RolloverTest, ChainRefusals) {
  struct Case {
    std::string name;
    PublicKey anchor;
    std::vector<std::string> rolls;
    std::string want;
  };
  // The same broken set can fail in different places depending on the anchor. When root 1 hands
  // back to root 0 at seq 2, an anchor at root 1 starts at epoch 1 and meets the reuse going up,
  // at seq 2. An anchor at root 0 starts at epoch 2, the highest seq leading to it, and meets the
  // reuse going down, at seq 1.
  const std::vector<Case> cases = {
      {"fork", Root(0), {R(1), Roll(0, 2, 1, 10)}, "FORK: two different rollovers at seq 1"},
      {"gap above the anchor", Root(0), {R(1), R(3)}, "rollover seq 3 is off the chain"},
      {"gap below the anchor", Root(3), {R(2), R(3)}, "rollover seq 1 is missing"},
      {"anchor on none",
       Root(4),
       {R(1), R(2)},
       "the anchor " + Root(4).Kid() + " is on none of the supplied rollovers"},
      {"hands back to an earlier root",
       Root(1),
       {R(1), Roll(1, 0, 2, 20)},
       "rollover seq 2 reuses a root already on the chain"},
      {"hands back, anchored at the root handed back to",
       Root(0),
       {R(1), Roll(1, 0, 2, 20)},
       "rollover seq 1 reuses a root already on the chain"},
      {"not signed by the root in force",
       Root(0),
       {R(1), Roll(2, 3, 2, 20)},
       "rollover seq 2 isn't signed by the root in force"},
      {"doesn't hand to the root after it",
       Root(2),
       {Roll(0, 3, 1, 10), R(2)},
       "rollover seq 1 doesn't hand to the root after it"},
      {"delegation numbers not rising",
       Root(0),
       {R(1), Roll(1, 2, 2, 10)},
       "from_delegation_seq must increase with each rollover"},
      {"not Ed25519", PublicKey{"es256", Bytes(65, 4)}, {}, "the anchor isn't an Ed25519 key"},
      {"short anchor", PublicKey{"ed25519", Bytes(31, 4)}, {}, "the anchor isn't an Ed25519 key"},
      {"bad rollover", Root(0), {R(1), "{}"}, "not a root-rollover envelope"},
  };
  for (const Case& c : cases) {
    Result<RootChain> r = NewRootChain(c.anchor, c.rolls);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrRootChain)) << c.name;
    EXPECT_EQ(r.error().text(), "protocol: root chain: " + c.want) << c.name;
  }
}

TEST_F(RolloverTest, Pins) {
  std::vector<std::string> rolls = {R(1)};
  RootPin three{KidsOf({0, 1, 2})};
  Result<RootChain> r = NewRootChain(Root(0), rolls, &three);
  ASSERT_FALSE(r);
  // The chain ends at Seq 1 and three pinned roots need Seq 2. A chain that is too short returns
  // the bare error, without the added detail a conflict gets.
  EXPECT_TRUE(r.error().SameAs(kErrRootChainPinned));
  EXPECT_EQ(r.error().text(), "protocol: root chain: behind or conflicting with the pinned chain");

  // The lengths agree here, so the comparison gets as far as entry 1, where root 3 is pinned but
  // root 1 is on the chain.
  RootPin conflicting{KidsOf({0, 3})};
  r = NewRootChain(Root(0), rolls, &conflicting);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrRootChainPinned));
  EXPECT_EQ(r.error().text(),
            "protocol: root chain: behind or conflicting with the pinned chain: another root at "
            "seq 1");

  // A pin that does not name the anchor is not consulted.
  RootPin foreign{KidsOf({3, 4, 2, 1})};
  // If it were consulted, its four entries would already be too many for a chain of two.
  EXPECT_TRUE(NewRootChain(Root(0), rolls, &foreign));
  RootPin empty;
  EXPECT_TRUE(NewRootChain(Root(0), rolls, &empty));
  // The anchor is root 1, which this pin doesn't list, so it is passed over like the foreign one.
  RootPin prefix{KidsOf({0})};
  EXPECT_TRUE(NewRootChain(Root(1), rolls, &prefix));
  // This pin lists the anchor, so both entries are compared and match.
  RootPin exact{KidsOf({0, 1})};
  EXPECT_TRUE(NewRootChain(Root(1), rolls, &exact));
}

TEST_F(RolloverTest, Extends) {
  std::string r1 = R(1), r2 = R(2);
  EXPECT_TRUE(ExtendsRollovers({}, {r1, r2}));
  EXPECT_TRUE(ExtendsRollovers({r1}, {r2, r1}));
  EXPECT_FALSE(ExtendsRollovers({r1, r2}, {r1}));
  // Nothing is held, yet the unreadable served record alone makes the answer false.
  EXPECT_FALSE(ExtendsRollovers({}, {r1, "junk"}));
  EXPECT_FALSE(ExtendsRollovers({"junk"}, {r1}));
  // Both records have seq 1 but hand over to different roots, so their body hashes differ and the
  // held one isn't found.
  EXPECT_FALSE(ExtendsRollovers({Roll(0, 2, 1, 10)}, {r1}));
}

}  // namespace
}  // namespace korvel::protocol
