// `korvel keys sign-trust` and `verify-trust` as child processes: offline
// inside a network namespace with root shares typed at a terminal, and
// verification anywhere.
#include "releasetrust/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "ceremony/keys.h"
#include "cmd/keys/internal.h"
#include "cmd/keys/test_keys_child.h"
#include "protocol/keys.h"
#include "protocol/rollover.h"

namespace korvel::cmd::keys {
namespace {
namespace fs = std::filesystem;
namespace rt = releasetrust;
using namespace child;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The same forty digits in two cases. Tests pass the lower-case form and expect the upper-case one
// in the answer, which shows that thumbprints are normalized.
constexpr std::string_view kThumb = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kThumbUpper = "0123456789ABCDEF0123456789ABCDEF01234567";
// A signer named by EKU instead of thumbprint. It is expected back unchanged, while the refusal
// table has two near misses of this form.
constexpr std::string_view kEku = "eku:1.3.6.1.4.1.311.97.7.3";

// Dropping the fraction gives a time that is at most one second old and never ahead of the clock,
// so expected texts and day limits can be computed to the second.
Time wholeNow() { return std::chrono::floor<seconds>(Now()); }

// Gives every test a private directory, two online keys with their public key files, and an empty
// output directory. Root keys are made in the tests themselves, since which root signs is what
// they vary.
class TrustVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. A directory left by an earlier
    // process with the same id is removed first.
    dir_ = fs::temp_directory_path() /
           ("keys-trust-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // onlinePub writes into "in", so this has to exist before the two calls at the end of SetUp.
    fs::create_directories(dir_ / "in");
    out_ = fresh("out");
    rel_ = makeKey("root", dir_ / "k-release");  // any Ed25519 key serves as an online key
    can_ = makeKey("root", dir_ / "k-canary");
    rel_pub_ = onlinePub("release", rel_.pub);
    can_pub_ = onlinePub("canary", can_.pub);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the directory if needed and returns its path as a string for the command line. It
  // doesn't empty a directory that is already there, so each use needs a new name.
  std::string fresh(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }

  // Writes a key file of the kind --release-pub and --canary-pub read. Role and kid are both in
  // the name, so one key can be written under two roles without one file replacing the other.
  std::string onlinePub(std::string_view role, const Bytes& pub) {
    std::string path = (dir_ / "in" / (std::string(role) + "-" + edKid(pub) + ".json")).string();
    EXPECT_TRUE(WriteFileDurable(
        path, R"({"v": 1, "type": "korvel-online-pub", "role": ")" + std::string(role) +
                  R"(", "pubkey": ")" + HexEncode(pub) + R"(", "kid": ")" + edKid(pub) + "\"}\n"));
    return path;
  }

  // A trust.json and its .sig signed here by root (the command won't make
  // some of these): the path of trust.json.
  std::string signedTrust(const std::string& name, const TestKey& root, int64_t version,
                          Time issued, Time expires, std::map<std::string, int64_t> floors = {},
                          size_t pad_to = 0) {
    // Calls rt::Build directly, without the successor check or the output checks of sign-trust, so
    // a test can choose any version, issue time and floors that Build itself takes. The release
    // key is rel_ and there is no canary key.
    auto f = rt::Build(version, issued, expires, {rel_.pub}, {}, floors, {std::string(kThumb)});
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    std::string body = *rt::Marshal(*f);
    // Grows the body to exactly pad_to bytes by putting spaces before its last byte. This happens
    // before signing, so the signature covers the padding and a size test can't fail on the
    // signature instead.
    if (pad_to > body.size()) body.insert(body.size() - 1, pad_to - body.size(), ' ');
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(WriteFileDurable(path, body));
    EXPECT_TRUE(WriteFileDurable(path + ".sig", *rt::Sign(root.secret, body)));
    return path;
  }

  // The flags shared by most sign-trust runs: two shares to type, the release key and one signer.
  // The caller still has to add --expires-at and either --prev or --first. Extra flags go last.
  std::vector<std::string> signArgs(const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> v{"sign-trust",
                               "--out",
                               out,
                               "--root-shares",
                               "2",
                               "--release-pub",
                               rel_pub_,
                               "--release-kid",
                               edKid(rel_.pub),
                               "--authenticode",
                               std::string(kThumb)};
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }

