#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "ceremony/emergency.h"
#include "ceremony/keys.h"
#include "ceremony/setid.h"
#include "ceremony/shamir.h"
#include "ceremony/sheet.h"
#include "protocol/keys.h"

namespace korvel::ceremony {
namespace {

// A console that answers from a script and keeps what it printed.
class Scripted final : public Console {
 public:
  std::deque<std::string> lines;
  std::string printed;
  void Printf(std::string_view t) override { printed += t; }
  Result<std::string> ReadLine(std::string_view prompt) override {
    printed += prompt;
    // A script that runs short ends in an error instead of a wait; Refusals expects this text back
    // from EnterShares unchanged.
    if (lines.empty()) return Fail("console closed");
    std::string l = lines.front();
    lines.pop_front();
    return l;
  }
  Result<size_t> ReadSecret(std::string_view prompt, std::span<uint8_t> buf) override {
    auto l = ReadLine(prompt);
    if (!l) return Fail(l.error());
    size_t n = std::min(l->size(), buf.size());
    std::memcpy(buf.data(), l->data(), n);
    // Gives the full length even when buf was too small and got only the beginning, so the caller
    // can tell an overlong line from one that fits.
    return l->size();
  }
};

// A root key and its three sheets' typed lines.
struct Key {
  Bytes pub;
  std::string set;
  std::vector<Share> shares;
  // Both numbers count from 1, as on the sheet, while appendLine counts lines from 0.
  std::string line(int share, int line) const {
    FixedBuf b(64);
    appendLine(b, ParseSetID(set)->raw, line - 1, shares[share - 1].X, shares[share - 1].Y);
    return std::string(b.text());
  }
  void typeShare(Scripted& c, int share) const {
    c.lines.push_back(set);
    c.lines.push_back(std::to_string(share));
    for (int l = 1; l <= 4; ++l) c.lines.push_back(line(share, l));
  }
};

// The public key and set id depend on fill alone, so a test knows the secret (32 bytes of fill)
// and gets a different key from another fill.
Key makeKey(uint8_t fill) {
  Key k;
  Bytes secret(32, fill);
  k.pub = *PublicFromSecret(KeyKind::kRoot, secret);
  k.set = SetID(KeyKind::kRoot, k.pub);
  k.shares = *Split(secret, 3, 2);
  return k;
}

TEST(EnterShares, RebuildsAfterRetriesAndWipes) {
  Key k = makeKey(7);
  Scripted c;
  c.lines = {k.set, "1"};
  for (int l = 1; l <= 4; ++l) c.lines.push_back(k.line(1, l));
  Key other = makeKey(8);
  // Second share: a foreign set id, then the right one; share 256 and the
  // repeated 1 before 3; line 3's digits typed as line 2.
  for (std::string s : {other.set, k.set, std::string("256"), std::string("1"), std::string("3")})
    c.lines.push_back(s);
  c.lines.push_back(k.line(3, 1));
  c.lines.push_back(k.line(3, 3));  // right digits, wrong line
  c.lines.push_back(k.line(3, 2));
  c.lines.push_back(k.line(3, 3));
  c.lines.push_back(k.line(3, 4));
  Wiper w;
  auto got = EnterShares(c, w, KeyKind::kRoot, 2);
  ASSERT_TRUE(got) << got.error().text() << "\n" << c.printed;
  EXPECT_EQ(got->pub, k.pub);
  EXPECT_EQ(Bytes(got->secret.begin(), got->secret.end()), Bytes(32, 7));
  EXPECT_NE(c.printed.find("  this share is from set " + other.set + ", but the first was " +
                           k.set + ": use a share of the same key\n"),
            std::string::npos);
  EXPECT_NE(c.printed.find("  share 1 was already entered: use a different share\n"),
            std::string::npos);
  EXPECT_NE(c.printed.find("  line 2: line checksum doesn't match: re-type the line\n"),
            std::string::npos);
  EXPECT_NE(c.printed.find("\nrebuilt root key " + KeyID(KeyKind::kRoot, k.pub) + " (set " + k.set +
                           ") in memory\n"),
            std::string::npos);
  // Run last, after the secret was compared: each buffer that w lists must then read zero.
  w.Wipe();
  for (std::span<uint8_t> b : w.Buffers())
    for (uint8_t x : b) ASSERT_EQ(x, 0);
}

TEST(EnterShares, Refusals) {
  Key k = makeKey(3);
  struct Case {
    // Three wrong answers end the entry, whether for the set id, the share number or a line. The
    // numbers tried are 0, 256, which is one more than a byte holds, and a letter.
    std::function<void(Scripted&)> script;
    std::string want;
  } cases[] = {
      {[&](Scripted& c) {
         c.lines = {"x", "y", "z"};
       },
       "too many wrong set ids"},
      {[&](Scripted& c) {
         c.lines = {k.set, "0", "256", "w"};
       },
       "too many wrong share numbers"},
      {[&](Scripted& c) { c.lines = {k.set, "1", k.line(1, 1), "bad", "bad", "bad"}; },
       "line 2: too many failed attempts"},
      {[&](Scripted& c) { c.lines = {k.set}; }, "console closed"},
      // Lines that pass their checks but come from another key's shares
      // under this set id.
      {[&](Scripted& c) {
         // The lines are made under k's set id, so each checksum passes; only comparing the
         // rebuilt key with that set id can catch them.
         Key o = makeKey(4);
         o.set = k.set;
         o.typeShare(c, 1);
         o.typeShare(c, 2);
       },
       "the shares don't rebuild key set " + k.set +
           ": a share is from another key or was mistyped"},
  };
  for (const Case& tc : cases) {
    Scripted c;
    tc.script(c);
    Wiper w;
    auto got = EnterShares(c, w, KeyKind::kRoot, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), tc.want);
  }
  Scripted c;
  Wiper w;
  // The script is empty, so a prompt would give "console closed"; getting this text shows that the
  // count is refused before anything is asked.
  EXPECT_EQ(EnterShares(c, w, KeyKind::kRoot, 1).error().text(), "at least two shares are needed");
}

std::string partText(const EmergencyKey& k, int i) { return std::string(k.Parts[i].text()); }

TEST(Emergency, MakeAndRebuild) {
  auto k = NewEmergencyKey(nullptr, "2026-03-04");
  ASSERT_TRUE(k) << k.error().text();
  ASSERT_EQ(k->Parts.size(), 3u);
  EXPECT_EQ(k->Set, SetID(KeyKind::kEmergency, k->Public));
  EXPECT_NE(partText(*k, 0).find("KORVEL EMERGENCY KEY   E1   (part 1 of 3; any 2 plus your "
                                 "Owner passkey approve a new device)"),
            std::string::npos);
  // E3, E1, E2 pasted with chatter around: E3 and E1 are combined, E2 is
  // still checked.
  std::string paste = "hello\r\n" + partText(*k, 2) + "\n\n" + partText(*k, 0) + partText(*k, 1);
  EmergencyPrivate priv{};
  ASSERT_TRUE(RebuildEmergency(paste, priv));
  EXPECT_TRUE(std::equal(priv.begin() + 32, priv.end(), k->Public.begin()));
  // E2 comes third and isn't needed for the rebuild, yet its bad line still refuses the paste.
  std::string broken_e2 = partText(*k, 1);
  broken_e2.replace(broken_e2.find("line 4:"), 7, "line 9:");
  Status st = RebuildEmergency(partText(*k, 2) + partText(*k, 0) + broken_e2, priv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "part E2: line 9 before its set id, or no such line");
  k->Wipe();
  for (const FixedBuf& p : k->Parts)
    for (uint8_t b : p.whole()) ASSERT_EQ(b, 0);
}

TEST(Emergency, PasteRefusals) {
  auto a = NewEmergencyKey(nullptr, "2026-03-04");
  auto b = NewEmergencyKey(nullptr, "2026-03-04");
  ASSERT_TRUE(a && b);
  std::string e1 = partText(*a, 0), e2 = partText(*a, 1);
  // from must occur in s: after a failed find, replace throws, so a change in the sheet's layout
  // shows up here.
  auto edit = [](std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string set_line = "set id:       " + a->Set + "\n";
  size_t l3 = e1.find("line 3:");
  std::string no_line3 = e1.substr(0, l3) + e1.substr(e1.find('\n', l3) + 1);
  // One hex digit changed in line 2 of E1.
  size_t l2 = e1.find("line 2:  ") + 9;
  std::string typo = e1;
  typo[l2] = typo[l2] == '0' ? '1' : '0';
  struct Case {
    std::string paste, want;
  } cases[] = {
      {e1, "need 2 parts of your emergency key, got 1"},
      {e2 + e2, "part E2 is given twice: use two different parts"},
      {edit(e1, "KEY   E1", "KEY   E4") + e2, "part E4: not a part of a three-part key"},
      {edit(edit(e1, set_line, ""), "line 4:", set_line + "line 4:") + e2,
       "part E1: line 1 before its set id, or no such line"},
      {no_line3 + e2, "part E1 is missing lines"},
      {e1 + partText(*b, 1), "the parts are of different keys (their set ids differ)"},
      {typo + e2, "part E1, line 2: line checksum doesn't match: re-type the line"},
  };
  for (const Case& c : cases) {
    EmergencyPrivate priv{};
    Status st = RebuildEmergency(c.paste, priv);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(priv, EmergencyPrivate{});
  }
}

TEST(Emergency, MessageSignedByRebuiltKeyNamesTheDevice) {
  auto k = NewEmergencyKey(nullptr, "2026-03-04");
  ASSERT_TRUE(k);
  EmergencyPrivate priv{};
  ASSERT_TRUE(RebuildEmergency(partText(*k, 0) + partText(*k, 2), priv));
  // The first 32 of the 64 bytes are the seed; the rest is the public key.
  auto signer = SeedSigner::FromSeed(std::span<const uint8_t>(priv.data(), 32));
  ASSERT_TRUE(signer);
  std::string msg = EmergencyMessage("org_1", "kdevice", k->Set);
  auto sig = (*signer)->Sign(AsBytes(msg));
  ASSERT_TRUE(sig);
  protocol::PublicKey pub{"ed25519", k->Public};
  EXPECT_TRUE(pub.VerifySig(AsBytes(msg), *sig));
  // The same signature fails once the device's key id differs, so an approval can't be carried
  // over to another device.
  EXPECT_FALSE(pub.VerifySig(AsBytes(EmergencyMessage("org_1", "kother", k->Set)), *sig));
  Zero(priv);
}

}  // namespace
}  // namespace korvel::ceremony
