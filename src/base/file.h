// Durable file replacement: write a temporary file in the same directory,
// sync it, rename it over the target, sync the directory. Readers never see
// a half-written file. Functions are safe to call from any thread; two
// writers of one path each use their own temporary file and the last rename
// wins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// The payload of a failed system call: texts read "op path: reason", as in
// "open /etc/x: no such file or directory".
struct SysError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// Replaces `path` with `data`, file mode `mode`. The temporary file is
// ".<base>.tmp-<random>" beside the target and is removed on any failure
// before the rename. A failed directory sync is reported although the new
// content is already in place.
Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode = 0644);
Result<std::string> ReadFile(const std::string& path);
// Flushes a directory's entries (a file created or renamed in it) to stable
// storage.
Status SyncDir(const std::string& dir);

// True iff err carries a SysError for a missing file (ENOENT).
bool IsNotExist(const Error& err);

// A failed system call as an error carrying its SysError: "op path: reason"
// ("op path to: reason" for a rename), the reason in lower case as the
// system's other messages are.
Error SysFail(std::string op, const std::string& path, int errnum, const std::string& to = "");

// Writes all of data to fd, again after an interrupted or partial write; a
// failure is SysFail("write", path, errno).
Status WriteAll(int fd, const std::string& path, std::string_view data);

}  // namespace korvel