  fs::path dir_;
  std::string out_;
  TestKey rel_, can_;
  // Paths of the JSON files made by onlinePub. They aren't the pub_file of the keys, which makeKey
  // writes in another encoding.
  std::string rel_pub_, can_pub_;
};

// Walks through the refusals that need no secret. Each run gets no terminal, so a check that moved
// behind the share prompt would change the answer and fail here.
TEST_F(TrustVerbs, SignTrustRefusesBeforeAnyShare) {
  TestKey root = makeKey("root", dir_ / "root");
  TestKey other = makeKey("root", dir_ / "other");
  Time now = wholeNow();
  // The file in force for the successor cases, with version 4 and floor a=3. Asking for a=2 or for
  // version 4 again must both be refused.
  std::string prev = signedTrust("prev.json", root, 4, now - days(1), now + days(30), {{"a", 3}});
  std::string nosig = signedTrust("nosig.json", root, 1, now, now + days(30));
  // parsePrev looks for the .sig beside the file, so a well-formed trust.json without one has to
  // be refused.
  fs::remove(nosig + ".sig");
  std::string foreign = signedTrust("foreign.json", other, 1, now, now + days(30));
  std::string exp = "--expires-at";
  // The first ten characters are the date alone. 400 days is well under the 1098-day limit, so the
  // expiry is never the reason for a refusal in the cases that use it.
  std::string later = FormatRFC3339(now + days(400)).substr(0, 10);
  std::string rel_kid = edKid(rel_.pub), can_kid = edKid(can_.pub);
  std::string wrong_kid = edKid(can_.pub);
  // Holds just the .sig, to show that the second output name is checked too and not only
  // trust.json.
  std::string held = fresh("held");
  ASSERT_TRUE(WriteFileDurable(held + "/trust.json.sig", "x\n"));
  // With root.pub in the output directory, a --prev signed by the other root can be refused before
  // the shares are asked for.
  std::string rooted = fresh("rooted");
  fs::copy_file(root.pub_file, rooted + "/root.pub");
  // An empty object is enough, because the cases that pass it break a flag rule and are refused
  // before the chain is read. Its name plus ".none" serves as a --prev that doesn't exist.
  std::string rollover = (dir_ / "rollover.json").string();
  ASSERT_TRUE(WriteFileDurable(rollover, "{}\n"));
  const std::string eku_malformed =
      ": not an Artifact Signing certificate-profile EKU (1.3.6.1.4.1.311.97.<profile>)";

  // Each case breaks one rule and expects the text of that rule, so the table also pins the order
  // of the checks. For example "agent=x" fails in parseMinCounters, while "agent=-1" is a valid
  // number there and gets the later trust.json error.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"sign-trust", "--out", out_, "--release-pub", rel_pub_, "--first"},
       "--release-pub (+ --release-kid), --expires-at and --authenticode are required"},
      {signArgs(out_, {exp, later}),
       "give --prev <the published trust.json> (its .sig beside it), or --first when none is "
       "published yet: never both, never neither"},
      {signArgs(out_, {exp, later, "--first", "--prev", prev}),
       "give --prev <the published trust.json> (its .sig beside it), or --first when none is "
       "published yet: never both, never neither"},
      {signArgs(out_, {exp, later, "--prev", prev, "--rollovers", rollover}),
       "sign-trust: --rollovers and --root-pub (the anchor root) go together"},
      {signArgs(out_,
                {exp, later, "--first", "--rollovers", rollover, "--root-pub", root.pub_file}),
       "sign-trust: --rollovers is for a --prev signed before a rollover"},
      {signArgs(out_, {exp, later, "--first", "--canary-pub", can_pub_ + "," + can_pub_,
                       "--canary-kid", can_kid}),
       "--canary-pub names 2 file(s) but --canary-kid names 1 kid(s): one kid per file, from the "
       "log"},
      {{"sign-trust", "--out", out_, "--first", exp, later, "--authenticode", std::string(kThumb),
        "--release-pub", rel_pub_, "--release-kid", wrong_kid},
       "--release-pub " + rel_pub_ + " holds key " + rel_kid + ", but the log says " + wrong_kid +
           ": stop and check PUBLIC-IN"},
      {signArgs(out_, {exp, later, "--first", "--canary-pub", rel_pub_, "--canary-kid", rel_kid}),
       "--canary-pub " + rel_pub_ +
           ": public key file is a \"release\" key, not \"canary\": check PUBLIC-IN"},
      {signArgs(out_, {exp, later, "--first", "--canary-pub", onlinePub("canary", rel_.pub),
                       "--canary-kid", rel_kid}),
       "trust.json: malformed: key " + rel_kid + " is listed as both release and canary"},
      {signArgs(out_, {exp, "2099-02-30", "--first"}),
       "--expires-at: want YYYY-MM-DD (00:00 UTC) or RFC 3339"},
      {signArgs(out_, {exp, later, "--first", "--min-counters", "agent=1, Edge=2"}),
       "trust.json: malformed: min_counters Edge=2"},
      {signArgs(out_, {exp, later, "--first", "--min-counters", "agent=-1"}),
       "trust.json: malformed: min_counters agent=-1"},
      {signArgs(out_, {exp, later, "--first", "--min-counters", "agent"}),
       "--min-counters \"agent\": want kind=N"},
      {signArgs(out_, {exp, later, "--first", "--min-counters", "agent=x"}),
       "--min-counters \"agent=x\": want kind=N"},
      {signArgs(out_, {exp, later, "--first", "--authenticode", "eku:1.3.6.1.4.1.311.97.1.5"}),
       "trust.json: malformed: authenticode signer \"eku:1.3.6.1.4.1.311.97.1.5\"" + eku_malformed},
      {signArgs(out_, {exp, later, "--first", "--authenticode", "eku:1.3.6.1.4.1.311.97.7"}),
       "trust.json: malformed: authenticode signer \"eku:1.3.6.1.4.1.311.97.7\"" + eku_malformed},
      {signArgs(out_, {exp, FormatRFC3339(now - days(1)), "--first"}),
       "trust.json: malformed: expires_at " + FormatRFC3339(now - days(1)) +
           " is not after issued_at "},
      {signArgs(out_, {exp, later, "--prev", prev, "--min-counters", "a=2"}),
       "trust.json: not a valid successor: min_counters[a] falls from 3 to 2"},
      {signArgs(out_, {exp, later, "--prev", prev, "--trust-version", "4"}),
       "trust.json: not a valid successor: version 4 is not above 4"},
      {signArgs(out_, {exp, later, "--prev", nosig}), "--prev: " + nosig + ".sig is missing"},
      {signArgs(out_, {exp, later, "--prev", rollover + ".none"}), "--prev: "},
      {signArgs(held, {exp, later, "--first"}), "trust.json.sig already exists in " + held},
      // root.pub in PUBLIC-OUT: --prev is checked under it before the shares.
      {signArgs(rooted, {exp, later, "--prev", foreign}),
       "--prev doesn't verify under this root: trust.json: the signature doesn't verify under "
       "this root"},
  };
  for (const Case& c : cases) {
    // No typed text is passed, so standard input is /dev/null and the child can't get a share from
    // it.
    Child r = runKeys(c.args, true);
    EXPECT_EQ(r.code, 1) << c.want;
    // Two texts carry a time or an OS message: compared by their start.
    if (c.want.ends_with("issued_at ") || c.want == "--prev: ")
      EXPECT_TRUE(answerOf(r).at("error").as_string().starts_with(c.want)) << r.out;
    else
      EXPECT_EQ(r.out, errorAnswer(c.want));
    // A prompt for shares would show up on stderr; its absence proves that the refusal came first.
    EXPECT_EQ(r.err.find("share"), std::string::npos) << c.want << r.err;
  }
  EXPECT_TRUE(fs::is_empty(out_));
  // This directory already holds root.pub, so it is checked for the one file and not for being
  // empty.
  EXPECT_FALSE(fs::exists(rooted + "/trust.json"));

  // Online: refused before any of the verb's own checks.
  Child online = runKeys({"sign-trust"}, false);
  // Being online exits with 2, unlike the exit code 1 of the refusals above, so the two can be
  // told apart.
  EXPECT_EQ(online.code, 2);
}

