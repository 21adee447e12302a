/*
 * Exercises durable file replacement, whole-file reads, system error texts and descriptor writes
 * on the real file system and a real pipe. FileTest gives a test its own directory and reads back
 * names and mode bits, so a leftover temporary file shows up as an extra entry. FailingSteps sits
 * between the writer and the platform: its Steps object hands out File wrappers, and both add to
 * one shared call list before failing or passing the call on. The umask and file-size limit belong
 * to the whole process, so the tests restore them before asserting the result.
 */
#include "base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace korvel {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-file-test.XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array and dir_ is
    // taken from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the files go first, then the subdirectory one test
    // makes, then the parent.
    for (const auto& name : Entries()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Other dot names stay in the list, since temporary files are named like .big.tmp-... and
      // must show up here.
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  unsigned Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, ReplacesWithExactModeAndNoTemporaryLeft) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileDurable(path, "old", 0600).has_value());
  // Under this umask a plain create asking for 0644 would yield 0600, so the mode check below can
  // tell an exact mode from a masked one.
  mode_t old_umask = ::umask(077);
  Status st = WriteFileDurable(path, "new content", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadFile(path).value(), "new content");
  EXPECT_EQ(Mode(path), 0644u);  // the umask does not narrow it
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});

  // Empty content is a valid replacement, not a request to do nothing, and the mode goes from 0644
  // to 0600 with it.
  ASSERT_TRUE(WriteFileDurable(path, "", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(FileTest, MissingDirectoryCreatesNothing) {
  const std::string path = dir_ + "/nope/x";
  Status st = WriteFileDurable(path, "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotExist(st.error()));
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows
  // .tmp- is left open.
  EXPECT_EQ(st.error().text().rfind("open " + dir_ + "/nope/.x.tmp-", 0), 0u) << st.error().text();
  EXPECT_NE(st.error().text().find(": no such file or directory"), std::string::npos);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FileTest, RenameFailureRemovesTheTemporary) {
  // The target is a directory: the rename fails after the data was written.
  const std::string path = dir_ + "/sub";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Status st = WriteFileDurable(path, "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("rename " + dir_ + "/.sub.tmp-", 0), 0u) << st.error().text();
  EXPECT_EQ(Entries(), std::vector<std::string>{"sub"});
}

TEST_F(FileTest, WriteFailureKeepsOldContent) {
  const std::string path = dir_ + "/big";
  ASSERT_TRUE(WriteFileDurable(path, "old").has_value());
  // A file-size limit makes the write itself fail part way.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process; while it is ignored, a write past the limit fails with
  // EFBIG and can be reported.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again afterwards. Of the 1000 bytes written
  // below, 16 fit.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = WriteFileDurable(path, std::string(1000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("write " + dir_ + "/.big.tmp-", 0), 0u) << st.error().text();
  EXPECT_EQ(ReadFile(path).value(), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"big"});
}

TEST_F(FileTest, ReadFileErrors) {
  auto r = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + dir_ + "/absent: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  // A directory can be opened for reading, but read on it fails with EISDIR, so the text names
  // read and not open.
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(IsNotExist(d.error()));
}

TEST(SysFail, TextAndPayload) {
  Error e = SysFail("open", "/x/y", ENOENT);
  EXPECT_EQ(e.text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  const SysError* p = As<SysError>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op, "open");
  EXPECT_EQ(p->path, "/x/y");
  EXPECT_EQ(SysFail("rename", "/a", EXDEV, "/b").text(), "rename /a /b: invalid cross-device link");
  EXPECT_FALSE(IsNotExist(SysFail("write", "/a", EACCES)));
}

// Everything reaches a pipe whose reader drains it in pieces; a descriptor
// that can't be written names the path.
TEST(WriteAll, WritesEverythingOrNamesThePath) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string data(1 << 20, 'k');  // more than a pipe holds at once
  std::string got;
  // The reader must run alongside the writer: once the pipe is full, writing the 1,048,576 bytes
  // blocks until something is read. At the end of the data read returns 0 only when the write end
  // is closed, so the close has to come before the join, which would otherwise wait forever. The
  // main thread looks at got only after the join.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  Status st = WriteAll(p[1], "the pipe", data);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(got, data);

  Status bad = WriteAll(-1, "/nowhere", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "write /nowhere: bad file descriptor");
}

// Steps over the platform's, each of which can be made to fail; the calls
// made are recorded in order.
struct FailingSteps {
  std::string fail;  // the step that fails: create, write, chmod, sync, close, rename, syncdir
  std::vector<std::string> calls;

  class File final : public DurableFile {
   public:
    // Owns the real file but only borrows s, which must outlive the wrapper.
    File(FailingSteps* s, std::unique_ptr<DurableFile> real) : s_(s), real_(std::move(real)) {}
    Status Chmod(unsigned mode) override {
      return Step("chmod", [&] { return real_->Chmod(mode); });
    }
    Status Close() override {
      return Step("close", [&] { return real_->Close(); });
    }
    const std::string& Name() const override { return real_->Name(); }
    Status Sync() override {
      return Step("sync", [&] { return real_->Sync(); });
    }
    Status Write(std::string_view d) override {
      return Step("write", [&] { return real_->Write(d); });
    }

   private:
    template <class F>
    Status Step(const std::string& name, F real) {
      // Recording comes before the failure check, so a step that is made to fail is in the list
      // too.
      s_->calls.push_back(name);
      if (s_->fail == name) {
        if (name == "close") (void)real();  // the descriptor is gone either way
        return Fail(name + " failed");
      }
      return real();
    }
    FailingSteps* s_;
    std::unique_ptr<DurableFile> real_;
  };

  // Steps that are not made to fail go on to the platform's own. The methods are const yet can
  // record, since they change only what s_ points to.
  class Steps final : public SystemFileSteps {
   public:
    explicit Steps(FailingSteps* s) : s_(s) {}
    Result<std::unique_ptr<DurableFile>> CreateTemp(const std::string& dir,
                                                    const std::string& pattern) const override {
      s_->calls.push_back("create");
      if (s_->fail == "create") return Fail("create failed");
      auto f = KORVEL_TRY(SystemFileSteps::CreateTemp(dir, pattern));
      return std::unique_ptr<DurableFile>(std::make_unique<File>(s_, std::move(f)));
    }
    Status Rename(const std::string& from, const std::string& to) const override {
      s_->calls.push_back("rename");
      if (s_->fail == "rename") return Fail("rename failed");
      return SystemFileSteps::Rename(from, to);
    }
    // Has no failure switch: the removal is recorded and passed on, so the directory can be
    // checked afterwards.
    Status Remove(const std::string& path) const override {
      s_->calls.push_back("remove");
      return SystemFileSteps::Remove(path);
    }
    Status SyncDir(const std::string& dir) const override {
      s_->calls.push_back("syncdir");
      if (s_->fail == "syncdir") return Fail("syncdir failed");
      return SystemFileSteps::SyncDir(dir);
    }

   private:
    FailingSteps* s_;
  };
};

// Each step's failure comes back exactly as the step gave it; before the
// rename the old content stays and no temporary file is left; the directory
// sync's failure is reported with the new content in place.
TEST_F(FileTest, EachStepsFailureIsReturnedAndCleanedUp) {
  struct Row {
    std::string fail;
    std::vector<std::string> calls;
    std::string content;  // the target's content afterwards
  };
  // A failed close is not tried again, so the sync and close rows expect the same calls. A failed
  // rename leaves a temporary file to remove; after a successful one there is none, so the syncdir
  // row has no remove.
  const std::vector<Row> rows = {
      {"create", {"create"}, "old"},
      {"write", {"create", "write", "close", "remove"}, "old"},
      {"chmod", {"create", "write", "chmod", "close", "remove"}, "old"},
      {"sync", {"create", "write", "chmod", "sync", "close", "remove"}, "old"},
      {"close", {"create", "write", "chmod", "sync", "close", "remove"}, "old"},
      {"rename", {"create", "write", "chmod", "sync", "close", "rename", "remove"}, "old"},
      {"syncdir", {"create", "write", "chmod", "sync", "close", "rename", "syncdir"}, "new"},
      {"", {"create", "write", "chmod", "sync", "close", "rename", "syncdir"}, "new"},
  };
  const std::string path = dir_ + "/state.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fail);
    // Puts the old state back for each row, since a row that gets past the rename leaves the new
    // content behind.
    ASSERT_TRUE(WriteFileDurable(path, "old", 0600));
    FailingSteps fs{.fail = row.fail};
    Status st = WriteFileDurableWith(FailingSteps::Steps(&fs), path, "new", 0640);
    if (row.fail.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(Mode(path), 0640u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.fail + " failed");
    }
    EXPECT_EQ(fs.calls, row.calls);
    // An unreadable target turns into "?", which matches no row and shows as an ordinary mismatch.
    EXPECT_EQ(ReadFile(path).value_or("?"), row.content);
    EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
  }
}

}  // namespace
}  // namespace korvel
