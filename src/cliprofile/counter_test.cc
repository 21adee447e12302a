#include "cliprofile/counter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "cliprofile/profile.h"
#include "cliprofile/test_scratch.h"

namespace korvel::cliprofile {
namespace {

using std::chrono::milliseconds;
using testing::Scratch;

// Child processes that report counters through one pipe.
class Processes {
 public:
  Processes() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Processes() {
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Runs body in a new process; its exit status is body's result.
  void Start(const std::function<int(Processes&)>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds_[0]);
      ::_exit(body(*this));
    }
    pids_.push_back(pid);
  }
  // In a child: hands a value to the parent.
  void Report(uint64_t v) { (void)!::write(fds_[1], &v, sizeof v); }
  // In the parent: waits for every child; true when all exited 0.
  bool Wait() {
    bool ok = true;
    for (pid_t p : pids_) {
      int status = 0;
      ::waitpid(p, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pids_.clear();
    return ok;
  }
  // In the parent: the next reported value (blocks until there is one).
  uint64_t ReadOne() {
    uint64_t v = 0;
    return ::read(fds_[0], &v, sizeof v) == sizeof v ? v : 0;
  }
  // In the parent, after Wait: every reported value in order of arrival.
  std::vector<uint64_t> Values() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::vector<uint64_t> out;
    uint64_t v;
    while (::read(fds_[0], &v, sizeof v) == sizeof v) out.push_back(v);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

class CliprofileCounter : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    path_ = Path("p.json");
    ASSERT_TRUE(Software(7, 9).write(path_));
  }
  uint64_t FileCtr() {
    Result<Profile> p = Load(path_);
    return p ? p->Ctr : 0;
  }
  std::string path_;
};

TEST_F(CliprofileCounter, ReservesAboveTheFileAndTheLastValue) {
  const Bytes seed(32, 7);
  struct Case {
    uint64_t at_least, count, want;
  };
  // The file starts at 9; each row starts where the previous left it.
  for (const Case& c : std::vector<Case>{{0, 1, 10}, {20, 1, 21}, {5, 3, 24}}) {
    Result<uint64_t> got = reserveCtr(path_, "", seed, c.at_least, c.count);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(FileCtr(), c.want);
  }
  struct stat st {};
  ASSERT_EQ(::stat(CtrLockFile(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CliprofileCounter, RefusesWhenTheFileHoldsAnotherKey) {
  Result<uint64_t> got = reserveCtr(path_, "", Bytes(32, 8), 0, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "profile " + path_ + " now holds another device key: run the command again");
  EXPECT_EQ(FileCtr(), 9u);
  got = reserveCtr(path_, "Korvel admin org_a x", Bytes(32, 7), 0, 1);
  EXPECT_FALSE(got);

  Result<uint64_t> missing = reserveCtr(Path("gone.json"), "", Bytes(32, 7), 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().text();
}

TEST_F(CliprofileCounter, TwoProcessesAtFiveAndSevenGetTenAndEleven) {
  Processes procs;
  {
    // Both start while the lock is held here, so they race for it.
    Result<CtrLock> held = lockProfile(path_);
    ASSERT_TRUE(held);
    for (uint64_t last : {5, 7}) {
      procs.Start([this, last](Processes& self) {
        Result<uint64_t> v = reserveCtr(path_, "", Bytes(32, 7), last, 1);
        if (!v) return 1;
        self.Report(*v);
        return 0;
      });
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(procs.Wait());
  std::vector<uint64_t> got = procs.Values();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(FileCtr(), 11u);
}

TEST_F(CliprofileCounter, ProcessesSharingAProfileNeverSendACounterTwice) {
  constexpr int kProcs = 4, kEach = 25;
  Processes procs;
  for (int i = 0; i < kProcs; ++i) {
    procs.Start([this](Processes& self) {
      Result<Profile> p = Load(path_);
      if (!p) return 1;
      std::shared_ptr<protocol::DeviceCounter> ctr = p->counter();
      uint64_t prev = 0;
      for (int n = 0; n < kEach; ++n) {
        Result<uint64_t> v = ctr->Take();
        if (!v || *v <= prev) return 2;
        prev = *v;
        self.Report(*v);
      }
      return 0;
    });
  }
  ASSERT_TRUE(procs.Wait());
  std::vector<uint64_t> got = procs.Values();
  ASSERT_EQ(got.size(), size_t(kProcs * kEach));
  std::set<uint64_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_GT(*distinct.begin(), 9u);
  EXPECT_EQ(FileCtr(), *distinct.rbegin());
}

TEST_F(CliprofileCounter, TheLockExcludesOtherOpensAndDiesWithItsHolder) {
  lockWait() = milliseconds(60);
  {
    // Another open in this very process is excluded too.
    Result<CtrLock> held = lockProfile(path_);
    ASSERT_TRUE(held);
    Result<CtrLock> second = Fail("not run");
    std::thread([&] { second = lockProfile(path_); }).join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "profile " + path_ + ": another korvel process holds the profile's counter lock");
    EXPECT_TRUE(Is(second.error(), kErrCounterLocked));
    (*held)();
    (*held)();  // a second release does nothing
    EXPECT_TRUE(lockProfile(path_));
  }

  // A holder in another process: a wait shorter than its hold fails, a
  // longer one gets the lock once the holder lets go.
  for (milliseconds wait : {milliseconds(100), milliseconds(5'000)}) {
    lockWait() = wait;
    Processes holder;
    holder.Start([this](Processes& self) {
      Result<CtrLock> l = lockProfile(path_);
      if (!l) return 1;
      self.Report(1);
      std::this_thread::sleep_for(milliseconds(400));
      return 0;
    });
    ASSERT_EQ(holder.ReadOne(), 1u);  // the child holds the lock now
    const auto from = std::chrono::steady_clock::now();
    Result<uint64_t> v = reserveCtr(path_, "", Bytes(32, 7), 0, 1);
    const auto waited = std::chrono::steady_clock::now() - from;
    if (wait < milliseconds(400)) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(Is(v.error(), kErrCounterLocked));
      EXPECT_GE(waited, wait);
    } else {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_GE(waited, milliseconds(200));
    }
    ASSERT_TRUE(holder.Wait());
  }

  // A holder that dies holding the lock frees it at once.
  Processes dying;
  dying.Start([this](Processes&) {
    Result<CtrLock> l = lockProfile(path_);
    if (!l) return 1;
    ::_exit(0);  // no release
  });
  ASSERT_TRUE(dying.Wait());
  lockWait() = milliseconds(0);
  EXPECT_TRUE(reserveCtr(path_, "", Bytes(32, 7), 0, 1));
}

}  // namespace
}  // namespace korvel::cliprofile