// The bound is against the command's own clock. A minute past 1098 days
// from a time just before the run is refused however slow the run is; one
// second past is refused too whenever the run ended within the second its
// expiry was computed from (the second itself is releasetrust's case, exactly
// 1098 days is accepted below).
TEST_F(TrustVerbs, SignTrustRefusesPast1098DaysByItsOwnClock) {
  const std::string refused =
      errorAnswer("trust.json: malformed: expires_at more than 1098 days after issued_at");
  // The extra minute leaves room for a slow start: the command would have to take its time a full
  // minute later before this expiry came within the limit.
  Child late = runKeys(signArgs(out_, {"--first", "--expires-at",
                                       FormatRFC3339(wholeNow() + days(1098) + minutes(1))}),
                       true);
  EXPECT_EQ(late.code, 1);
  EXPECT_EQ(late.out, refused);
  // Up to three tries, since one try is inconclusive when the child runs over the end of the
  // second.
  for (int i = 0; i < 3; ++i) {
    auto frac = Now() - wholeNow();
    // Sleeps until 5 ms into the next second, so the child has nearly the whole second to run. At
    // a fraction of 0.3 s this waits 0.705 s.
    std::this_thread::sleep_for(seconds(1) - frac + std::chrono::milliseconds(5));
    Time t0 = wholeNow();
    Child r = runKeys(
        signArgs(out_, {"--first", "--expires-at", FormatRFC3339(t0 + days(1098) + seconds(1))}),
        true);
    // A child that read its clock one second after t0 sees an expiry exactly 1098 days away, which
    // is allowed. Its result therefore says nothing, and the try is repeated.
    if (wholeNow() != t0) continue;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, refused);
    break;
  }
  // Holds for the inconclusive tries as well: past the date check they still find no shares on
  // /dev/null, so they can't sign.
  EXPECT_TRUE(fs::is_empty(out_));
}

