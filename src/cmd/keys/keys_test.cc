/*
 * Tests the keys command by its exit code, its exact JSON on standard output, its prompts on
 * standard error and the files it leaves. Most tests start it as a child through runKeys, whose
 * second argument picks a run with no live network interface (true) or the machine's own network
 * (false), and whose optional text is typed at a terminal. The last test calls RunKeys in-process,
 * because it has to replace the operating system checks and look at the wiped buffers. Signed and
 * sealed results are read back and verified or opened with the matching keys, so a correct-looking
 * answer alone doesn't pass.
 */
#include "ceremony/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "ceremony/setid.h"
#include "ceremony/shamir.h"
#include "ceremony/sheet.h"
#include "cmd/keys/internal.h"
#include "cmd/keys/keys.h"
#include "cmd/keys/test_keys_child.h"
#include "protocol/keys.h"
#include "registry/delegation.h"
#include "signer/ceremony/files.h"
#include "signer/custody/escrow_object.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/reseal.h"
#include "signer/wrap/wrap.h"

namespace korvel::cmd::keys {
namespace {
namespace fs = std::filesystem;
using namespace child;

// Gives each test a private folder dir_ with an empty out folder inside it, whose path, out_,
// stands for PUBLIC-OUT. Keys, requests and sheets go beside out, so a test can tell what the
// command itself wrote there.
class KeysCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // tests within one process apart.
    dir_ = fs::temp_directory_path() /
           ("keys-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left. An old root.pub, for
    // example, would turn a run that should succeed into an "already exists" refusal.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    out_ = (dir_ / "out").string();
  }
  // GoogleTest calls this after a failed ASSERT too, so the key material under dir_ doesn't
  // outlive the test.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string out_;
};

// Pins the order of the first checks: empty command line, then the offline check, then the verb's
// name, then the verb's own arguments. Only the verify verbs step over the offline check.
TEST_F(KeysCommand, FrameUsageOfflineCheckAndUnknownVerbs) {
  Child none = runKeys({}, true);
  // With no verb there is no JSON object at all: standard output stays empty and the usage goes to
  // standard error.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("usage: korvel keys new|sign-delegation|"));

  // This machine has a live interface outside the namespace.
  Child online = runKeys({"new", "--print-shares", "--kind", "root"}, false);
  // Exit 2 marks the offline refusal, against 1 for a usage mistake. Only the end of the message
  // is compared, because the part before it depends on the machine running the test.
  EXPECT_EQ(online.code, 2);
  EXPECT_TRUE(online.out.find("; unplug or disable it (--i-know-im-online is for tests only)\",\n  "
                              "\"ok\": false\n}\n") != std::string::npos)
      << online.out;
  Child unknown_online = runKeys({"frobnicate"}, false);
  // The same unknown verb gives 2 online and 1 offline, so the network is looked at before the
  // verb is.
  EXPECT_EQ(unknown_online.code, 2);
  Child unknown = runKeys({"frobnicate"}, true);
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, errorAnswer("unknown verb \"frobnicate\" (new, sign-delegation, "
                                     "verify-delegation, sign-rollover, verify-rollover, "
                                     "sign-trust, verify-trust, test-root, test-recovery, reseal, "
                                     "unescrow)"));
  // The verify verbs skip the check: online, the usage refusal is theirs.
  Child verify = runKeys({"verify-rollover"}, false);
  EXPECT_EQ(verify.code, 1);
  EXPECT_EQ(verify.out, errorAnswer("usage: korvel keys verify-rollover --root-pub <root.pub> "
                                    "<root-rollover-N.json> [more]"));
  Child trust = runKeys({"verify-trust", "x"}, false);
  EXPECT_EQ(trust.code, 1);
  EXPECT_TRUE(trust.out.starts_with("{\n  \"error\": \"usage: korvel keys verify-trust --root-pub"))
      << trust.out;
  Child sign_trust = runKeys({"sign-trust"}, false);
  // Arguments are missing here as well, yet the code is 2 and not 1: a signing verb meets the
  // offline check before its usage check, the reverse of verify-trust above.
  EXPECT_EQ(sign_trust.code, 2);
  Child bad_flag = runKeys({"new", "--no-such-flag"}, true);
  EXPECT_EQ(bad_flag.code, 1);
  // A flag the parser doesn't know is handled like the empty command line, with nothing on
  // standard output, unlike the refusals that print an error object.
  EXPECT_EQ(bad_flag.out, "");
}

