// Durable file replacement: write a temporary file in the same directory,
// sync it, rename it over the target, sync the directory. Readers never see
// a half-written file. Functions are safe to call from any thread; two
// writers of one path each use their own temporary file and the last rename
// wins.
#pragma once

#include <functional>
#include <memory>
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
// Reads fd to its end, or to limit bytes when limit is not 0; a failure is
// SysFail("read", path, errno). The descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit = 0);

// An open temporary file as the durable writer uses it.
class DurableFile {
 public:
  virtual ~DurableFile() = default;
  virtual Status Chmod(unsigned mode) = 0;
  virtual Status Close() = 0;
  virtual const std::string& Name() const = 0;
  virtual Status Sync() = 0;
  virtual Status Write(std::string_view data) = 0;
};

// The file-system steps of a durable write, replaceable so that each
// step's failure can be shown. CreateTemp makes a new file exclusively in
// dir, named by pattern with its "*" replaced by a random part.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  virtual Result<std::unique_ptr<DurableFile>> CreateTemp(const std::string& dir,
                                                          const std::string& pattern) const = 0;
  virtual Status Rename(const std::string& from, const std::string& to) const = 0;
  virtual Status Remove(const std::string& path) const = 0;
  virtual Status SyncDir(const std::string& dir) const = 0;
};
// The platform's steps; a caller that changes one step derives from it.
class SystemFileSteps : public FileSteps {
 public:
  Result<std::unique_ptr<DurableFile>> CreateTemp(const std::string& dir,
                                                  const std::string& pattern) const override;
  Status Rename(const std::string& from, const std::string& to) const override;
  Status Remove(const std::string& path) const override;
  Status SyncDir(const std::string& dir) const override;
};
// WriteFileDurable over the given steps; each step's error comes back as
// that step produced it. An unclosed temporary file is closed, and one not
// renamed is removed, on every return.
Status WriteFileDurableWith(const FileSteps& steps, const std::string& path, std::string_view data,
                            unsigned mode);
// The durable writer as a value, for the callers that take it as one.
using WriteFileFn = std::function<Status(const std::string&, std::string_view, unsigned)>;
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