// Follows one root through a first file, its verification and its successors. The later steps use
// the trust.json made here as their --prev, so the order matters.
TEST_F(TrustVerbs, FirstFileSignedVerifiedAndSucceeded) {
  TestKey root = makeKey("root", dir_ / "root");
  TestKey other = makeKey("root", dir_ / "other");
  // The matching root.pub sends this run through the comparison with the rebuilt root; the foreign
  // directory below covers the mismatch.
  fs::copy_file(root.pub_file, out_ + "/root.pub");
  Time t0 = wholeNow();
  // Exactly 1098 days after a time no later than the command's: accepted.
  std::string expiry = FormatRFC3339(t0 + days(1098));
  // One thumbprint written twice, first with spaces, colons and mixed case and then plainly, plus
  // an EKU. The answer must list two signers, so separators are dropped and the repeat is merged.
  std::string thumbs = "01 23 45 67 89 ab cd ef 01:23:45:67:89:AB:CD:EF:01:23:45:67, " +
                       std::string(kThumbUpper) + ", " + std::string(kEku);
  // The list of counters ends with a comma on purpose: the empty last item must be ignored,
  // leaving agent=3 and edge=1.
  std::vector<std::string> first = {"sign-trust",     "--out",           out_,
                                    "--first",        "--root-shares",   "2",
                                    "--release-pub",  rel_pub_,          "--release-kid",
                                    edKid(rel_.pub),  "--canary-pub",    can_pub_,
                                    "--canary-kid",   edKid(can_.pub),   "--authenticode",
                                    thumbs,           "--expires-at",    expiry,
                                    "--min-counters", "agent=3, edge=1,"};
  // Two of the three shares are enough, and the pair 2 and 3 shows that share 1 isn't needed. The
  // same text is typed again in the later runs of this test.
  std::string typed = root.typed({2, 3});
  Child r = runKeys(first, true, &typed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string path = out_ + "/trust.json";
  auto body = ReadFile(path);
  auto sig = ReadFile(path + ".sig");
  ASSERT_TRUE(body && sig);
  // Verifies in the test process with the public key kept from makeKey, so the result doesn't rest
  // on the command's own self-check.
  auto file = rt::Verify(root.pub, *body, *sig, Now());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->expires_at, expiry);
  EXPECT_EQ(sig->size(), 129u);
  std::string rel = edKid(rel_.pub), can = edKid(can_.pub);
  // The part of the answer that both verbs share, compared as exact text and so fixing key order
  // and layout. The release key is expected under "rings" as well, though no flag names that role.
  std::string summary =
      "{\n  \"ok\": true,\n  \"root_kid\": \"" + root.kid + "\",\n  \"root_pub_hex\": \"" +
      HexEncode(root.pub) + "\",\n  \"version\": 1,\n  \"issued_at\": \"" + file->issued_at +
      "\",\n  \"expires_at\": \"" + expiry + "\",\n  \"keys\": {\n    \"canary\": [\n      \"" +
      can + "\"\n    ],\n    \"release\": [\n      \"" + rel +
      "\"\n    ],\n    \"rings\": [\n      \"" + rel +
      "\"\n    ]\n  },\n  \"min_counters\": {\n    \"agent\": 3,\n    \"edge\": 1\n  },\n  "
      "\"authenticode_signers\": [\n    \"" +
      std::string(kThumbUpper) + "\",\n    \"" + std::string(kEku) + "\"\n  ],\n";
  // The two paths stand between the signers and the hash, following the field order of
  // trustResult.
  EXPECT_EQ(r.out, summary + "  \"file\": \"" + path + "\",\n  \"sig_file\": \"" + path +
                       ".sig\",\n  \"sha256\": \"" + fileSHA(*body) + "\"\n}\n");

  // Checked anywhere: the same summary without the paths.
  Child v = runKeys({"verify-trust", "--root-pub", root.pub_file, path}, false);
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_EQ(v.out, summary + "  \"sha256\": \"" + fileSHA(*body) + "\"\n}\n");
  // The signature is good and the file hasn't expired; only the floor of 2 is above version 1, so
  // the refusal must come from that comparison.
  Child floor = runKeys(
      {"verify-trust", "--root-pub", root.pub_file, "--min-trust-version", "2", path}, false);
  EXPECT_EQ(floor.code, 2);
  EXPECT_EQ(floor.out, errorAnswer("trust.json version 1 is below --min-trust-version 2 (an agent "
                                   "at that floor refuses it)"));
  Child wrong = runKeys({"verify-trust", "--root-pub", other.pub_file, path}, false);
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, errorAnswer("trust.json: the signature doesn't verify under this root"));

  // A successor: no --min-counters carries the floors, the version is +1.
  std::string next = fresh("next");
  // signArgs adds no canary key, so this also shows that a successor may drop one. The new
  // directory has no root.pub, so --prev is verified only after the shares.
  std::vector<std::string> succ =
      signArgs(next, {"--prev", path, "--expires-at", FormatRFC3339(t0 + days(30)).substr(0, 10)});
  Child s = runKeys(succ, true, &typed);
  ASSERT_EQ(s.code, 0) << s.out << s.err;
  auto o = answerOf(s);
  EXPECT_EQ(o.at("version").as_int64(), 2);
  EXPECT_EQ(json::Marshal(o.at("min_counters")), R"({"agent":3,"edge":1})");
  // The expiry was given as a bare date and must come back as midnight UTC of that day.
  EXPECT_EQ(o.at("expires_at").as_string(),
            FormatRFC3339(t0 + days(30)).substr(0, 10) + "T00:00:00Z");

  // root.pub in PUBLIC-OUT isn't the typed root's: refused after the
  // shares, nothing written.
  std::string foreign = fresh("foreign");
  fs::copy_file(other.pub_file, foreign + "/root.pub");
  // With --first there is no --prev to check under root.pub, so the wrong root is noticed only
  // once the shares are combined. The last argument closes the terminal after a short wait, so a
  // child asking for more input fails instead of hanging.
  Child mismatch =
      runKeys(signArgs(foreign, {"--first", "--expires-at", expiry}), true, &typed, true);
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.out, errorAnswer("the shares rebuild root " + root.kid +
                                      ", but root.pub holds root " + other.kid));
  EXPECT_FALSE(fs::exists(foreign + "/trust.json"));
  EXPECT_FALSE(fs::exists(foreign + "/trust.json.sig"));

  // An expired file in force may be succeeded; one by another root may not.
  Time now = wholeNow();
  // Expired ten days ago but signed by the right root. Its version 7 must lead to 8, as an expired
  // file still sets the version of the next one.
  std::string expired =
      signedTrust("expired.json", root, 7, now - days(40), now - days(10), {{"agent", 5}});
  std::string after = fresh("after");
  Child e = runKeys(signArgs(after, {"--prev", expired, "--expires-at", expiry}), true, &typed);
  ASSERT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(answerOf(e).at("version").as_int64(), 8);
  // This one is current but signed by another root. Together with the expired file it shows that
  // the signer decides and not the date.
  std::string by_other = signedTrust("other.json", other, 1, now, now + days(30));
  std::string refused = fresh("refused");
  Child x =
      runKeys(signArgs(refused, {"--prev", by_other, "--expires-at", expiry}), true, &typed, true);
  EXPECT_EQ(x.code, 1);
  EXPECT_EQ(x.out, errorAnswer("--prev doesn't verify under this root: trust.json: the signature "
                               "doesn't verify under this root"));
  EXPECT_TRUE(fs::is_empty(refused));
}