// Each run must stop at one particular check and leave nothing behind. Many inputs would fail a
// later check too, so the expected text also fixes the order of the checks.
TEST_F(KeysCommand, NewRefusesBeforeAnySecret) {
  fs::create_directories(dir_ / "sheets");
  std::string sheets = (dir_ / "sheets").string();
  // Planted so that --kind root runs into an existing public file. The cases about printers and
  // folders use --kind recovery to get past that check, since no recovery.pub is there.
  ASSERT_TRUE(WriteFileDurable(out_ + "/root.pub", "x\n"));
  // The first four cases are refused for their flags although root.pub already exists, so flag
  // mistakes are reported before the output folder is examined. The last case names a printer that
  // passes and is stopped only by standard input not being a terminal.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--kind", "root"},
       "--print-shares is required: the printed sheets are the only copy of the key"},
      {{"--print-shares", "--kind", "root", "--sheets-dir", sheets, "--printer", "/dev/usb/lp0"},
       "--sheets-dir and --printer: pick one"},
      {{"--print-shares", "--kind", "both"}, "--kind root or --kind recovery"},
      {{"--print-shares", "--kind", "root", "--shares", "5", "--threshold", "3"},
       "decision 77 is 2-of-3: --shares 3 --threshold 2"},
      {{"--print-shares", "--kind", "root"}, "root.pub already exists in " + out_},
      {{"--print-shares", "--kind", "recovery", "--printer", (dir_ / "prn").string()},
       "--printer " + (dir_ / "prn").string() +
           " is not a printer device (a character device such as /dev/usb/lp0): a share must "
           "never be written to a disk"},
      {{"--print-shares", "--kind", "recovery", "--sheets-dir", out_ + "/inner"},
       "--sheets-dir " + out_ + "/inner is not an existing directory"},
      {{"--print-shares", "--kind", "recovery", "--sheets-dir", out_},
       "--sheets-dir " + out_ + " is PUBLIC-OUT (" + out_ +
           ") or inside it: a share never goes on PUBLIC-OUT"},
      {{"--print-shares", "--kind", "recovery", "--printer", "-"},
       "shares are typed at the keyboard: stdin must be a terminal (never a pipe or a file)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"new", "--out", out_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child r = runKeys(args, true);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_EQ(r.out, errorAnswer(c.want));
    EXPECT_FALSE(fs::exists(out_ + "/recovery.pub"));
    // The path given to --printer didn't exist beforehand, so this shows that checking a printer
    // never creates the file.
    EXPECT_FALSE(fs::exists(dir_ / "prn"));
  }
  // This folder is also on the same volume as --out. Getting the Public-In message shows that
  // check comes before the volume check.
  fs::create_directories(dir_ / "Public-In" / "s");
  Child under = runKeys({"new", "--out", out_, "--print-shares", "--kind", "recovery",
                         "--sheets-dir", (dir_ / "Public-In" / "s").string()},
                        true);
  EXPECT_EQ(under.out, errorAnswer("--sheets-dir " + (dir_ / "Public-In" / "s").string() +
                                   " is under a Public-In folder: a share never goes on the "
                                   "public stick"));
  // The link points to a real folder that would itself be refused for its volume. The link is
  // named instead, so links are refused before the volumes are compared.
  fs::create_directory_symlink(sheets, dir_ / "link");
  Child link = runKeys({"new", "--out", out_, "--print-shares", "--kind", "recovery",
                        "--sheets-dir", (dir_ / "link").string()},
                       true);
  EXPECT_EQ(link.out, errorAnswer("--sheets-dir " + (dir_ / "link").string() + ": " +
                                  (dir_ / "link").string() +
                                  " is a link or junction: give the real directory"));
  // Same device as --out: refused (this test's folders share one volume).
  Child same = runKeys(
      {"new", "--out", out_, "--print-shares", "--kind", "recovery", "--sheets-dir", sheets}, true);
  EXPECT_EQ(same.out,
            errorAnswer("--sheets-dir " + sheets + " is on the same volume as --out (" + out_ +
                        "): the sheets go on the laptop's own disk, never the stick"));
  // Covers all the runs above that named this folder, directly or through the link: none of them
  // got as far as writing a sheet.
  EXPECT_TRUE(fs::is_empty(sheets));
}

