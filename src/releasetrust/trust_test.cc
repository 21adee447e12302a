/*
 * Follows the trust file from Build through Marshal, Sign and Verify to its successor, then tests
 * the signer and public-key readers by themselves. The fixture has its own root, release and
 * canary keys, and its helpers Make, Body and Sig chain the three writing steps. To reach a rule
 * behind the signature, a test bends the body and signs it again. Errors are compared as whole
 * texts, which also fixes the order in which Verify checks things.
 */
#include "releasetrust/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "crypto/key.h"
#include "crypto/pem.h"
#include "protocol/keys.h"

namespace korvel::releasetrust {
namespace {

// A random key each time, so expected ids and hex are worked out from the key in the tests.
crypto::PrivateKey Key() { return *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519); }

class Trust : public ::testing::Test {
 protected:
  crypto::PrivateKey root = Key(), rel = Key(), can = Key();
  // 2027-01-15T08:00:00Z in whole seconds; the expected date texts below follow from it.
  Time issued = FromUnixSeconds(1'800'000'000);
  // Written with colons and in lower case, so each file made here also goes through the
  // normalizing in Build.
  std::vector<std::string> signers{"ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01"};

  // An empty release list is replaced by the fixture's key, so the "no release key" refusal can't
  // be reached through Make. The version is fixed at 4, which the successor test counts on.
  Result<File> Make(Time expires, std::vector<Bytes> release = {}, std::vector<Bytes> canary = {},
                    std::map<std::string, int64_t> floors = {{"korvel-edge", 3}}) {
    if (release.empty()) release = {rel.Public().Raw()};
    return Build(4, issued, expires, release, canary, floors, signers);
  }
  std::string Body(const File& f) { return *Marshal(f); }
  // Signs exactly the text given, so any change to a body needs a new call.
  std::string Sig(std::string_view body) { return *Sign(root.RawPrivate(), body); }
};

TEST_F(Trust, BuildBoundsAndKeys) {
  // The limit itself is allowed; the next case goes one second over it.
  EXPECT_TRUE(Make(issued + std::chrono::days(1098)));
  Result<File> over = Make(issued + std::chrono::days(1098) + std::chrono::seconds(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "trust.json: malformed: expires_at more than 1098 days after issued_at");
  // Adding a detail must not hide which sentinel the error came from.
  EXPECT_TRUE(Is(over.error(), ErrTrustMalformed));

  Bytes r = rel.Public().Raw();
  std::string kid = protocol::Kid("ed25519", r);
  // The message names the role twice because the key was first seen as release and is now added as
  // release again.
  Result<File> twice = Make(issued + std::chrono::days(10), {r, r});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(),
            "trust.json: malformed: key " + kid + " is listed as both release and release");
  Result<File> both = Make(issued + std::chrono::days(10), {r}, {r});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            "trust.json: malformed: key " + kid + " is listed as both release and canary");

  // Two keys go in and three entries come out, because the release key is listed again under
  // rings.
  File f = *Make(issued + std::chrono::days(10), {r}, {can.Public().Raw()});
  // An ASSERT, since the lines below index into the list.
  ASSERT_EQ(f.release_keys.size(), 3u);
  EXPECT_EQ(f.release_keys[0].id, "release:" + kid);
  EXPECT_EQ(f.release_keys[1].role, ReleaseKeyRole::kCanary);
  EXPECT_EQ(f.release_keys[2].id, "rings:" + kid);
  EXPECT_EQ(f.release_keys[2].pubkey, f.release_keys[0].pubkey);
  EXPECT_EQ(f.release_keys[0].added_at, "2027-01-15");
  auto keys = Keys(f);
  EXPECT_EQ(keys["rings"], std::vector<std::string>{kid});
  // The thumbprint, written in pairs with colons and lower case, normalised.
  EXPECT_EQ(f.authenticode_signers,
            std::vector<std::string>{"ABCDEF0123456789ABCDEF0123456789ABCDEF01"});
}

TEST_F(Trust, MarshalIsCanonical) {
  // The floors are given with site-node first and expected with edge first, since the map sorts
  // its keys. There is no canary key, so only release and rings entries appear.
  File f =
      *Make(issued + std::chrono::days(10), {}, {}, {{"korvel-site-node", 2}, {"korvel-edge", 3}});
  std::string kid = protocol::Kid("ed25519", rel.Public().Raw());
  std::string hex = HexEncode(rel.Public().Raw());
  // The whole text is spelled out because these bytes are what gets signed: a change of indent,
  // member order or final newline would break existing signatures.
  std::string want = R"({
  "type": "korvel-trust",
  "spec": 1,
  "version": 4,
  "issued_at": "2027-01-15T08:00:00Z",
  "expires_at": "2027-01-25T08:00:00Z",
  "release_keys": [
    {
      "id": "release:)" +
                     kid + R"(",
      "pubkey": ")" + hex +
                     R"(",
      "added_at": "2027-01-15",
      "comment": "online, Key Vault; using it needs a privileged-access approval or a spoken go-ahead; signs past-canary manifests",
      "role": "release"
    },
    {
      "id": "rings:)" +
                     kid + R"(",
      "pubkey": ")" + hex +
                     R"(",
      "added_at": "2027-01-15",
      "comment": "the release key also signs rings.json",
      "role": "rings"
    }
  ],
  "min_counters": {
    "korvel-edge": 3,
    "korvel-site-node": 2
  },
  "authenticode_signers": [
    "ABCDEF0123456789ABCDEF0123456789ABCDEF01"
  ]
}
)";
  EXPECT_EQ(Body(f), want);
}