// Root a is rolled over to root b. Signing has to use b, while the file in force may still carry
// a's signature.
TEST_F(TrustVerbs, SuccessorAcrossARootRollover) {
  TestKey a = makeKey("root", dir_ / "a");
  TestKey b = makeKey("root", dir_ / "b");
  auto sa = ceremony::SeedSigner::FromSeed(a.secret);
  auto sb = ceremony::SeedSigner::FromSeed(b.secret);
  ASSERT_TRUE(sa && sb);
  protocol::RootRollover rec;
  rec.type = "korvel-root-rollover";
  rec.spec = 1;
  rec.seq = 1;
  rec.from_delegation_seq = 2;
  rec.issued_at = FormatRFC3339(Now());
  // The record is sealed with the old root's signer first and the new root's second; the chain
  // built from it starts at a and ends at b.
  auto sealed = protocol::SealRootRollover(**sa, **sb, rec);
  ASSERT_TRUE(sealed);
  std::string rollover = (dir_ / "root-rollover-1.json").string();
  ASSERT_TRUE(WriteFileDurable(rollover, *sealed + "\n"));
  Time now = wholeNow();
  // Signed by a with version 3, so the successor that b signs must get version 4.
  std::string prev = signedTrust("prev.json", a, 3, now - days(1), now + days(30));
  std::string expiry = FormatRFC3339(now + days(60));
  std::vector<std::string> across{"--prev",     prev,       "--rollovers",  rollover,
                                  "--root-pub", a.pub_file, "--expires-at", expiry};

  // A's shares: A is not the chain's end.
  std::string with_a = fresh("with-a");
  std::string typed_a = a.typed({1, 2});
  // The shares of a rebuild a genuine root, and prev does verify under it. The run must still
  // fail, because a is no longer the end of the chain.
  Child ra = runKeys(signArgs(with_a, across), true, &typed_a, true);
  EXPECT_EQ(ra.code, 1);
  EXPECT_EQ(ra.out, errorAnswer("the rollover chain ends at root " + b.kid +
                                ", but the signing root is " + a.kid));
  EXPECT_TRUE(fs::is_empty(with_a));

  // B's shares: A's file in force verifies on the chain.
  std::string typed_b = b.typed({3, 1});
  // The signing root b never signed prev, so this passes only because checkPrev tries a's epoch
  // too.
  Child rb = runKeys(signArgs(out_, across), true, &typed_b);
  ASSERT_EQ(rb.code, 0) << rb.out << rb.err;
  auto o = answerOf(rb);
  EXPECT_EQ(o.at("root_kid").as_string(), b.kid);
  EXPECT_EQ(o.at("version").as_int64(), 4);

  // Without the rollover a file signed by B doesn't verify from A.
  std::string path = out_ + "/trust.json";
  // The anchor is still a; the rollover record leads from it to b, whose kid must be the one
  // reported.
  Child through =
      runKeys({"verify-trust", "--root-pub", a.pub_file, "--rollovers", rollover, path}, false);
  EXPECT_EQ(through.code, 0) << through.out;
  EXPECT_EQ(answerOf(through).at("root_kid").as_string(), b.kid);
  // The same file and anchor without the record: the check falls back to a, which didn't sign this
  // file.
  Child alone = runKeys({"verify-trust", "--root-pub", a.pub_file, path}, false);
  EXPECT_EQ(alone.code, 2);

  // A file in force signed by neither root: every root's failure listed.
  TestKey c = makeKey("root", dir_ / "c");
  // Signed by a root outside the chain, so neither epoch can accept it.
  std::string by_c = signedTrust("c.json", c, 1, now, now + days(30));
  std::string none = fresh("none");
  Child rc = runKeys(signArgs(none, {"--prev", by_c, "--rollovers", rollover, "--root-pub",
                                     a.pub_file, "--expires-at", expiry}),
                     true, &typed_b, true);
  EXPECT_EQ(rc.code, 1);
  // Expected once for each root, a first and then b, joined by a line break. This is the text that
  // checkPrev collects.
  std::string bad =
      ": --prev doesn't verify under this root: trust.json: the signature doesn't "
      "verify under this root";
  EXPECT_EQ(rc.out, errorAnswer("--prev doesn't verify under any root on the rollover chain: " +
                                a.kid + bad + "\n" + b.kid + bad));
}

