/*
 * Refuses both token calls without looking at their arguments, and narrows a file's mode with
 * chmod.
 */
#include "signin/token_store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace korvel::signin {

Status SaveRefresh(const std::string&, std::string_view) { return Fail(kErrNoTokenStore); }

Result<std::string> LoadRefresh(const std::string&) { return Fail(kErrNoTokenStore); }

Status RestrictToUser(const std::string& path) {
  if (::chmod(path.c_str(), 0600) == 0) return Ok();
  // Copied before strerror and the formatting can change errno; the SysError keeps it for checks
  // such as IsNotExist.
  int errnum = errno;
  Error cause = Error::Typed(std::strerror(errnum), SysError{"chmod", path, errnum});
  return Fail(Error::Wrapped(fmt::format("signin: restrict {}: {}", path, cause.text()), cause));
}

}  // namespace korvel::signin