TEST_F(Trust, Verify) {
  // Equal to the issue time, so the file is neither in the future nor expired.
  Time now = issued;
  File f = *Make(issued + std::chrono::days(1098));
  std::string body = Body(f), sig = Sig(body);
  Bytes pub = root.Public().Raw();
  // The streamed part runs only when the assertion fails, so error() is asked for only when there
  // is one.
  ASSERT_TRUE(Verify(pub, body, sig, now)) << Verify(pub, body, sig, now).error().text();
  // Upper-case hex with a trailing newline verifies.
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(Verify(pub, body, upper + "\n", now));

  struct Case {
    std::string name, body, sig;
    Bytes key;
    std::string want;
  };
  // One byte over the limit. It isn't JSON either, but the size is refused first.
  std::string big(kMaxTrustBytes + 1, ' ');
  std::string trailing = body + "{}";
  std::string unknown = body;
  // Position 1 is just after the opening brace, so the new member becomes the first one and the
  // JSON stays valid.
  unknown.insert(1, "\"extra\":1,");
  File nullmin = f;
  // Marshal doesn't run check, so it can write a file that Build would never return.
  nullmin.min_counters.reset();
  std::string nullbody = Body(nullmin);
  std::vector<Case> cases = {
      {"short root", body, sig, Bytes(31),
       "trust.json: the signature doesn't verify under this root: the root key is 31 bytes"},
      // Size before the signature: no signature is needed to be refused.
      {"size", big, "", pub, "trust.json: malformed: 1048577 bytes (agents fetch at most 1048576)"},
      {"bad sig", body, Sig(body + " "), pub,
       "trust.json: the signature doesn't verify under this root"},
      {"trailing", trailing, Sig(trailing), pub,
       "trust.json: malformed: data after the JSON object"},
      {"unknown", unknown, Sig(unknown), pub,
       "trust.json: malformed: json: unknown field \"extra\""},
      {"null floors", nullbody, Sig(nullbody), pub,
       "trust.json: malformed: min_counters is null (write {})"},
  };
  // Apart from "short root", "size" and "bad sig", the bodies carry a matching signature, so the
  // error comes from the rule being tested. "bad sig" signs the body plus one blank.
  for (const Case& c : cases) {
    Result<File> got = Verify(c.key, c.body, c.sig, now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // 23 hours ahead passes, 25 fail; expiry equal to now is expired.
  EXPECT_TRUE(Verify(pub, body, sig, issued - std::chrono::hours(23)));
  // With the clock 25 hours before the issue time, the file lies past the 24 hours allowed.
  Result<File> ahead = Verify(pub, body, sig, issued - std::chrono::hours(25));
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().text(),
            "trust.json: malformed: issued_at 2027-01-15T08:00:00Z is in the future");
  // This is exactly expires_at. 2028 is a leap year, so 1098 days from 2027-01-15 is three years
  // and two days, 2030-01-17.
  Result<File> expired = Verify(pub, body, sig, issued + std::chrono::days(1098));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrTrustExpired));
  EXPECT_EQ(expired.error().text(), "trust.json: expired: at 2030-01-17T08:00:00Z");
}

