#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace korvel {
namespace {

// Closes the descriptor and removes the temporary file unless told the
// rename happened.
class TempFile {
 public:
  TempFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(name_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SysFail("close", name_, errno));
    return Ok();
  }
  void MarkRenamed() { renamed_ = true; }

 private:
  int fd_;
  std::string name_;
  bool renamed_ = false;
};

uint32_t RandomSuffix() {
  Bytes b = RandomBytes(4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

Error SysFail(std::string op, const std::string& path, int errnum, const std::string& to) {
  char buf[256];
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text = op + " " + path + (to.empty() ? "" : " " + to) + ": " + reason;
  return Error::Typed(std::move(text), SysError{std::move(op), path, errnum});
}

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFail("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysFail("sync", dir, err));
  return Ok();
}

Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix =
      (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base + ".tmp-";

  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + std::to_string(RandomSuffix());
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysFail("open", name, errno));
  TempFile tmp(fd, name);

  KORVEL_TRY(WriteAll(tmp.fd(), name, data));
  // fchmod, not the open mode: the umask must not change the bits asked for.
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode & 07777)) != 0)
    return Fail(SysFail("chmod", name, errno));
  if (::fsync(tmp.fd()) != 0) return Fail(SysFail("sync", name, errno));
  KORVEL_TRY(tmp.Close());
  if (::rename(name.c_str(), path.c_str()) != 0) return Fail(SysFail("rename", name, errno, path));
  tmp.MarkRenamed();
  return SyncDir(dir);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysFail("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotExist(const Error& err) {
  const SysError* e = As<SysError>(err);
  return e != nullptr && e->errnum == ENOENT;
}

}  // namespace korvel
