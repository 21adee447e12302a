/*
 * Hands out counter values from a profile file while holding a lock on its companion file.
 * reserveCtr gets the lock through lockProfile and lockCtr, which polls tryLockFile until a
 * deadline, then loads, raises and rewrites the profile. The CtrLock is a local there, so it is
 * released on every return path, after the write.
 */
#include "cliprofile/counter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "cliprofile/profile.h"

namespace korvel::cliprofile {
namespace counter_impl {

// The braces zero the remaining fields, which matters for l_pid: the F_OFD_ commands reject a
// nonzero one. The locked byte needn't exist, so the lock file can stay empty.
struct flock FirstByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

}  // namespace counter_impl

using namespace counter_impl;

std::string CtrLockFile(const std::string& path) { return path + ".lock"; }

CtrLock& CtrLock::operator=(CtrLock&& o) noexcept {
  // A self-move must not release the lock being kept.
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void CtrLock::operator()() {
  if (fd_ < 0) return;
  unlockFile(fd_);
  ::close(fd_);
  fd_ = -1;
}

std::chrono::milliseconds& lockWait() {
  static std::chrono::milliseconds wait{10'000};
  return wait;
}

Result<bool> tryLockFile(int fd) {
  struct flock fl = FirstByte(F_WRLCK);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    // POSIX allows either errno for a lock held elsewhere.
    if (errno == EAGAIN || errno == EACCES) return false;
    return Fail(SysFail("lock", "fd " + std::to_string(fd), errno));
  }
}

void unlockFile(int fd) {
  struct flock fl = FirstByte(F_UNLCK);
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

Result<CtrLock> lockCtr(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysFail("open", lock_path, errno));
  const auto deadline = std::chrono::steady_clock::now() + lockWait();
  for (;;) {
    Result<bool> locked = tryLockFile(fd);
    if (!locked) {
      ::close(fd);
      return Fail(locked.error());
    }
    if (*locked) return CtrLock(fd);
    // Checked only after an attempt, so a wait of 0 still takes a free lock.
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      return Fail(kErrCounterLocked);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<CtrLock> lockProfile(const std::string& path) {
  Result<CtrLock> l = lockCtr(CtrLockFile(path));
  if (!l)
    return Fail(Error::Wrapped(fmt::format("profile {}: {}", path, l.error().text()), l.error()));
  return l;
}

Result<uint64_t> reserveCtr(const std::string& path, const std::string& key_name, const Bytes& seed,
                            uint64_t at_least, uint64_t count) {
  CtrLock lock = KORVEL_TRY(lockProfile(path));
  // Loaded under the lock; a copy read earlier could miss another process's reservation and repeat
  // its values.
  Profile p = KORVEL_TRY(Load(path));
  if (p.KeyName != key_name || p.seed != seed)
    return Fail(
        fmt::format("profile {} now holds another device key: run the command again", path));
  // The caller owns the count values that end here: with the file at 21, at_least 5 and count 3,
  // the result is 24 and covers 22 to 24.
  p.Ctr = count + std::max(p.Ctr, at_least);
  KORVEL_TRY(p.write(path));
  return p.Ctr;
}

}  // namespace korvel::cliprofile