// A signature made by OpenSSL's command line over the file verifies: the
// ceremony may sign with either.
TEST_F(Trust, OpenSslSignatureVerifies) {
  File f = *Make(issued + std::chrono::days(30));
  std::string body = Body(f);
  char tmpl[] = "/tmp/korvel-trust-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  // The key has to be on disk for the openssl command, so the file is opened to its owner only.
  ASSERT_TRUE(
      WriteFileDurable((dir / "root.pem").string(), crypto::MarshalPrivateKeyPEM(root), 0600));
  ASSERT_TRUE(WriteFileDurable((dir / "trust.json").string(), body));
  // Ed25519 signs the message itself, so -rawin hands over the file unhashed. The output is 64 raw
  // bytes, hence the HexEncode below. The test needs openssl on the path.
  std::string cmd = "openssl pkeyutl -sign -rawin -inkey " + (dir / "root.pem").string() + " -in " +
                    (dir / "trust.json").string() + " -out " + (dir / "sig").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Result<std::string> raw = ReadFile((dir / "sig").string());
  // The folder is removed after the read but before its result is asserted, so a failed read
  // doesn't leave the key behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(raw);
  EXPECT_EQ(HexEncode(*raw) + "\n", Sig(body));  // Ed25519 is deterministic
  // The hex is passed without its newline here, which Verify accepts too.
  EXPECT_TRUE(Verify(root.Public().Raw(), body, HexEncode(*raw), issued));
}

// A role no key may have is refused among the entries' checks, naming the
// entry: after the version, the floors, the times and every earlier entry,
// and after its own id and key.
TEST_F(Trust, UnknownRoleRefusedInItsPlace) {
  File good = *Make(issued + std::chrono::days(30), {}, {can.Public().Raw()});
  ASSERT_EQ(good.release_keys.size(), 3u);  // release, canary, rings
  // The body of f with entry i's role written as `role`.
  auto with_role = [&](const File& f, size_t i, std::string_view role) {
    // The role is changed in the text, because a KeyRole made from the enum can't hold an unknown
    // name.
    std::string body = Body(f);
    size_t at = 0;
    // The searched text is 9 characters long, so at ends on the first letter of entry i's role.
    // For i = 1 the loop finds the first role, then the second. It relies on the single blank
    // Marshal puts after the colon.
    for (size_t n = 0; n <= i; ++n) at = body.find("\"role\": \"", at) + 9;
    return body.replace(at, body.find('"', at) - at, role);
  };
  // Works on a copy, so good stays valid for the other cases.
  auto edit = [&](auto change) {
    File f = good;
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    File file;
    size_t entry;
    std::string role, want;
  };
  const std::string m = "trust.json: malformed: ";
  // "Rings" differs from the real role only in its capital, so these cases also show that role
  // names are matched by case. The later ones add a second fault to show which of the two is
  // reported.
  std::vector<Case> cases = {
      {"alone, first", good, 0, "Rings", m + "release_keys[0] role \"Rings\""},
      {"alone, last", good, 2, "Rings", m + "release_keys[2] role \"Rings\""},
      {"empty", good, 1, "", m + "release_keys[1] role \"\""},
      {"before a bad key", edit([](File& f) { f.release_keys[2].pubkey = "00"; }), 1, "Rings",
       m + "release_keys[1] role \"Rings\""},
      {"version first", edit([](File& f) { f.version = 0; }), 0, "Rings",
       m + "type \"korvel-trust\" spec 1 version 0"},
      {"floors first", edit([](File& f) { f.min_counters.reset(); }), 1, "Rings",
       m + "min_counters is null (write {})"},
      {"times first", edit([](File& f) { f.expires_at = f.issued_at; }), 2, "Rings",
       m + "issued_at/expires_at"},
      {"earlier key first", edit([](File& f) { f.release_keys[0].pubkey = "00"; }), 2, "Rings",
       m + "release_keys[0] pubkey"},
      {"earlier id first", edit([](File& f) { f.release_keys[1].id = " "; }), 2, "Rings",
       m + "release_keys[1] id \" \" missing or duplicate"},
      {"own key first", edit([](File& f) { f.release_keys[1].pubkey = "00"; }), 1, "Rings",
       m + "release_keys[1] pubkey"},
  };
  Bytes pub = root.Public().Raw();
  for (const Case& c : cases) {
    // Signed after the change, so Verify gets past the signature and reaches the form rules.
    std::string body = with_role(c.file, c.entry, c.role);
    Result<File> got = Verify(pub, body, Sig(body), issued);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrTrustMalformed)) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // A known role still reads as itself, and a role that is no text is
  // refused as the JSON's fault.
  std::string body = with_role(good, 1, "rings");
  Result<File> ok = Verify(pub, body, Sig(body), issued);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->release_keys[1].role, ReleaseKeyRole::kRings);
  std::string number = Body(good);
  // The quotes on both sides make this match the role and not the id, which begins "canary: the 8
  // characters replaced include both quotes.
  number.replace(number.find("\"canary\""), 8, "7");
  Result<File> bad = Verify(pub, number, Sig(number), issued);
  ASSERT_FALSE(bad);
  // No entry number here: the parse fails before check can walk the entries.
  EXPECT_EQ(bad.error().text(), m + "unknown release key role: not a JSON string");
}