// Full circle for a root key: make it, print it, read the sheets back, type two of the three
// shares and compare the rebuilt key with root.pub.
TEST_F(KeysCommand, NewPrintsTestSheetsThenSharesRebuildTheRoot) {
  std::string prn = (dir_ / "prn").string();
  // With --i-know-im-online an ordinary file is accepted as the printer, which the test above
  // shows refused without the flag. The answer then carries "test": true, and the sheets are
  // marked.
  Child r = runKeys({"new", "--i-know-im-online", "--print-shares", "--kind", "root", "--printer",
                     prn, "--out", out_, "--date", "2026-05-06"},
                    true);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto answer = json::Parse(r.out);
  ASSERT_TRUE(answer);
  auto& o = answer->as_object();
  EXPECT_EQ(o.at("test").as_bool(), true);
  EXPECT_EQ(o.at("pub_file").as_string(), out_ + "/root.pub");
  auto pub = ceremony::ReadPub(out_ + "/root.pub");
  ASSERT_TRUE(pub);
  // The set id depends only on the key kind and the public key, so it can be worked out again from
  // root.pub and must equal the one in the answer.
  EXPECT_EQ(o.at("set").as_string(), ceremony::SetID(ceremony::KeyKind::kRoot, *pub));
  EXPECT_EQ(o.at("sheets").as_array().size(), 3u);
  // Masking with perms::all leaves the nine permission bits and drops set-user-id and the like.
  // The expected value is 0644: the public key may be read by everyone.
  EXPECT_EQ((fs::status(out_ + "/root.pub").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  auto printed = ReadFile(prn);
  ASSERT_TRUE(printed);
  // On a printer each of the three sheets is followed by a form feed, the last one included.
  EXPECT_EQ(std::count(printed->begin(), printed->end(), '\f'), 3);
  // 18 asterisks over 3 sheets is 6 on each. An asterisk anywhere else on a sheet would break this
  // count.
  EXPECT_EQ(std::count(printed->begin(), printed->end(), '*'), 18);  // the TEST ONLY line, thrice
  Sheets sh = parseSheets(*printed);
  ASSERT_EQ(sh.lines.size(), 3u);

  // Shares 3 and 1 typed at a terminal, with one mistyped line first.
  std::string typed = sh.set + "\n3\n" + sh.lines[2][0] + "\n" + sh.lines[2][2] + "\n" +
                      sh.lines[2][1] + "\n" + sh.lines[2][2] + "\n" + sh.lines[2][3] + "\n" +
                      sh.set + "\n1\n";
  // Each share is entered as set id, share number, then its lines. Share 3 was typed before share
  // 1, so the order in which shares are given must not matter.
  for (const std::string& l : sh.lines[0]) typed += l + "\n";
  Child test =
      runKeys({"test-root", "--root-pub", out_ + "/root.pub", "--root-shares", "2"}, true, &typed);
  EXPECT_EQ(test.code, 0) << test.out << test.err;
  EXPECT_EQ(test.out, "{\n  \"ok\": true,\n  \"root_kid\": \"" +
                          ceremony::KeyID(ceremony::KeyKind::kRoot, *pub) +
                          "\",\n  \"test\": \"matches-root-pub\"\n}\n");
  // The mistyped entry was share 3's own third line, typed where the second was asked for. It is a
  // valid line in the wrong place and is still refused, so the checksum covers the line's
  // position. Only that line is asked for again; the text typed so far stays good.
  EXPECT_NE(test.err.find("  line 2: line checksum doesn't match: re-type the line"),
            std::string::npos);
  // Typed lines are never echoed.
  EXPECT_EQ(test.err.find(sh.lines[0][1]), std::string::npos);

  // A second root into the same folder is refused before printing.
  Child again = runKeys({"new", "--i-know-im-online", "--print-shares", "--kind", "root",
                         "--printer", prn, "--out", out_},
                        true);
  EXPECT_EQ(again.out, errorAnswer("root.pub already exists in " + out_));
  EXPECT_EQ(ReadFile(prn)->size(), printed->size());

  // A console that ends mid-entry ends the command at once.
  std::string cut = sh.set + "\n";
  // The set id is typed and then the terminal hangs up, which the last argument asks for. The next
  // read must fail the run with exit 1, not prompt again for ever.
  Child closed = runKeys({"test-root", "--root-pub", out_ + "/root.pub", "--root-shares", "2"},
                         true, &cut, true);
  EXPECT_EQ(closed.code, 1);
  EXPECT_TRUE(closed.out.find("read the console") != std::string::npos) << closed.out;
}

// Follows a delegation from the refusals that need no shares, through signing, to verification
// against the right root, a wrong root and an expired date.
TEST_F(KeysCommand, DelegationsSignedFromSharesAndVerified) {
  TestKey root = makeKey("root", dir_ / "root");
  TestKey other = makeKey("root", dir_ / "other");
  TestKey alloc = makeKey("root", dir_ / "alloc");  // any Ed25519 key
  std::string alloc_kid = protocol::Kid("ed25519", alloc.pub);
  std::string alloc_b64 = B64UrlEncode(alloc.pub);
  // The signer's export record, and the same key bare (standard base64, padded).
  std::string alloc_file = (dir_ / "allocator.json").string();
  ASSERT_TRUE(WriteFileDurable(alloc_file, R"({"v": 1, "type": "korvel-allocator-pub", )"
                                           R"("class": "allocator", "ref": "r1", "kid": ")" +
                                               alloc_kid + R"(", "pub": ")" + alloc_b64 + "\"}\n"));
  std::string bare_file = (dir_ / "allocator.pub").string();
  ASSERT_TRUE(WriteFileDurable(bare_file, "  " + StdB64Encode(alloc.pub) + "\n"));
  std::string wrong_kid = alloc_kid;
  // Changes only the last character, A to B or anything else to A. The result always differs from
  // the real kid but keeps its length and alphabet, so it is refused for not matching and not for
  // its form.
  wrong_kid.back() = wrong_kid.back() == 'A' ? 'B' : 'A';
  // The first ten characters are the date, YYYY-MM-DD. A bare date means its midnight, which has
  // already passed at any time of that day, so today must be refused. It also holds if the date
  // changes while the test runs.
  std::string today = FormatRFC3339(Now()).substr(0, 10);

  // Refused before any share is asked for (stdin is no terminal here).
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--allocator-pub", alloc_file, "--kid", alloc_kid},
       "--allocator-pub, --kid and "
       "--not-after are required"},
      {{"--allocator-pub", alloc_file, "--kid", wrong_kid, "--not-after", "2099-01-01"},
       "--kid " + wrong_kid + " doesn't match the allocator key's kid " + alloc_kid +
           ": stop and check PUBLIC-IN"},
      {{"--allocator-pub", bare_file, "--kid", alloc_kid, "--not-after", today},
       "--not-after " + today + "T00:00:00Z is not in the future"},
      {{"--allocator-pub", bare_file, "--kid", alloc_kid, "--not-after", "2099-13-01"},
       "--not-after: want YYYY-MM-DD or RFC 3339"},
      {{"--allocator-pub", bare_file, "--kid", alloc_kid, "--not-after", "2099-01-01", "--seq",
        "0"},
       "--seq >= 1 and --from-gseq >= 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"sign-delegation", "--out", out_, "--root-shares", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child r = runKeys(args, true);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_EQ(r.out, errorAnswer(c.want));
  }
  // Here --kid is right for the key and the kid inside the record is wrong, so the refusal can
  // only come from checking the record against itself.
  ASSERT_TRUE(WriteFileDurable(dir_ / "badkid.json",
                               R"({"v": 1, "type": "korvel-allocator-pub", "class": "allocator", )"
                               R"("ref": "r1", "kid": ")" +
                                   wrong_kid + R"(", "pub": ")" + alloc_b64 + "\"}\n"));
  Child badkid =
      runKeys({"sign-delegation", "--out", out_, "--allocator-pub", (dir_ / "badkid.json").string(),
               "--kid", alloc_kid, "--not-after", "2099-01-01"},
              true);
  EXPECT_EQ(badkid.out,
            errorAnswer("--allocator-pub: the allocator file's kid doesn't match its key"));

  // PUBLIC-OUT holds another root's root.pub: the shares are typed, then refused.
  fs::copy_file(other.pub_file, out_ + "/root.pub");
  // The text for entering shares 1 and 3. It is used twice: for the run refused over the foreign
  // root.pub and for the one that signs.
  std::string two = root.typed({1, 3});
  Child foreign = runKeys({"sign-delegation", "--out", out_, "--allocator-pub", alloc_file, "--kid",
                           alloc_kid, "--not-after", "2099-01-01", "--root-shares", "2"},
                          true, &two, true);
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.out, errorAnswer("the shares rebuild root " + root.kid + ", but root.pub " +
                                     "holds root " + other.kid));
  // The rebuilt root is compared with the root.pub in PUBLIC-OUT before anything is written, so a
  // mismatch leaves no delegation file.
  EXPECT_FALSE(fs::exists(out_ + "/allocator-delegation.json"));

  // With the right root.pub: signed, date-only not_after at midnight UTC.
  fs::remove(out_ + "/root.pub");
  fs::copy_file(root.pub_file, out_ + "/root.pub");
  Child signed_ =
      runKeys({"sign-delegation", "--out", out_, "--allocator-pub", alloc_file, "--kid", alloc_kid,
               "--not-after", "2099-01-01", "--root-shares", "2", "--from-gseq", "7"},
              true, &two);
  ASSERT_EQ(signed_.code, 0) << signed_.out << signed_.err;
  std::string path = out_ + "/allocator-delegation.json";
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->ends_with("}\n"));
  // The fields that the signing and the verifying answers share, word for word. No --seq was
  // given, so "seq": 1 is the default, while from_gseq 7 comes from the command line.
  std::string want_tail = "\",\n  \"allocator_kid\": \"" + alloc_kid +
                          "\",\n  \"allocator_pub\": \"" + alloc_b64 +
                          "\",\n  \"seq\": 1,\n  \"from_gseq\": 7,\n  \"not_after\": "
                          "\"2099-01-01T00:00:00Z\",\n";
  // The sha256 is taken over the file exactly as it is on disk, final newline included, so it can
  // be compared with the output of any ordinary digest tool.
  EXPECT_EQ(signed_.out, "{\n  \"ok\": true,\n  \"root_kid\": \"" + root.kid + want_tail +
                             "  \"file\": \"" + path + "\",\n  \"sha256\": \"" + fileSHA(*file) +
                             "\"\n}\n");

  // Verified anywhere (online), with the same record and digest, no file.
  Child verified = runKeys({"verify-delegation", "--root-pub", root.pub_file, path}, false);
  EXPECT_EQ(verified.code, 0) << verified.out;
  EXPECT_EQ(verified.out, "{\n  \"ok\": true,\n  \"root_kid\": \"" + root.kid + want_tail +
                              "  \"sha256\": \"" + fileSHA(*file) + "\"\n}\n");
  Child wrong_root = runKeys({"verify-delegation", "--root-pub", other.pub_file, path}, false);
  // A delegation that fails verification gives 2; a wrong command line, such as the two files
  // below, gives 1. Scripts can tell a bad file from a bad call.
  EXPECT_EQ(wrong_root.code, 2) << wrong_root.out;
  Child two_files = runKeys({"verify-delegation", "--root-pub", root.pub_file, path, path}, false);
  EXPECT_EQ(two_files.code, 1);
  EXPECT_EQ(two_files.out, errorAnswer("usage: korvel keys verify-delegation --root-pub "
                                       "<root.pub> <allocator-delegation.json>"));

  // A second delegation into the same folder is refused before the shares.
  Child again = runKeys({"sign-delegation", "--out", out_, "--allocator-pub", alloc_file, "--kid",
                         alloc_kid, "--not-after", "2099-01-01"},
                        true);
  EXPECT_EQ(again.out, errorAnswer("allocator-delegation.json already exists in " + out_));

  // An expired delegation (the command won't sign one: sealed here) exits 2.
  auto signer = ceremony::SeedSigner::FromSeed(root.secret);
  ASSERT_TRUE(signer);
  auto old = registry::SealDelegation(**signer, 1, alloc_kid, alloc_b64, 0, "2020-01-01T00:00:00Z");
  ASSERT_TRUE(old);
  ASSERT_TRUE(WriteFileDurable((dir_ / "old.json").string(), *old + "\n"));
  Child expired = runKeys(
      {"verify-delegation", "--root-pub", root.pub_file, (dir_ / "old.json").string()}, false);
  EXPECT_EQ(expired.code, 2);
  EXPECT_EQ(expired.out, errorAnswer("the delegation expired at 2020-01-01T00:00:00Z"));
}

