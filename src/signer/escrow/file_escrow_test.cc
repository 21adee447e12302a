#include "signer/escrow/file_escrow.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/gotext.h"
#include "signer/custody/errors.h"
#include "signer/escrow/test_fakes.h"

namespace korvel::signer {
namespace {

namespace fs = std::filesystem;

class FileEscrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-escrow-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static unsigned Mode(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  const Context ctx_ = Context::Background();
  std::string root_;
};

TEST_F(FileEscrowTest, CreateOnlyRoundTrip) {
  FileEscrow store(root_ + "/a/b/escrow/");
  ASSERT_TRUE(store.Put(ctx_, "sk_ca_1.escrow.json", AsBytes("first")));
  EXPECT_EQ(Mode(root_ + "/a/b/escrow/sk_ca_1.escrow.json"), 0400u);
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  EXPECT_EQ(Mode(root_ + "/a/b/escrow"), 0700u);

  Status again = store.Put(ctx_, "sk_ca_1.escrow.json", AsBytes("second"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrEscrowExists));
  EXPECT_EQ(again.error().text(), "escrow: object already exists (create-only)");
  Result<Bytes> got = store.Get(ctx_, "sk_ca_1.escrow.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(AsText(*got), "first");

  Result<Bytes> missing = store.Get(ctx_, "nothing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(),
            "open " + root_ + "/a/b/escrow/nothing.json: no such file or directory");
}

TEST_F(FileEscrowTest, OneOfConcurrentWritersWins) {
  FileEscrow store(root_);
  EXPECT_EQ(testing::RacePuts(store, 8), std::make_pair(1, 7));
}

TEST_F(FileEscrowTest, BadNamesTouchNothing) {
  FileEscrow store(root_ + "/never");
  const std::vector<std::string> bad = {"",   std::string(201, 'a'), "a/b", "../x", "a b", "é.json",
                                        "x\n"};
  for (const std::string& name : bad) {
    const std::string want = "escrow: bad name " + Quote(name);
    Status put = store.Put(ctx_, name, AsBytes("x"));
    ASSERT_FALSE(put) << name;
    EXPECT_EQ(put.error().text(), want);
    Result<Bytes> get = store.Get(ctx_, name);
    ASSERT_FALSE(get) << name;
    EXPECT_EQ(get.error().text(), want);
  }
  EXPECT_FALSE(fs::exists(root_ + "/never"));
  EXPECT_TRUE(store.Put(ctx_, std::string(200, 'a'), AsBytes("x")));
}

TEST_F(FileEscrowTest, ListKeepsValidRegularFilesSorted) {
  FileEscrow store(root_);
  for (const char* n : {"b.json", "A.json", "a-1_2.json"})
    ASSERT_TRUE(store.Put(ctx_, n, AsBytes(n)));
  fs::create_directory(root_ + "/sub.json");
  std::ofstream(root_ + "/bad name.json") << "x";
  fs::create_symlink(root_ + "/b.json", root_ + "/link.json");
  Result<std::vector<std::string>> got = store.List(ctx_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"A.json", "a-1_2.json", "b.json"}));

  Result<std::vector<std::string>> none = FileEscrow(root_ + "/missing").List(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "escrow: list: open " + root_ + "/missing: no such file or directory");
}

TEST_F(FileEscrowTest, DirectoryThatIsAFile) {
  std::ofstream(root_ + "/file") << "x";
  Status st = FileEscrow(root_ + "/file").Put(ctx_, "x.json", AsBytes("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + root_ + "/file: not a directory");
}

// Runs `body` in a child process without root's power over file modes, so
// the directory's permission bits decide; the child's exit code is the
// number of failed checks.
template <class F>
void AsUnprivileged(F body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileEscrowTest, FailuresAfterCreateRemoveTheFile) {
  // Writable and searchable but unreadable: the object is created and
  // synced, the directory cannot be opened to sync its entry. Read-only:
  // the create fails.
  const std::string dir = root_ + "/noread";
  const std::string ro = root_ + "/readonly";
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_TRUE(fs::create_directory(ro));
  if (::geteuid() == 0) {
    for (const std::string& d : {root_, dir, ro}) ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
  AsUnprivileged([&] {
    int failed = 0;
    Status st = FileEscrow(dir).Put(Context::Background(), "k.json", AsBytes("x"));
    if (st || st.error().text() != "escrow: sync: open " + dir + ": permission denied") ++failed;
    if (::access((dir + "/k.json").c_str(), F_OK) == 0) ++failed;
    Status open = FileEscrow(ro).Put(Context::Background(), "k.json", AsBytes("x"));
    if (open || open.error().text() != "escrow: open " + ro + "/k.json: permission denied")
      ++failed;
    // Files may not grow past 4 bytes: the write fails after the create.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &small);
    Status write = FileEscrow(root_).Put(Context::Background(), "big.json", AsBytes("too long"));
    if (write ||
        write.error().text() != "escrow: write: write " + root_ + "/big.json: file too large")
      ++failed;
    if (::access((root_ + "/big.json").c_str(), F_OK) == 0) ++failed;
    return failed;
  });
}

}  // namespace
}  // namespace korvel::signer
