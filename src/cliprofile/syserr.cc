/*
 * Builds one error from a failed system call, as text and as data.
 */
#include "cliprofile/syserr.h"

#include <cstring>

#include "base/file.h"

namespace korvel::cliprofile {

Error SysErr(const std::string& op, const std::string& path, int errnum, const std::string& to) {
  std::string reason = std::strerror(errnum);
  // Strerror's "Permission denied" becomes "permission denied", to read on after the colon.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error::Typed(op + " " + path + (to.empty() ? "" : " " + to) + ": " + reason,
                      SysError{op, path, errnum});
}

}  // namespace korvel::cliprofile