// A rollover needs the shares of both roots, the current one first and the new one second. The
// test covers mixed-up shares, the signed file, and a delegation that can be trusted only through
// it.
TEST_F(KeysCommand, RolloversSignedByBothRootsAndFollowed) {
  TestKey a = makeKey("root", dir_ / "a");
  TestKey b = makeKey("root", dir_ / "b");
  // Complete except for --from-delegation-seq, so used alone it is the first refusal case; with()
  // adds the rest to a copy and leaves base unchanged.
  std::vector<std::string> base{
      "sign-rollover", "--out",         out_, "--root-pub",        a.pub_file, "--new-root-pub",
      b.pub_file,      "--root-shares", "2",  "--new-root-shares", "2"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // Refused before any share is typed.
  Child no_from = runKeys(base, true);
  EXPECT_EQ(no_from.code, 1);
  EXPECT_EQ(no_from.out, errorAnswer("--seq >= 1 (1 for the first rollover) and "
                                     "--from-delegation-seq >= 1"));
  // No share counts are given either, yet the answer is about the equal keys: that comparison
  // comes first.
  Child same = runKeys({"sign-rollover", "--out", out_, "--root-pub", a.pub_file, "--new-root-pub",
                        a.pub_file, "--from-delegation-seq", "2"},
                       true);
  EXPECT_EQ(same.out, errorAnswer("--root-pub and --new-root-pub are the same key"));
  Child one_share = runKeys({"sign-rollover", "--out", out_, "--root-pub", a.pub_file,
                             "--new-root-pub", b.pub_file, "--from-delegation-seq", "2"},
                            true);
  EXPECT_EQ(one_share.out, errorAnswer("--new-root-shares 2 (the threshold) is required"));

  // The current root's shares typed where the new root's are asked for.
  std::string twice_a = a.typed({1, 2}) + a.typed({2, 3});
  Child swapped = runKeys(with({"--from-delegation-seq", "2"}), true, &twice_a, true);
  EXPECT_EQ(swapped.code, 1);
  EXPECT_EQ(swapped.out, errorAnswer("the new shares rebuild root " + a.kid + ", not " + b.kid));
  EXPECT_FALSE(fs::exists(out_ + "/root-rollover-1.json"));

  std::string typed = a.typed({2, 3}) + b.typed({1, 2});
  Child r = runKeys(with({"--from-delegation-seq", "2"}), true, &typed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string path = out_ + "/root-rollover-1.json";
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  // seq wasn't given and defaults to 1; the same number goes into the file name,
  // root-rollover-1.json.
  EXPECT_EQ(r.out, "{\n  \"ok\": true,\n  \"seq\": 1,\n  \"root_kid\": \"" + a.kid +
                       "\",\n  \"new_root_kid\": \"" + b.kid +
                       "\",\n  \"from_delegation_seq\": 2,\n  \"file\": \"" + path +
                       "\",\n  \"sha256\": \"" + fileSHA(*file) + "\"\n}\n");
  // No text is typed in this run, so the existing file must be noticed before any share is asked
  // for.
  Child again = runKeys(with({"--from-delegation-seq", "2"}), true);
  EXPECT_EQ(again.out, errorAnswer("root-rollover-1.json already exists in " + out_));

  // Followed from either end.
  std::string chain = "{\n  \"ok\": true,\n  \"anchor_kid\": \"%s\",\n  \"roots\": [\n    \"" +
                      a.kid + "\",\n    \"" + b.kid + "\"\n  ],\n  \"current_kid\": \"" + b.kid +
                      "\"\n}\n";
  // Only anchor_kid follows the file given as --root-pub. Anchored at b, the answer still lists a
  // and then b, with b as the current root.
  for (const TestKey* anchor : {&a, &b}) {
    Child v = runKeys({"verify-rollover", "--root-pub", anchor->pub_file, path}, false);
    EXPECT_EQ(v.code, 0) << v.out;
    std::string want = chain;
    want.replace(want.find("%s"), 2, anchor->kid);
    EXPECT_EQ(v.out, want);
  }

  // A delegation of seq 2 by the new root verifies from the old root only
  // through the rollover, and names the root in force.
  std::string alloc_b64 = B64UrlEncode(a.pub);
  std::string alloc_kid = protocol::Kid("ed25519", a.pub);
  auto signer = ceremony::SeedSigner::FromSeed(b.secret);
  ASSERT_TRUE(signer);
  // Sequence 2 is the first one the rollover hands to the new root, since it was signed with
  // --from-delegation-seq 2. The allocator key is simply a's public key, as any Ed25519 key will
  // do.
  auto d = registry::SealDelegation(**signer, 2, alloc_kid, alloc_b64, 0, "2099-01-01T00:00:00Z");
  ASSERT_TRUE(d);
  std::string dpath = (dir_ / "d.json").string();
  ASSERT_TRUE(WriteFileDurable(dpath, *d + "\n"));
  Child alone = runKeys({"verify-delegation", "--root-pub", a.pub_file, dpath}, false);
  EXPECT_EQ(alone.code, 2) << alone.out;
  Child through =
      runKeys({"verify-delegation", "--root-pub", a.pub_file, "--rollovers", path, dpath}, false);
  EXPECT_EQ(through.code, 0) << through.out;
  EXPECT_EQ(answerOf(through).at("root_kid").as_string(), b.kid);

  // A rollover that isn't one: exit 2, not the usage code.
  Child broken = runKeys({"verify-rollover", "--root-pub", a.pub_file, dpath}, false);
  EXPECT_EQ(broken.code, 2) << broken.out;
}

// An escrow object as the signer writes one: a seed wrapped to the
// recovery key under the ref's label.
TEST_F(KeysCommand, TestRecoveryWithASealedValueAndAnEscrowObject) {
  // Two recovery keys: rec supplies the shares in every run, and other supplies only a public file
  // that those shares can't match.
  TestKey rec = makeKey("recovery", dir_ / "rec");
  TestKey other = makeKey("recovery", dir_ / "other");
  Child none = runKeys({"test-recovery", "--recovery-shares", "2"}, true);
  EXPECT_EQ(none.out, errorAnswer("--recovery-pub is required"));

  std::string two = rec.typed({3, 1});
  // Without --object the command needs no input file beyond the public key; the answer says
  // sealed-to-recovery-pub. With --object it says escrow-object and adds the ref.
  Child sealed = runKeys(
      {"test-recovery", "--recovery-pub", rec.pub_file, "--recovery-shares", "2"}, true, &two);
  EXPECT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  EXPECT_EQ(sealed.out, "{\n  \"ok\": true,\n  \"recovery_kid\": \"" + rec.kid +
                            "\",\n  \"test\": \"sealed-to-recovery-pub\"\n}\n");

  Bytes seed;
  // The form is sk_, the class, and 24 hex digits. The unescrow test below shows a ref of another
  // form being refused.
  std::string ref = "sk_controller_0123456789abcdef01234567";
  std::string obj = (dir_ / (ref + ".escrow.json")).string();
  ASSERT_TRUE(WriteFileDurable(obj, escrowObject(rec, ref, &seed)));
  Child escrow = runKeys(
      {"test-recovery", "--recovery-pub", rec.pub_file, "--recovery-shares", "2", "--object", obj},
      true, &two);
  EXPECT_EQ(escrow.code, 0) << escrow.out << escrow.err;
  EXPECT_EQ(escrow.out, "{\n  \"ok\": true,\n  \"recovery_kid\": \"" + rec.kid +
                            "\",\n  \"test\": \"escrow-object\",\n  \"ref\": \"" + ref + "\"\n}\n");

  // Another recovery key's public file: refused once the shares are typed.
  Child wrong =
      runKeys({"test-recovery", "--recovery-pub", other.pub_file, "--recovery-shares", "2"}, true,
              &two, true);
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out,
            errorAnswer("the shares rebuild recovery key " + rec.kid + ", not " + other.kid));
}

// The test plays the signer at both ends: it wraps a KEK to the recovery key in a request, then
// opens the returned bundle with the transport secret. In between, the command must confirm the
// code, rebuild the recovery key and seal the KEK again for the transport key.
TEST_F(KeysCommand, ResealConfirmsTheTransportCodeThenSealsTheKEK) {
  TestKey rec = makeKey("recovery", dir_ / "rec");
  TestKey transport = makeKey("recovery", dir_ / "transport");  // any X25519 key
  // Random, so the comparison at the end can succeed only if these very bytes went through the
  // request and the bundle.
  Bytes kek(32);
  ASSERT_TRUE(ceremony::SystemRandom(kek));
  signer::ResealRequest req;
  req.type = signer::kResealRequestType;
  req.pcr_map = "image-1";
  req.recovery_pub = rec.pub;
  req.recovery_wrap = *signer::WrapTo(rec.pub, signer::kLabelKEKRecovery, kek);
  req.transport_pub = transport.pub;
  std::string request = (dir_ / "reseal-request.json").string();
  ASSERT_TRUE(WriteFileDurable(request, json::Marshal(req) + "\n"));
  // The code is computed from the transport public key alone, so the person at the keyboard can
  // compare it with what the signer shows, and a request with another key gives another code.
  std::string code = signer::TransportCode(transport.pub);
  ASSERT_EQ(code.size(), 9u);
  std::vector<std::string> args{"reseal", "--request", request, "--recovery-shares",
                                "2",      "--out",     out_};

  Child none = runKeys({"reseal", "--recovery-shares", "2", "--out", out_}, true);
  EXPECT_EQ(none.out, errorAnswer("--request is required"));
  // Another request's code stops it before any share is typed.
  std::string other_code = signer::TransportCode(rec.pub) + "\n";
  // The terminal hangs up after the code: a run that went on to ask for
  // shares fails instead of waiting.
  Child mismatch = runKeys(args, true, &other_code, true);
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_EQ(mismatch.out, errorAnswer("the code doesn't match " + code +
                                      ": this request isn't the one the signer made; stop"));
  // The code of the request is shown even in a run that is then refused, so the operator sees what
  // the typed code was compared with.
  EXPECT_NE(
      mismatch.err.find("\nThis re-seal request is for the signer transport key " + code + ".\n"),
      std::string::npos)
      << mismatch.err;

  // The code in lower case with spaces around it passes.
  std::string lower = code;
  // The cast matters: std::tolower has undefined behaviour for a negative char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string typed = "  " + lower + " \n" + rec.typed({2, 3});
  Child r = runKeys(args, true, &typed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string path = out_ + "/reseal-bundle.json";
  EXPECT_EQ(r.out, "{\n  \"ok\": true,\n  \"recovery_kid\": \"" + rec.kid +
                       "\",\n  \"transport_code\": \"" + code + "\",\n  \"file\": \"" + path +
                       "\"\n}\n");
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("{\n  \"v\": 1,\n  \"type\": \"korvel-reseal-bundle\",\n"));
  signer::ResealBundle bundle;
  ASSERT_TRUE(signer::ParseCeremonyFile(*file, signer::kResealBundleType, &bundle));
  // The label includes the transport code, so the bundle opens only for the request whose code was
  // confirmed. It differs from the label under which the KEK was wrapped in the request.
  auto opened = signer::Unwrap(transport.secret, "korvel/1/reseal\n" + code, bundle.sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kek);

  // A second bundle into the same folder fails at the write.
  Child again = runKeys(args, true, &typed);
  EXPECT_EQ(again.code, 1);
  // The middle of the message is the system's own error text, so only its start and end are
  // compared.
  EXPECT_TRUE(again.out.starts_with("{\n  \"error\": \"write " + path + ": ")) << again.out;
  EXPECT_NE(again.out.find(" (PUBLIC-OUT must not already hold it)\""), std::string::npos);
  // The failed write must leave the first bundle byte for byte as it was.
  EXPECT_EQ(*ReadFile(path), *file);
}

// Like the re-seal, with a second confirmation: the operator also types the leading digits of the
// escrow object's sha256. The code comes first, then the digest, then the shares.
TEST_F(KeysCommand, UnescrowConfirmsCodeAndDigestThenSealsTheSeed) {
  TestKey rec = makeKey("recovery", dir_ / "rec");
  TestKey transport = makeKey("recovery", dir_ / "transport");
  signer::ImportRequest req;
  req.type = signer::kImportRequestType;
  req.transport_pub = transport.pub;
  std::string request = (dir_ / "import-request.json").string();
  ASSERT_TRUE(WriteFileDurable(request, json::Marshal(req) + "\n"));
  std::string code = signer::TransportCode(transport.pub);
  Bytes seed;
  std::string ref = "sk_controller_89abcdef0123456789abcdef";
  std::string obj = (dir_ / (ref + ".escrow.json")).string();
  std::string obj_text = escrowObject(rec, ref, &seed);
  ASSERT_TRUE(WriteFileDurable(obj, obj_text));
  // Computed from the exact text written to the file, so it must equal the digest that the command
  // prints and checks the typed digits against.
  std::string sha = fileSHA(obj_text);
  std::vector<std::string> args{"unescrow", "--object",          obj, "--to-signer-request",
                                request,    "--recovery-shares", "2", "--out",
                                out_};

  Child none = runKeys({"unescrow", "--object", obj, "--out", out_}, true);
  EXPECT_EQ(none.out, errorAnswer("--object and --to-signer-request are required"));

  // Seven correct digits are too few; so is a wrong eighth.
  std::string sha_upper = sha.substr(0, 10);
  for (char& ch : sha_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Keeps seven right digits and replaces the eighth with 1 if it was 0, else with 0, so it is
  // always wrong.
  std::string bad_eighth = sha.substr(0, 7) + (sha[7] == '0' ? "1" : "0");
  // Seven right digits are a true prefix and must fail for length alone; the other entry is long
  // enough and must fail on its last digit.
  for (const std::string& digits : {sha.substr(0, 7), bad_eighth}) {
    std::string typed = code + "\n" + digits + "\n";
    Child r = runKeys(args, true, &typed, true);
    EXPECT_EQ(r.code, 1) << digits;
    EXPECT_EQ(r.out, errorAnswer("the sha256 doesn't match the log: this isn't the object that "
                                 "was downloaded; stop"));
    EXPECT_NE(r.err.find("\nThis import request is for the signer transport key " + code + ".\n"),
              std::string::npos);
    // No share has been typed at this point, so ref, class, org and key id are read from the
    // object without the recovery key. The key id is that of the Ed25519 public key belonging to
    // the seed.
    EXPECT_NE(r.err.find("\nEscrow object: ref " + ref + ", class controller, org acme, key " +
                         protocol::Kid("ed25519", *ceremony::PublicFromSecret(
                                                      ceremony::KeyKind::kRoot, seed)) +
                         "\n  sha256 " + sha + "\n"),
              std::string::npos)
        << r.err;
  }

  // Ten leading digits in upper case pass.
  std::string typed = code + "\n" + sha_upper + "\n" + rec.typed({1, 2});
  Child r = runKeys(args, true, &typed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string path = out_ + "/import-bundle-" + ref + ".json";
  EXPECT_EQ(r.out, "{\n  \"ok\": true,\n  \"recovery_kid\": \"" + rec.kid +
                       "\",\n  \"transport_code\": \"" + code + "\",\n  \"ref\": \"" + ref +
                       "\",\n  \"class\": \"controller\",\n  \"org\": \"acme\",\n  \"file\": \"" +
                       path + "\"\n}\n");
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  signer::ImportBundle bundle;
  ASSERT_TRUE(signer::ParseCeremonyFile(*file, signer::kImportBundleType, &bundle));
  // The label holds the ref, the class and the org, one to a line, so a bundle whose named owner
  // was altered no longer opens.
  auto opened = signer::Unwrap(transport.secret, "korvel/1/import\n" + ref + "\ncontroller\nacme",
                               bundle.sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, seed);

  // An object whose ref isn't a signer key ref: refused by the signer's
  // check after the shares, and nothing written.
  fs::create_directories(dir_ / "out2");
  std::string bad = (dir_ / "bad.escrow.json").string();
  std::string bad_text = escrowObject(rec, "../../etc/x", &seed);
  ASSERT_TRUE(WriteFileDurable(bad, bad_text));
  // Exactly eight digits, the fewest accepted. This run has to pass both confirmations and the
  // share entry to reach the check of the ref.
  std::string bad_typed = code + "\n" + fileSHA(bad_text).substr(0, 8) + "\n" + rec.typed({1, 3});
  Child refused = runKeys({"unescrow", "--object", bad, "--to-signer-request", request,
                           "--recovery-shares", "2", "--out", (dir_ / "out2").string()},
                          true, &bad_typed);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, errorAnswer("escrow ref \"../../etc/x\" isn't a signer key ref "
                                     "(sk_<class>_<24 hex>)"));
  // This line on standard error shows that the recovery key was rebuilt, so the refusal did come
  // after the shares.
  EXPECT_NE(refused.err.find("rebuilt recovery key " + rec.kid), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "out2"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// In-process: a sheets folder that passes every check (the OS tests
// replaced), a sheet file already there, and the post-wipe hook.
TEST_F(KeysCommand, SheetsDirAndEveryBufferWiped) {
  // The runs share one sheets folder: the first fails on the second sheet, the second succeeds,
  // and the third is refused by the volume check.
  fs::create_directories(dir_ / "sheets");
  std::string sheets = (dir_ / "sheets").string();
  // The replaceable operations are global to the process, so the originals are kept and put back
  // at the end for the tests that follow.
  auto saved_vol = sameVolumeOS();
  auto saved_fixed = fixedDriveOS();
  auto saved_ifs = ceremony::interfaceLister();
  // An empty list of interfaces passes the offline check in this process, which isn't in a
  // namespace of its own.
  ceremony::interfaceLister() = [] {
    return Result<std::vector<ceremony::NetInterface>>(std::vector<ceremony::NetInterface>{});
  };
  // The test's folders really are on one volume, so without this answer every run would be refused
  // before making a key.
  sameVolumeOS() = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  fixedDriveOS() = [](const std::string&) { return korvel::Ok(); };
  int wipes = 0, with_secrets = 0;
  // Captures the two counters by reference, so it must be replaced before this function returns. A
  // run with an empty buffer list is counted in wipes but not in with_secrets.
  postWipe() = [&](const ceremony::Wiper& w) {
    ++wipes;
    if (!w.Buffers().empty()) ++with_secrets;
    // The Wiper still lists its buffers after zeroing them, which lets each byte be read back
    // here.
    for (std::span<uint8_t> b : w.Buffers())
      for (uint8_t x : b) ASSERT_EQ(x, 0);
  };
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // K1 is written first and K2 then meets this file. The run must fail and not overwrite it.
  ASSERT_TRUE(WriteFileDurable(sheets + "/K2.txt", "earlier"));
  EXPECT_EQ(RunKeys({"new", "--print-shares", "--kind", "recovery", "--sheets-dir", sheets, "--out",
                     out_},
                    out, err),
            1);
  // The public key is written only once the sheets are; otherwise a key could be published that
  // nobody can rebuild.
  EXPECT_FALSE(fs::exists(out_ + "/recovery.pub"));
  // Sheets written before the failure stay in the folder. Both files have to go before the next
  // run, or it would stop at an existing sheet again.
  EXPECT_TRUE(fs::exists(sheets + "/K1.txt"));
  fs::remove(sheets + "/K1.txt");
  fs::remove(sheets + "/K2.txt");
  EXPECT_EQ(RunKeys({"new", "--print-shares", "--kind", "recovery", "--sheets-dir", sheets, "--out",
                     out_},
                    out, err),
            0);
  EXPECT_TRUE(fs::exists(out_ + "/recovery.pub"));
  auto k3 = ReadFile(sheets + "/K3.txt");
  ASSERT_TRUE(k3);
  // A sheet written to a folder has no form feed; that belongs to printer output only.
  EXPECT_FALSE(k3->ends_with("\f"));
  // 0600, against 0644 for the public key: a share may be read only by its owner.
  EXPECT_EQ(fs::status(sheets + "/K3.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The check now fails instead of answering. Not knowing whether the volumes differ must refuse
  // the run, just as being on the same one does.
  sameVolumeOS() = [](const std::string&, const std::string&) -> Result<bool> {
    return Fail("no volume name for \"a\" or \"b\"");
  };
  std::rewind(out);
  EXPECT_EQ(
      RunKeys({"new", "--print-shares", "--kind", "root", "--sheets-dir", sheets, "--out", out_},
              out, err),
      1);
  sameVolumeOS() = saved_vol;
  fixedDriveOS() = saved_fixed;
  ceremony::interfaceLister() = saved_ifs;
  // Back to doing nothing, since the hook above refers to counters that are about to go out of
  // scope.
  postWipe() = [](const ceremony::Wiper&) {};
  // One call for each RunKeys, the two failed runs included: the hook follows the wipe however a
  // run ends.
  EXPECT_EQ(wipes, 3);
  EXPECT_EQ(with_secrets, 2);  // the third run refused before any secret existed
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace korvel::cmd::keys
