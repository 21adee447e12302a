// The request counter that several client processes share through one
// profile file. The file's "ctr" is the key's high-water mark; every signed
// request first reserves the next value in it under an exclusive lock on the
// first byte of the companion lock file (path + ".lock"), so no value is ever
// handed out twice, in this process or another. The lock is an
// open-file-description lock: it belongs to the open file, not the process,
// so two tasks of one process exclude each other too, and the system drops
// it when its holder dies. It is held for one reservation or one save, never
// across a network call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::cliprofile {

inline const Error kErrCounterLocked =
    NewError("another korvel process holds the profile's counter lock");

// path + ".lock".
std::string CtrLockFile(const std::string& path);

// A held counter lock. Calling it, or dropping it, unlocks the byte and
// closes the lock file; only the first of these does anything.
class CtrLock {
 public:
  CtrLock() = default;
  explicit CtrLock(int fd) : fd_(fd) {}
  CtrLock(CtrLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CtrLock& operator=(CtrLock&& o) noexcept;
  CtrLock(const CtrLock&) = delete;
  CtrLock& operator=(const CtrLock&) = delete;
  ~CtrLock() { (*this)(); }
  void operator()();

 private:
  int fd_ = -1;
};

// The counter lock of a profile; failures read "profile %s: %w".
Result<CtrLock> lockProfile(const std::string& path);
// Opens (creating, 0600) the lock file and waits for its lock, polling every
// 2 ms up to lockWait(); then kErrCounterLocked.
Result<CtrLock> lockCtr(const std::string& lock_path);
// One non-blocking attempt: true when locked, false when another holds it.
Result<bool> tryLockFile(int fd);
void unlockFile(int fd);
// How long lockCtr waits: 10 s; tests shorten it.
std::chrono::milliseconds& lockWait();

// Reserves count values above both the file's counter and at_least, durably,
// and returns the highest. Refuses with "profile %s now holds another device
// key: run the command again" when the file's key is no longer (key_name,
// seed).
Result<uint64_t> reserveCtr(const std::string& path, const std::string& key_name, const Bytes& seed,
                            uint64_t at_least, uint64_t count);

}  // namespace korvel::cliprofile