// Each file here is signed by the right root, so the outcome depends on its times, its size, the
// flags or the choice of .sig.
TEST_F(TrustVerbs, VerifyTrustTimesSizeAndUsage) {
  TestKey root = makeKey("root", dir_ / "root");
  Time now = wholeNow();
  std::string usage =
      "usage: korvel keys verify-trust --root-pub <root.pub> [--rollovers a,b] "
      "[--min-trust-version N] [--sig <trust.json.sig>] <trust.json>";
  // Two issue times on either side of the tolerated clock difference: 23 hours ahead must pass and
  // 25 hours ahead must be refused as in the future.
  std::string ahead23 = signedTrust("ahead23.json", root, 1, now + hours(23), now + days(10));
  std::string ahead25 = signedTrust("ahead25.json", root, 1, now + hours(25), now + days(10));
  std::string expired = signedTrust("expired.json", root, 1, now - days(10), now - days(1));
  // One byte over the limit of 1048576, with the next file exactly on it. Both are padded before
  // signing, so size is the only difference in outcome.
  std::string big = signedTrust("big.json", root, 1, now, now + days(10), {}, 1048577);
  std::string fits = signedTrust("fits.json", root, 1, now, now + days(10), {}, 1048576);
  // Makes sure the padding gave the exact size, as otherwise the limit cases would prove nothing.
  ASSERT_EQ(fs::file_size(big), 1048577u);
  fs::copy_file(ahead23 + ".sig", dir_ / "elsewhere.sig");
  // The default .sig stays beside ahead23, so the case with the .sig of ahead25 is the one proving
  // that --sig replaces it: the run must fail although a good signature is in the default place.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;  // the error, or "" for a summary
  } cases[] = {
      {{ahead23}, 1, usage},
      {{"--root-pub", root.pub_file}, 1, usage},
      {{"--root-pub", root.pub_file, ahead23, ahead25}, 1, usage},
      {{"--root-pub", root.pub_file, ahead23}, 0, ""},
      {{"--root-pub", root.pub_file, ahead25},
       2,
       "trust.json: malformed: issued_at " + FormatRFC3339(now + hours(25)) + " is in the future"},
      {{"--root-pub", root.pub_file, expired},
       2,
       "trust.json: expired: at " + FormatRFC3339(now - days(1))},
      {{"--root-pub", root.pub_file, big},
       2,
       "trust.json: malformed: 1048577 bytes (agents fetch at most 1048576)"},
      {{"--root-pub", root.pub_file, fits}, 0, ""},
      {{"--root-pub", root.pub_file, "--sig", (dir_ / "elsewhere.sig").string(), ahead23}, 0, ""},
      {{"--root-pub", root.pub_file, "--sig", ahead25 + ".sig", ahead23},
       2,
       "trust.json: the signature doesn't verify under this root"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"verify-trust"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Run without a new network namespace and without a terminal, because verify-trust has to work
    // on any machine.
    Child r = runKeys(args, false);
    // Wrong usage exits with 1 and a file that is refused exits with 2, so scripts can tell the
    // two apart.
    EXPECT_EQ(r.code, c.code) << c.want << r.out;
    if (c.want.empty())
      EXPECT_EQ(answerOf(r).at("root_kid").as_string(), root.kid);
    else
      EXPECT_EQ(r.out, errorAnswer(c.want));
  }
}

}  // namespace
}  // namespace korvel::cmd::keys
