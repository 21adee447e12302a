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

#include "base/file.h"
#include "base/json.h"
#include "ceremony/setid.h"
#include "ceremony/shamir.h"
#include "ceremony/sheet.h"
#include "cmd/keys/keys.h"

namespace korvel::cmd::keys {
namespace {
namespace fs = std::filesystem;

struct Child {
  int code = -1;
  std::string out, err;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `korvel keys <args>` as a child: offline inside a new network
// namespace (only a down loopback) unless online; stdin a pseudo-terminal
// fed `typed` when given, else /dev/null.
Child runKeys(const std::vector<std::string>& args, bool offline,
              const std::string* typed = nullptr, bool hangup = false) {
  std::vector<std::string> argv;
  if (offline) argv = {"unshare", "-n"};
  argv.push_back(KORVEL_BIN);
  argv.push_back("keys");
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  int master = -1, slave = -1;
  if (typed) EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (master >= 0) ::close(master);
    int in = typed ? slave : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (typed) {
    ::close(slave);
    EXPECT_EQ(::write(master, typed->data(), typed->size()), static_cast<ssize_t>(typed->size()));
    // The terminal goes away once the typed text is read.
    if (hangup) {
      ::usleep(300000);
      ::close(master);
      master = -1;
    }
  }
  Child r;
  r.out = readAll(out[0]);
  r.err = readAll(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(out[0]);
  ::close(err[0]);
  if (master >= 0) ::close(master);
  return r;
}

std::string errorAnswer(const std::string& text) {
  return "{\n  \"error\": " + json::Marshal(text) + ",\n  \"ok\": false\n}\n";
}

class KeysCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("keys-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    out_ = (dir_ / "out").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string out_;
};

TEST_F(KeysCommand, FrameUsageOfflineCheckAndUnknownVerbs) {
  Child none = runKeys({}, true);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("usage: korvel keys new|sign-delegation|"));

  // This machine has a live interface outside the namespace.
  Child online = runKeys({"new", "--print-shares", "--kind", "root"}, false);
  EXPECT_EQ(online.code, 2);
  EXPECT_TRUE(online.out.find("; unplug or disable it (--i-know-im-online is for tests only)\",\n  "
                              "\"ok\": false\n}\n") != std::string::npos)
      << online.out;
  Child unknown_online = runKeys({"frobnicate"}, false);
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
  EXPECT_EQ(trust.out, errorAnswer("korvel keys verify-trust: the release trust file isn't part "
                                   "of this build"));
  Child sign_trust = runKeys({"sign-trust"}, false);
  EXPECT_EQ(sign_trust.code, 2);
  Child bad_flag = runKeys({"new", "--no-such-flag"}, true);
  EXPECT_EQ(bad_flag.code, 1);
  EXPECT_EQ(bad_flag.out, "");
}

TEST_F(KeysCommand, NewRefusesBeforeAnySecret) {
  fs::create_directories(dir_ / "sheets");
  std::string sheets = (dir_ / "sheets").string();
  ASSERT_TRUE(WriteFileDurable(out_ + "/root.pub", "x\n"));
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
    EXPECT_FALSE(fs::exists(dir_ / "prn"));
  }
  fs::create_directories(dir_ / "Public-In" / "s");
  Child under = runKeys({"new", "--out", out_, "--print-shares", "--kind", "recovery",
                         "--sheets-dir", (dir_ / "Public-In" / "s").string()},
                        true);
  EXPECT_EQ(under.out, errorAnswer("--sheets-dir " + (dir_ / "Public-In" / "s").string() +
                                   " is under a Public-In folder: a share never goes on the "
                                   "public stick"));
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
  EXPECT_TRUE(fs::is_empty(sheets));
}

// Reads the three sheets back out of a test printer file.
struct Sheets {
  std::string set;
  std::vector<std::vector<std::string>> lines;  // per share, the 4 printed lines
};
Sheets parseSheets(const std::string& text) {
  Sheets s;
  size_t at = 0;
  while ((at = text.find("set id:       ", at)) != std::string::npos) {
    s.set = text.substr(at + 14, 9);
    std::vector<std::string> lines;
    for (int l = 1; l <= 4; ++l) {
      size_t p = text.find("line " + std::to_string(l) + ":  ", at) + 9;
      lines.push_back(text.substr(p, text.find('\n', p) - p));
    }
    s.lines.push_back(lines);
    at += 14;
  }
  return s;
}

TEST_F(KeysCommand, NewPrintsTestSheetsThenSharesRebuildTheRoot) {
  std::string prn = (dir_ / "prn").string();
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
  EXPECT_EQ(o.at("set").as_string(), ceremony::SetID("root", *pub));
  EXPECT_EQ(o.at("sheets").as_array().size(), 3u);
  EXPECT_EQ((fs::status(out_ + "/root.pub").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  auto printed = ReadFile(prn);
  ASSERT_TRUE(printed);
  EXPECT_EQ(std::count(printed->begin(), printed->end(), '\f'), 3);
  EXPECT_EQ(std::count(printed->begin(), printed->end(), '*'), 18);  // the TEST ONLY line, thrice
  Sheets sh = parseSheets(*printed);
  ASSERT_EQ(sh.lines.size(), 3u);

  // Shares 3 and 1 typed at a terminal, with one mistyped line first.
  std::string typed = sh.set + "\n3\n" + sh.lines[2][0] + "\n" + sh.lines[2][2] + "\n" +
                      sh.lines[2][1] + "\n" + sh.lines[2][2] + "\n" + sh.lines[2][3] + "\n" +
                      sh.set + "\n1\n";
  for (const std::string& l : sh.lines[0]) typed += l + "\n";
  Child test =
      runKeys({"test-root", "--root-pub", out_ + "/root.pub", "--root-shares", "2"}, true, &typed);
  EXPECT_EQ(test.code, 0) << test.out << test.err;
  EXPECT_EQ(test.out, "{\n  \"ok\": true,\n  \"root_kid\": \"" + ceremony::KeyID("root", *pub) +
                          "\",\n  \"test\": \"matches-root-pub\"\n}\n");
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
  Child closed = runKeys({"test-root", "--root-pub", out_ + "/root.pub", "--root-shares", "2"},
                         true, &cut, true);
  EXPECT_EQ(closed.code, 1);
  EXPECT_TRUE(closed.out.find("read the console") != std::string::npos) << closed.out;
}

// In-process: a sheets folder that passes every check (the OS tests
// replaced), a sheet file already there, and the post-wipe hook.
TEST_F(KeysCommand, SheetsDirAndEveryBufferWiped) {
  fs::create_directories(dir_ / "sheets");
  std::string sheets = (dir_ / "sheets").string();
  auto saved_vol = sameVolumeOS();
  auto saved_fixed = fixedDriveOS();
  auto saved_ifs = ceremony::interfaceLister();
  ceremony::interfaceLister() = [] {
    return Result<std::vector<ceremony::NetInterface>>(std::vector<ceremony::NetInterface>{});
  };
  sameVolumeOS() = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  fixedDriveOS() = [](const std::string&) { return korvel::Ok(); };
  int wipes = 0, with_secrets = 0;
  postWipe() = [&](const ceremony::Wiper& w) {
    ++wipes;
    if (!w.Buffers().empty()) ++with_secrets;
    for (std::span<uint8_t> b : w.Buffers())
      for (uint8_t x : b) ASSERT_EQ(x, 0);
  };
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(WriteFileDurable(sheets + "/K2.txt", "earlier"));
  EXPECT_EQ(RunKeys({"new", "--print-shares", "--kind", "recovery", "--sheets-dir", sheets, "--out",
                     out_},
                    out, err),
            1);
  EXPECT_FALSE(fs::exists(out_ + "/recovery.pub"));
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
  EXPECT_FALSE(k3->ends_with("\f"));
  EXPECT_EQ(fs::status(sheets + "/K3.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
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
  postWipe() = [](const ceremony::Wiper&) {};
  EXPECT_EQ(wipes, 3);
  EXPECT_EQ(with_secrets, 2);  // the third run refused before any secret existed
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace korvel::cmd::keys
