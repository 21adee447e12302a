/*
 * Creates folder chains one level at a time from the top, and finds the user's data folder from
 * the environment without creating it.
 */
#include "base/dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"

namespace korvel {

Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  std::filesystem::path so_far;
  for (const auto& part : std::filesystem::path(dir)) {
    so_far /= part;
    // The root needs no mkdir, and a trailing slash yields an empty last part: "a/b/" splits into
    // "a", "b" and "".
    if (part == "/" || part.empty()) continue;
    if (::mkdir(so_far.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(SysFail("mkdir", so_far.string(), errno));
  }
  return Ok();
}

Result<std::string> UserDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A variable set to nothing counts as unset.
  if (xdg && *xdg) {
    if (xdg[0] != '/') return Fail("$XDG_DATA_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("neither $XDG_DATA_HOME nor $HOME are defined");
  return std::string(home) + "/.local/share";
}

}  // namespace korvel
