#include "signer/escrow/file_escrow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/file.h"
#include "signer/custody/errors.h"
#include "signer/escrow/escrow_name.h"

namespace korvel::signer {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return "/";
  slash = path.rfind('/', slash);
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Makes dir and its missing parents with mode 0700; `made` receives the
// directories created here, outermost first.
Status MkdirAll(const std::string& dir, std::vector<std::string>& made) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysFail("mkdir", dir, ENOTDIR));
  }
  std::string parent = Parent(dir);
  if (parent != dir && parent != "." && parent != "/") KORVEL_TRY(MkdirAll(parent, made));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysFail("mkdir", dir, err));
  }
  made.push_back(dir);
  return Ok();
}

}  // namespace

std::string FileEscrow::path(std::string_view name) const {
  std::string dir = Dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::string(name);
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

Result<Bytes> FileEscrow::Get(const Context&, std::string_view name) {
  KORVEL_TRY(CheckEscrowName(name));
  std::string data = KORVEL_TRY(ReadFile(path(name)));
  return ToBytes(data);
}

Status FileEscrow::Put(const Context&, std::string_view name, std::span<const uint8_t> data) {
  KORVEL_TRY(CheckEscrowName(name));
  std::vector<std::string> made;
  KORVEL_TRY(MkdirAll(Dir.empty() ? "." : Dir, made));
  const std::string file = path(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(kErrEscrowExists);
    return Fail(Error::Prefix("escrow", SysFail("open", file, errno)));
  }
  auto drop = [&](const char* prefix, Error err) {
    ::close(fd);
    ::unlink(file.c_str());
    return Fail(Error::Prefix(prefix, std::move(err)));
  };
  if (auto st = WriteAll(fd, file, AsText(data)); !st) return drop("escrow: write", st.error());
  if (::fsync(fd) != 0) return drop("escrow: sync", SysFail("sync", file, errno));
  if (::close(fd) != 0) return Fail(SysFail("close", file, errno));
  // The new entry, and those of directories made above, must outlive a
  // power loss as well as the file's bytes.
  std::vector<std::string> dirs{Dir.empty() ? "." : Dir};
  for (const std::string& d : made) dirs.push_back(Parent(d));
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& d : dirs) {
    if (auto st = SyncDir(d); !st) {
      ::unlink(file.c_str());
      return Fail(Error::Prefix("escrow: sync", st.error()));
    }
  }
  return Ok();
}

Result<std::vector<std::string>> FileEscrow::List(const Context&) const {
  const std::string dir = Dir.empty() ? "." : Dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::Prefix("escrow: list", SysFail("open", dir, errno)));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!ValidEscrowName(name)) continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::Prefix("escrow: list", SysFail("readdirent", dir, err)));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvel::signer