TEST_F(Trust, Successor) {
  File old = *Make(issued + std::chrono::days(30));
  // An exact copy is no successor, as the version has to rise.
  File same = old;
  Status st = CheckSuccessor(old, same);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "trust.json: not a valid successor: version 4 is not above 4");
  // Version 5 passes the version rule, so the missing floor is what gets refused; it counts as 0
  // against 3.
  File dropped =
      *Build(5, issued, issued + std::chrono::days(30), {rel.Public().Raw()}, {}, {}, signers);
  st = CheckSuccessor(old, dropped);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "trust.json: not a valid successor: min_counters[korvel-edge] falls from 3 to 0");
  // A floor may stay equal, and a kind that the old file lacks may be added.
  File grown = *Build(5, issued, issued + std::chrono::days(30), {rel.Public().Raw()}, {},
                      {{"korvel-edge", 3}, {"korvel-agent", 1}}, signers);
  EXPECT_TRUE(CheckSuccessor(old, grown));
}

TEST(TrustSigner, Normalize) {
  struct Case {
    // want holds the normalized signer or the error text, whichever is expected; the loop below
    // picks the matching side.
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"EKU:1.3.6.1.4.1.311.97.5.7", "eku:1.3.6.1.4.1.311.97.5.7"},
      {"eku:1.3.6.1.4.1.311.97.1.0",
       "authenticode signer \"eku:1.3.6.1.4.1.311.97.1.0\": not an Artifact Signing "
       "certificate-profile EKU "
       "(1.3.6.1.4.1.311.97.<profile>)"},
      {"eku:1.3.6.1.4.1.311.97.5",
       "authenticode signer \"eku:1.3.6.1.4.1.311.97.5\": not an Artifact Signing "
       "certificate-profile EKU "
       "(1.3.6.1.4.1.311.97.<profile>)"},
      {"eku:1.3.6.01.4.1.311.97.5.7",
       "authenticode signer \"eku:1.3.6.01.4.1.311.97.5.7\": not a dotted OID"},
      {" abcdef0123456789abcdef0123456789abcdef01 ", "ABCDEF0123456789ABCDEF0123456789ABCDEF01"},
      {"abc", "authenticode thumbprint \"abc\": want 40 hex characters (SHA-1)"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeSigner(c.in);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.in;
  }
}

TEST(TrustPub, ParsePub) {
  crypto::PrivateKey k = *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  Bytes raw = k.Public().Raw();
  std::string kid = protocol::Kid("ed25519", raw);
  // The key id comes from the raw key whatever the spelling of pub, so it agrees as long as pub
  // decodes to the same 32 bytes.
  auto file = [&](std::string_view role, std::string_view pub) {
    return "{\"v\":1,\"type\":\"korvel-online-pub\",\"role\":\"" + std::string(role) +
           "\",\"pubkey\":\"" + std::string(pub) + "\",\"kid\":\"" + kid + "\"}\n";
  };
  EXPECT_EQ(*ParsePub(file("release", HexEncode(raw)), "release"), raw);
  // 32 bytes take 44 base64 characters with one "=" at the end, or 43 without it.
  EXPECT_EQ(*ParsePub(file("release", StdB64Encode(raw)), "release"), raw);  // padded standard
  EXPECT_EQ(*ParsePub(file("release", B64UrlEncode(raw)), "release"), raw);  // unpadded url
  EXPECT_EQ(*ParsePub(file("release", B64UrlEncode(raw) + "="), "release"), raw);  // url, padded
  // The key is good and matches its id; only the role differs from the one asked for.
  Result<Bytes> wrong = ParsePub(file("canary", HexEncode(raw)), "release");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "public key file is a \"canary\" key, not \"release\": check PUBLIC-IN");
  // The same key as bare hex is one that DecodePub would read, but ParsePub wants the JSON around
  // it, which names the role.
  Result<Bytes> bare = ParsePub(HexEncode(raw), "release");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().text().ends_with("refusing")) << bare.error().text();
}

}  // namespace
}  // namespace korvel::releasetrust
