/*
 * Turns POSIX file calls into Status and Result values whose errors carry a SysError, and builds
 * whole-file replacement on them. WriteFileDurableWith drives the sequence create, write, chmod,
 * sync, close, rename, directory sync through a FileSteps; SystemFileSteps maps it to system
 * calls, with OsFile owning the open descriptor. Reading and writing loop over partial transfers
 * and start again after EINTR.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace korvel {
namespace {

// An open file of the operating system.
class OsFile final : public DurableFile {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    // Closes only what Close() has not already taken; a failure here cannot be reported.
    if (fd_ >= 0) ::close(fd_);
  }
  // fchmod, not the open mode: the umask must not change the bits asked for.
  Status Chmod(unsigned mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0)
      return Fail(SysFail("chmod", name_, errno));
    return Ok();
  }
  Status Close() override {
    int fd = fd_;
    // Cleared before the call, so that the destructor does not close again after a failure: Linux
    // releases the number even then, and another thread may have reused it.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SysFail("close", name_, errno));
    return Ok();
  }
  const std::string& Name() const override { return name_; }
  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(SysFail("sync", name_, errno));
    return Ok();
  }
  Status Write(std::string_view data) override { return WriteAll(fd_, name_, data); }

 private:
  int fd_;
  std::string name_;
};

uint32_t RandomSuffix() {
  Bytes b = RandomBytes(4);
  // Each byte is widened to unsigned before its shift, so the top one can fill bit 31 without
  // signed overflow; bytes 0, 0, 1, 2 give 258.
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

Error SysFail(std::string op, const std::string& path, int errnum, const std::string& to) {
  char buf[256];
  // This is the GNU strerror_r: the message is in the returned pointer, which need not point into
  // buf.
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text = op + " " + path + (to.empty() ? "" : " " + to) + ": " + reason;
  // op is moved from only now that the text has been built; the payload keeps path but not to.
  return Error::Typed(std::move(text), SysError{std::move(op), path, errnum});
}

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFail("write", path, errno));
    }
    // If 4 of 10 bytes were taken, the next round offers the remaining 6. Empty data makes no
    // write call at all.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysFail("sync", dir, err));
  return Ok();
}

Result<std::unique_ptr<DurableFile>> SystemFileSteps::CreateTemp(const std::string& dir,
                                                                 const std::string& pattern) const {
  // Without a "*", star is npos: the whole pattern becomes the head and the random number goes at
  // its end.
  size_t star = pattern.find('*');
  std::string head = dir + "/" + pattern.substr(0, star);
  std::string tail = star == std::string::npos ? "" : pattern.substr(star + 1);
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = head + std::to_string(RandomSuffix()) + tail;
    // O_EXCL makes a taken name fail with EEXIST, the one error that earns another random name.
    // Mode 0600 keeps other users out until Chmod sets the requested mode.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysFail("open", name, errno));
  return std::unique_ptr<DurableFile>(std::make_unique<OsFile>(fd, name));
}

Status SystemFileSteps::Rename(const std::string& from, const std::string& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysFail("rename", from, errno, to));
  return Ok();
}

Status SystemFileSteps::Remove(const std::string& path) const {
  if (::unlink(path.c_str()) != 0) return Fail(SysFail("remove", path, errno));
  return Ok();
}

Status SystemFileSteps::SyncDir(const std::string& dir) const { return korvel::SyncDir(dir); }

Status WriteFileDurableWith(const FileSteps& steps, const std::string& path, std::string_view data,
                            unsigned mode) {
  size_t slash = path.rfind('/');
  // "a.txt" gives ".", "/a" gives "/" and "/x/y" gives "/x". Staying in the target's directory
  // keeps the rename within one file system.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::unique_ptr<DurableFile> file = KORVEL_TRY(steps.CreateTemp(dir, "." + base + ".tmp-*"));
  const std::string name = file->Name();
  bool closed = false, renamed = false;
  // Runs on every return, including those inside KORVEL_TRY, and before file is destroyed because
  // it is declared later. Its own failures are dropped, so the caller sees the error of the step
  // that failed.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (!closed) (void)file->Close();
    if (!renamed) (void)steps.Remove(name);
  }};

  KORVEL_TRY(file->Write(data));
  KORVEL_TRY(file->Chmod(mode));
  // Has to come before the rename, or a crash could leave the target name on incomplete content.
  KORVEL_TRY(file->Sync());
  // Set before the call, so a failed Close() is not repeated by the cleanup, which still removes
  // the file.
  closed = true;
  KORVEL_TRY(file->Close());
  KORVEL_TRY(steps.Rename(name, path));
  // The temporary name is gone from here on, so a failed directory sync must not lead to a
  // removal.
  renamed = true;
  return steps.SyncDir(dir);
}

Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode) {
  static const SystemFileSteps steps;
  return WriteFileDurableWith(steps, path, data, mode);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", path, errno));
  Result<std::string> out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  while (limit == 0 || out.size() < limit) {
    // With a limit of 100000, a full first read of 65536 leaves 34464 to ask for, so out never
    // exceeds the limit.
    size_t want = limit == 0 ? sizeof buf : std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFail("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool IsNotExist(const Error& err) {
  // Only the first SysError found depth first is judged; a later ENOENT among joined errors does
  // not count.
  const SysError* e = As<SysError>(err);
  return e != nullptr && e->errnum == ENOENT;
}

}  // namespace korvel
