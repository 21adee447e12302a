/*
 * Runs the key ceremony verbs: it parses one shared flag set, refuses to work on a networked
 * machine unless told to, runs the verb and prints one JSON record. Secrets live in a Wiper that
 * RunKeys owns and wipes after the answer is printed. The `new` verb makes a key, splits it into
 * three shares, sends each as a sheet to a printer, a hand copy or a directory, and writes the
 * public key last. The sheets directory passes a chain of path and drive checks first. Console,
 * volume, drive and sync operations go through replaceable functions.
 */
#include "cmd/keys/keys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/flags.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "ceremony/setid.h"
#include "ceremony/sheet.h"
#include "cmd/keys/internal.h"

namespace korvel::cmd::keys {
namespace fs = std::filesystem;
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Used in the answer to an unknown verb. The list is kept by hand, as are the usage text in
// RunKeys and the chain in runVerb, so a new verb has to be added to all three.
constexpr std::string_view kVerbs =
    "new, sign-delegation, verify-delegation, sign-rollover, verify-rollover, sign-trust, "
    "verify-trust, test-root, test-recovery, reseal, unescrow";

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Prompts have no newline at the end, so without the flush a buffered stream could hold one back
  // while the read already waits.
  std::fflush(f);
}

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string sysErr(int e) { return std::strerror(e); }

// The record printed for a failure; ok stays false, while a success record such as newResult
// starts with true.
struct ErrorAnswer {
  std::string error;
  bool ok = false;
};
BOOST_DESCRIBE_STRUCT(ErrorAnswer, (), (error, ok))

void printAnswer(std::FILE* out, std::string_view compact) {
  put(out, json::Indent(compact, "  ") + "\n");
}

void printError(std::FILE* out, const std::string& text) {
  printAnswer(out, json::Marshal(ErrorAnswer{text, false}));
}

// A console that reads from a descriptor one byte at a time and writes prompts to a separate
// stream. It owns neither of them and closes neither.
class TTY final : public ceremony::Console {
 public:
  TTY(int fd, std::FILE* out) : fd_(fd), out_(out) {}
  void Printf(std::string_view text) override { put(out_, text); }

  Result<std::string> ReadLine(std::string_view prompt) override {
    put(out_, prompt);
    std::string line;
    for (;;) {
      char ch;
      // Reading single bytes takes nothing beyond the newline, so what was typed ahead stays in
      // the descriptor for the next call. A buffered read could swallow the start of the next
      // share.
      ssize_t n = ::read(fd_, &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fmt::format("read the console: {}", sysErr(errno)));
      // End of input is an error even when part of a line was read, so a cut-off line is never
      // returned as a complete one.
      if (n == 0) return Fail("read the console: EOF");
      if (ch == '\n') break;
      line += ch;
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Reads a line with echo off into the caller's buffer and returns the number of bytes typed, not
  // the number stored. With a buffer of 4 and 6 bytes typed, the first 4 are stored and 6 is
  // returned, so a caller must compare the result with the buffer size before using it. The secret
  // is not copied into a std::string on the way.
  Result<size_t> ReadSecret(std::string_view prompt, std::span<uint8_t> buf) override {
    put(out_, prompt);
    termios saved{};
    // On a descriptor that is not a terminal tcgetattr fails; the echo steps are then skipped and
    // the read works as usual.
    bool tty = ::tcgetattr(fd_, &saved) == 0;
    if (tty) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      (void)::tcsetattr(fd_, TCSANOW, &quiet);
    }
    size_t n = 0;
    Status st = korvel::Ok();
    for (;;) {
      uint8_t ch;
      ssize_t r = ::read(fd_, &ch, 1);
      if (r < 0 && errno == EINTR) continue;
      // Failures leave the loop by break and not by return, so that the echo setting is restored
      // below on each path.
      if (r < 0) {
        st = Fail(fmt::format("read the console: {}", sysErr(errno)));
        break;
      }
      if (r == 0) {
        st = Fail("read the console: EOF");
        break;
      }
      if (ch == '\n') break;
      if (n < buf.size()) buf[n] = ch;
      ++n;
      ch = 0;
    }
    // Must run before any return. Otherwise the terminal would stay silent after the program ends.
    if (tty) (void)::tcsetattr(fd_, TCSANOW, &saved);
    // The user's Enter was not echoed, so the line break is written here.
    put(out_, "\n");
    if (!st) {
      // A failed read may have left part of a secret in the buffer, and the caller gets no length
      // for it.
      ceremony::Zero(buf);
      return Fail(st.error());
    }
    while (n > 0 && n <= buf.size() && buf[n - 1] == '\r') buf[--n] = 0;
    return n;
  }

 private:
  int fd_;
  std::FILE* out_;
};

Result<std::unique_ptr<ceremony::Console>> defaultOpener(std::FILE* err) {
  // Tests descriptor 0, the one handed to TTYConsole. Prompts go to err, which keeps the JSON
  // answer on the other stream free of them.
  if (!::isatty(0))
    return Fail(
        "shares are typed at the keyboard: stdin must be a terminal (never a pipe or a file)");
  return TTYConsole(0, err);
}

// Compares the device numbers of the two file systems. A failed stat is an error and not
// "different", so openSheetsDir refuses when it can't tell.
Result<bool> sameVolumeLinux(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
    return Fail(fmt::format("no volume name for {} or {}", Quote(a), Quote(b)));
  return sa.st_dev == sb.st_dev;
}

// The computer's own disk: a block device whose removable flag is 0, under
// no network filesystem. Drive types follow the Windows numbering the
// message names (0 unknown, 2 removable, 4 remote).
Status fixedDriveLinux(const std::string& path) {
  // The refusals share one message and differ in the type number, and a failed probe counts as
  // type 0. A drive passes only on positive proof.
  auto refuse = [&](int type) {
    return Fail(fmt::format(
        "{} is on a removable, remote or unknown drive (type {}): the sheets go on the laptop's "
        "own disk",
        path, type));
  };
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) != 0) return refuse(0);
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
      return refuse(4);
    default:
      break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(0);
  unsigned maj = major(st.st_dev), min = minor(st.st_dev);
  // Major number 0 is used for file systems without a block device of their own, such as tmpfs, so
  // there is no disk to ask about.
  if (maj == 0) return refuse(0);
  std::string dev = fmt::format("/sys/dev/block/{}:{}", maj, min);
  // A whole disk has its own `removable` file. A partition does not, but its sysfs directory lies
  // inside that of the disk: for 8:1 the first path fails and `8:1/../removable`, followed through
  // the link, reads the flag of the disk.
  for (std::string f : {dev + "/removable", dev + "/../removable"}) {
    std::ifstream in(f);
    int v = -1;
    // The first file that yields a number decides. If neither does, the refusal after the loop
    // applies.
    if (in >> v) return v == 0 ? korvel::Ok() : refuse(2);
  }
  return refuse(0);
}

// Writes the bytes and waits for the sync, leaving the descriptor open for the caller to close.
// write may accept fewer bytes than asked, so the loop goes on from done: of 100 bytes with 60
// taken, the next call gets the last 40.
Status writeSyncFd(int fd, std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("write: {}", sysErr(errno)));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail(fmt::format("sync: {}", sysErr(errno)));
  return korvel::Ok();
}

// Works on the text of the path apart from asking for the current directory, so it doesn't need
// the path to exist and doesn't resolve links. On failure the result is empty and ec is set.
std::string cleanAbs(const std::string& p, std::error_code& ec) {
  fs::path abs = fs::absolute(p, ec);
  if (ec) return "";
  return abs.lexically_normal().string();
}

// The absolute path with links resolved when that works, cleaned.
Result<std::string> resolve(const std::string& p) {
  std::error_code ec;
  std::string abs = cleanAbs(p, ec);
  if (ec) return Fail(ec.message());
  fs::path real = fs::canonical(abs, ec);
  if (!ec) return real.lexically_normal().string();
  // canonical fails for a path that does not exist. The cleaned path is then returned with its
  // links unresolved, so a caller that needs an existing directory has to check that itself.
  return abs;
}

// Where the sheets go.
class Destination {
 public:
  virtual ~Destination() = default;
  // Sends one sheet; the path of a sheet file, or "".
  virtual Result<std::string> Send(const std::string& id, std::span<const uint8_t> sheet) = 0;
  virtual void Close() {}
};

// Sends sheets straight to an open descriptor, which it owns from construction on. Send returns an
// empty path because no sheet file is made.
class Printer final : public Destination {
 public:
  explicit Printer(int fd) : fd_(fd) {}
  ~Printer() override { Close(); }
  Result<std::string> Send(const std::string&, std::span<const uint8_t> sheet) override {
    size_t done = 0;
    while (done < sheet.size()) {
      ssize_t n = ::write(fd_, sheet.data() + done, sheet.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fmt::format("write: {}", sysErr(errno)));
      done += static_cast<size_t>(n);
    }
    return std::string();
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // runNew closes explicitly and the destructor closes again. The -1 stops the second call from
    // closing a descriptor number that has since been given to something else.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Shows one sheet at a time on the console and waits for Enter. The console is borrowed; RunKeys
// owns it and keeps it open for the whole run.
class HandCopy final : public Destination {
 public:
  explicit HandCopy(ceremony::Console* c) : c_(c) {}
  Result<std::string> Send(const std::string& id, std::span<const uint8_t> sheet) override {
    // The escape sequence clears the screen and moves the cursor to the top left, so one sheet is
    // visible at a time.
    c_->Printf("\x1b[2J\x1b[H");
    c_->Printf(std::string_view(reinterpret_cast<const char*>(sheet.data()), sheet.size()));
    c_->Printf("\n");
    auto line = c_->ReadLine(
        fmt::format("copy sheet {} by hand, check it, then press Enter to clear the screen: ", id));
    // Comes before the check of the read, so the share leaves the screen even when reading the
    // Enter key failed.
    c_->Printf("\x1b[2J\x1b[H");
    if (!line) return Fail(line.error());
    return std::string();
  }

 private:
  ceremony::Console* c_;
};

// Writes each sheet to a file named after its id and returns the path, which ends up in the
// record's sheet_files.
class SheetsDir final : public Destination {
 public:
  explicit SheetsDir(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> Send(const std::string& id, std::span<const uint8_t> sheet) override {
    // Repeated for each sheet although openSheetsDir has checked the same directory, because a
    // path can change between the two.
    if (Status st = noLinkInPath(dir_); !st) return Fail(Error::Prefix("--sheets-dir", st.error()));
    std::string path = join(dir_, id + ".txt");
    // O_EXCL makes the open fail on an existing file, so an earlier sheet is never overwritten,
    // and that failure returns before the unlink below can touch it. Mode 0600 limits the file to
    // its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, sysErr(errno)));
    while (!sheet.empty() && sheet.back() == '\f') sheet = sheet.first(sheet.size() - 1);
    Status st = writeSync()(fd, sheet);
    int closed = ::close(fd);
    // A close error counts only when the write succeeded; otherwise the earlier error, the more
    // useful one, is kept.
    if (st && closed != 0) st = Fail(fmt::format("close {}: {}", path, sysErr(errno)));
    if (!st) {
      ::unlink(path.c_str());
      return Fail(st.error());
    }
    return path;
  }

 private:
  std::string dir_;
};

// Opens path for writing if it is a character device. In a test run a regular file or a missing
// path is accepted too, and is created on demand. Block devices, directories and pipes are refused
// in both cases.
Result<std::unique_ptr<Destination>> openPrinter(const keysCmd& c, const std::string& path) {
  struct stat st {};
  bool missing = false, regular = false;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path goes on to the common refusal below; other stat errors are reported with
    // their own cause.
    if (errno != ENOENT) return Fail(fmt::format("--printer {}: {}", path, sysErr(errno)));
    missing = true;
  } else {
    regular = S_ISREG(st.st_mode);
  }
  bool chr = !missing && S_ISCHR(st.st_mode);
  bool in_file = c.test && (missing || regular);
  if (!chr && !in_file)
    return Fail(fmt::format(
        "--printer {} is not a printer device (a character device such as /dev/usb/lp0): a share "
        "must never be written to a disk",
        path));
  // O_APPEND applies to the test file only: the three sheets, and those of a later run, follow one
  // another in it and earlier ones are kept.
  int flags = O_WRONLY | O_CLOEXEC | (in_file ? O_CREAT | O_APPEND : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Fail(fmt::format("open the printer: open {}: {}", path, sysErr(errno)));
  return std::unique_ptr<Destination>(new Printer(fd));
}

// Accepts a directory for share sheets only if it has no links in its path, exists, lies outside
// --out and any public folder, is on another volume than --out and is on a fixed drive. The order
// matters: the later tests work on the resolved path that the earlier ones establish. A test that
// can't be decided counts as a refusal.
Result<std::unique_ptr<Destination>> openSheetsDir(const keysCmd& c, const std::string& dir) {
  auto wrap = [&](const Error& e) {
    return Fail(Error::Wrapped(fmt::format("--sheets-dir {}: {}", dir, e.text()), e));
  };
  // Runs on the path as given, since after resolving there would be no link left to find.
  if (Status st = noLinkInPath(dir); !st) return wrap(st.error());
  auto real = resolve(dir);
  if (!real) return wrap(real.error());
  std::error_code ec;
  if (!fs::is_directory(*real, ec))
    return Fail(fmt::format("--sheets-dir {} is not an existing directory", dir));
  auto out = resolve(c.out);
  if (!out) return Fail(fmt::format("--out {}: {}", c.out, out.error().text()));
  // Relative to /m/out, /m/out/a gives "a" and /m/out itself gives ".", and both are refused.
  // /m/outer gives "../outer" and passes, which a plain prefix comparison would get wrong.
  fs::path rel = fs::path(*real).lexically_relative(*out);
  std::string r = rel.string();
  if (!rel.empty() && r != ".." && !r.starts_with("../"))
    return Fail(fmt::format(
        "--sheets-dir {} is PUBLIC-OUT ({}) or inside it: a share never goes on PUBLIC-OUT", dir,
        c.out));
  std::string elem;
  // Runs one step past the end, so the last element, which has no slash after it, is compared as
  // well. Names are compared whole and in lower case: /x/Public-Out/y is refused, /x/public-outer
  // is not.
  for (size_t i = 0; i <= real->size(); ++i) {
    if (i == real->size() || (*real)[i] == '/' || (*real)[i] == '\\') {
      std::string lower = elem;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "public-in" || lower == "public-out")
        return Fail(fmt::format(
            "--sheets-dir {} is under a {} folder: a share never goes on the public stick", dir,
            elem));
      elem.clear();
    } else {
      elem += (*real)[i];
    }
  }
  auto same = sameVolumeOS()(*real, *out);
  if (!same)
    return Fail(fmt::format("--sheets-dir {}: can't tell its volume from --out's ({}): refusing",
                            dir, same.error().text()));
  if (*same)
    return Fail(fmt::format(
        "--sheets-dir {} is on the same volume as --out ({}): the sheets go on the laptop's own "
        "disk, never the stick",
        dir, c.out));
  if (Status st = fixedDriveOS()(*real); !st) return wrap(st.error());
  // The resolved path is handed on, so the sheets go to the directory that was tested.
  return std::unique_ptr<Destination>(new SheetsDir(*real));
}

// The record of a successful `new`. It holds public values, sheet ids and file paths; no share or
// secret may be added, since it is printed.
struct newResult {
  bool ok = true;
  std::string kind, kid, set, pub_file, pub;
  std::vector<std::string> sheets, sheet_files;
  bool test = false;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"sheet_files", "test"};
};
BOOST_DESCRIBE_STRUCT(newResult, (), (ok, kind, kid, set, pub_file, pub, sheets, sheet_files, test))

std::string today() {
  CivilTime t = Civil(Now());
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

}  // namespace

// This and the next four functions each return a reference to a function-local static, so an
// assignment through the call replaces the operation for the whole process. The static is built at
// first use, which makes a call from another file's initialiser possible.
ConsoleOpener& openConsole() {
  static ConsoleOpener f = defaultOpener;
  return f;
}
std::function<void(const ceremony::Wiper&)>& postWipe() {
  // Does nothing by default. RunKeys calls it after the wipe, with the Wiper still alive.
  static std::function<void(const ceremony::Wiper&)> f = [](const ceremony::Wiper&) {};
  return f;
}
std::function<Result<bool>(const std::string&, const std::string&)>& sameVolumeOS() {
  static std::function<Result<bool>(const std::string&, const std::string&)> f = sameVolumeLinux;
  return f;
}
std::function<Status(const std::string&)>& fixedDriveOS() {
  static std::function<Status(const std::string&)> f = fixedDriveLinux;
  return f;
}
std::function<Status(int, std::span<const uint8_t>)>& writeSync() {
  static std::function<Status(int, std::span<const uint8_t>)> f = writeSyncFd;
  return f;
}

std::unique_ptr<ceremony::Console> TTYConsole(int fd, std::FILE* out) {
  return std::make_unique<TTY>(fd, out);
}

// Succeeds when the path and each parent up to the root is a real directory or a regular file.
// lstat is used throughout because it reports a link itself and not its target.
Status noLinkInPath(const std::string& path) {
  if (path.starts_with("//") || path.starts_with("\\\\"))
    return Fail(
        fmt::format("{} is a network (UNC) path: the sheets go on the laptop's own disk", path));
  std::error_code ec;
  std::string abs = cleanAbs(path, ec);
  if (ec) return Fail(ec.message());
  fs::path p(abs);
  struct stat st {};
  // A path that does not exist passes here without its parents being looked at. openSheetsDir
  // rejects it afterwards with its directory test.
  if (::lstat(abs.c_str(), &st) != 0 && errno == ENOENT) return korvel::Ok();
  for (;;) {
    std::string el = p.string();
    if (::lstat(el.c_str(), &st) != 0)
      return Fail(
          fmt::format("{}: {}: refusing (every element must be checkable)", el, sysErr(errno)));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
      return Fail(fmt::format("{} is a link or junction: give the real directory", el));
    fs::path parent = p.parent_path();
    // The root is its own parent, which ends the walk: /a/b is checked as /a/b, /a and /.
    if (parent == p) return korvel::Ok();
    p = parent;
  }
}

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes a public output into the --out directory and returns its path. O_EXCL refuses a name that
// already exists, so no earlier key or signature is replaced, and the mode lets others read the
// file.
Result<std::string> writeNew(const keysCmd& c, const std::string& name, std::string_view bytes) {
  std::string path = join(c.out, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return Fail(fmt::format("write {}: open {}: {} (PUBLIC-OUT must not already hold it)", path,
                            path, sysErr(errno)));
  Status st = writeSync()(fd, AsBytes(bytes));
  int closed = ::close(fd);
  if (!st) return Fail(st.error());
  if (closed != 0) return Fail(fmt::format("close {}: {}", path, sysErr(errno)));
  return path;
}

std::string fileSHA(std::string_view bytes) { return Sha256Hex(bytes); }

Result<ceremony::Rebuilt> enter(const keysCmd& c, ceremony::KeyKind kind, int64_t n) {
  // Checked before the console is opened, so a missing share count is reported without a prompt.
  // The flag's default of 0 falls under it as well.
  if (n < 2) return Fail(fmt::format("--{}-shares 2 (the threshold) is required", kind));
  auto con = c.console();
  if (!con) return Fail(con.error());
  return ceremony::EnterShares(**con, *c.wiper, kind, static_cast<int>(n));
}

// Splits at commas, trims white space and drops empty items: "a, ,b," gives a and b. An empty
// string gives an empty list. Lists that are matched by position therefore can't hold a place open
// with an empty item.
std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    std::string_view item =
        v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
      item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
      item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Returns the contents in the order of the paths with outer white space removed, such as a final
// newline. The first file that can't be read fails the whole call.
Result<std::vector<std::string>> readFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    auto text = ReadFile(p);
    if (!text) return Fail(text.error());
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    out.emplace_back(t);
  }
  return out;
}

// Makes the key, sends its three sheets and writes the public file, in that order. The request and
// the destination are checked before a secret exists, so a refusal there leaves nothing to clean
// up. Once the destination is open, each exit closes it.
Answer runNew(const keysCmd& c) {
  const Flags& f = *c.flags;
  Result<ceremony::KeyKind> parsed = ceremony::ParseKeyKind(f.kind);
  // The parser also accepts the emergency kind, which this verb does not make.
  if (!parsed || *parsed == ceremony::KeyKind::kEmergency)
    return Refuse("--kind root or --kind recovery");
  const ceremony::KeyKind kind = *parsed;
  if (f.shares != 3 || f.threshold != 2)
    return Refuse("decision 77 is 2-of-3: --shares 3 --threshold 2");
  std::string pub_name = Text(kind) + ".pub";
  // An early answer ahead of any sheet. The exclusive open in writeNew still decides at the end,
  // in case the file appears in between.
  if (exists(join(c.out, pub_name)))
    return Refuse(fmt::format("{} already exists in {}", pub_name, c.out));
  // Starts as a failure, since a Result has to hold something before one of the three branches
  // fills it.
  Result<std::unique_ptr<Destination>> dest = Fail("no destination");
  if (!f.sheets_dir.empty()) {
    dest = openSheetsDir(c, f.sheets_dir);
  } else if (f.printer == "-") {
    auto con = c.console();
    if (!con) return Refuse(con.error());
    dest = std::unique_ptr<Destination>(new HandCopy(*con));
  } else {
    dest = openPrinter(c, f.printer);
  }
  if (!dest) return Refuse(dest.error());
  Destination& d = **dest;

  // The Wiper owns this memory and the span only points into it, so the secret must not be used
  // after RunKeys wipes.
  std::span<uint8_t> secret = c.wiper->New(ceremony::kSecretSize);
  // The comma runs Close first and then returns the refusal; the returns below use the same form.
  if (Status st = ceremony::NewSecret(kind, secret); !st) return d.Close(), Refuse(st.error());
  auto pub = ceremony::PublicFromSecret(kind, secret);
  if (!pub) return d.Close(), Refuse(pub.error());
  auto shares = ceremony::Split(secret, 3, 2);
  if (!shares) return d.Close(), Refuse(shares.error());
  // The shares' bytes move into the Wiper: they live until it zeroes them.
  std::vector<std::pair<uint8_t, std::span<uint8_t>>> kept_shares;
  for (ceremony::Share& s : *shares) kept_shares.emplace_back(s.X, c.wiper->Adopt(std::move(s.Y)));
  newResult r;
  r.kind = Text(kind);
  r.set = ceremony::SetID(kind, *pub);
  r.kid = ceremony::KeyID(kind, *pub);
  r.test = c.test;
  std::string date = f.date.empty() ? today() : f.date;
  // Stops at the first sheet that fails. The public file is not written then, so a key with
  // missing sheets never gets its .pub file.
  for (auto [x, y] : kept_shares) {
    std::string id = ceremony::SheetID(kind, x);
    ceremony::Sheet sheet{kind, r.set, r.kid, x, y, 3, 2, date, c.test};
    auto text = ceremony::Render(sheet);
    if (!text) return d.Close(), Refuse(fmt::format("print sheet {}: {}", id, text.error().text()));
    // The rendered text contains the share, so it too is handed to the Wiper before it is sent.
    std::span<uint8_t> kept = c.wiper->Keep(std::move(*text));
    auto sent = d.Send(id, kept);
    if (!sent) return d.Close(), Refuse(fmt::format("print sheet {}: {}", id, sent.error().text()));
    r.sheets.push_back(id);
    // Only a sheets directory returns a path; for a printer or a hand copy the list stays empty.
    if (!sent->empty()) r.sheet_files.push_back(*sent);
  }
  std::string encoded = ceremony::EncodePub(kind, *pub);
  auto path = writeNew(c, pub_name, encoded);
  // Closed before the write result is examined, so one call covers both outcomes.
  d.Close();
  if (!path) return Refuse(path.error());
  r.pub_file = *path;
  // Drops the last character of the encoded text for the record, while the file keeps the text in
  // full.
  r.pub = encoded.substr(0, encoded.size() - 1);
  return Ok(r);
}

namespace keys_cmd {

// Every flag of every verb: one set, as each verb reads only its own.
void defineFlags(FlagSet& fs, Flags& f) {
  fs.Bool("i-know-im-online", &f.online,
          "TEST ONLY: run with a network interface up (sheets are marked TEST ONLY)");
  fs.String("out", &f.out, "the directory public outputs are written to (PUBLIC-OUT)");
  fs.String("kind", &f.kind, "root | recovery");
  fs.Int("shares", &f.shares, "shares to make");
  fs.Int("threshold", &f.threshold, "shares that rebuild the key");
  fs.Bool("print-shares", &f.print_shares,
          "print the share sheets (required: the sheets are the only copy)");
  fs.String("printer", &f.printer,
            "the USB printer device, or - to show each sheet on screen for a hand copy");
  fs.String("sheets-dir", &f.sheets_dir,
            "PILOT-GRADE (decision 175): write each sheet to <dir>/<id>.txt to print, then "
            "delete; never PUBLIC-OUT");
  fs.String("date", &f.date, "the date printed on the sheets");
  fs.Int("root-shares", &f.root_shares, "root shares to enter");
  fs.Int("recovery-shares", &f.recovery_shares, "recovery shares to enter");
  fs.String("allocator-pub", &f.allocator_pub,
            "the allocator's public key file (from `korvel signer allocator show`)");
  fs.String("kid", &f.kid, "the allocator's kid, as written on the log sheet");
  fs.String("not-after", &f.not_after,
            "the delegation's not_after: YYYY-MM-DD (00:00 UTC) or RFC 3339");
  fs.Int("seq", &f.seq, "the delegation's seq (1 at genesis; +1 per allocator rotation)");
  fs.Int("from-gseq", &f.from_gseq, "the first registry gseq the allocator signs (0 at genesis)");
  fs.Int("new-root-shares", &f.new_root_shares, "the new root's shares to enter");
  fs.String("new-root-pub", &f.new_root_pub,
            "the new root's root.pub (from its own `keys new --kind root`)");
  fs.Int("from-delegation-seq", &f.from_delegation_seq,
         "the first allocator delegation seq the new root signs");
  fs.String("rollovers", &f.rollovers,
            "comma-separated root-rollover files, oldest first (verify-delegation, "
            "verify-rollover, verify-trust; sign-trust with --prev across a rollover)");
  fs.String("root-pub", &f.root_pub, "root.pub");
  fs.String("recovery-pub", &f.recovery_pub, "recovery.pub");
  fs.String("request", &f.request,
            "the signer's re-seal request (from `korvel signer reseal --request-out`)");
  fs.String("object", &f.object, "an escrow object (<ref>.escrow.json)");
  fs.String("to-signer-request", &f.to_signer_request,
            "the fresh signer's import request (from `korvel signer import-key --request-out`)");
  fs.String("release-pub", &f.release_pub,
            "comma-separated release key files (PUBLIC-IN), as the release-signing tool writes "
            "them");
  fs.String("release-kid", &f.release_kid,
            "comma-separated kids of --release-pub, in order, as written on the log sheet");
  fs.String("canary-pub", &f.canary_pub, "comma-separated canary key files (PUBLIC-IN)");
  fs.String("canary-kid", &f.canary_kid,
            "comma-separated kids of --canary-pub, in order, as written on the log sheet");
  fs.Int("trust-version", &f.trust_version, "trust.json version (default: 1, or --prev's + 1)");
  fs.String("expires-at", &f.expires_at,
            "trust.json expires_at: YYYY-MM-DD (00:00 UTC) or RFC 3339");
  fs.String("authenticode", &f.authenticode,
            "comma-separated accepted Authenticode signers: thumbprints (SHA-1) or eku:<Artifact "
            "Signing profile OID> (decision 288)");
  fs.String("min-counters", &f.min_counters,
            "comma-separated kind=N counter floors (a revocation raises them)");
  fs.String("prev", &f.prev,
            "the trust.json in force (its .sig beside it): the new one must be its successor");
  fs.Bool("first", &f.first,
          "sign-trust: no trust.json is published yet (otherwise --prev is required)");
  fs.String("sig", &f.sig, "verify-trust: the signature file (default <trust.json>.sig)");
  fs.Int("min-trust-version", &f.min_trust_version,
         "verify-trust: refuse a version below this floor");
}

// The verb's run.
Answer runVerb(const std::string& verb, const keysCmd& c, const Flags& f) {
  if (verb == "new") {
    // The flag must be given even when the sheets go to a file or the screen, so no key is made
    // without an explicit request for its sheets.
    if (!f.print_shares)
      return Refuse("--print-shares is required: the printed sheets are the only copy of the key");
    // --printer has a default, so its value can't show whether it was typed; printer_given can.
    if (!f.sheets_dir.empty() && f.printer_given)
      return Refuse("--sheets-dir and --printer: pick one");
    return runNew(c);
  }
  if (verb == "sign-delegation") return runSignDelegation(c);
  if (verb == "verify-delegation") return runVerifyDelegation(c);
  if (verb == "sign-rollover") return runSignRollover(c);
  if (verb == "verify-rollover") return runVerifyRollover(c);
  if (verb == "sign-trust") return runSignTrust(c);
  if (verb == "verify-trust") return runVerifyTrust(c);
  if (verb == "test-root") return runTestRoot(c);
  if (verb == "test-recovery") return runTestRecovery(c);
  if (verb == "reseal") return runReseal(c);
  if (verb == "unescrow") return runUnescrow(c);
  // A usage error and not a refusal, which matters to the choice of exit code in RunKeys.
  return Usage(fmt::format("unknown verb {} ({})", Quote(verb), kVerbs));
}

}  // namespace keys_cmd

// Returns 0 for success, 1 for bad flags, usage errors and refused verbs, and 2 when a checking
// verb says no or the machine is online without the test flag. Both outcomes of a verb go to out
// as JSON, while usage, warnings and prompts go to err.
int RunKeys(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  if (words.empty()) {
    put(err,
        "usage: korvel keys "
        "new|sign-delegation|verify-delegation|sign-rollover|verify-rollover|sign-trust|verify-"
        "trust|test-root|test-recovery|reseal|unescrow [flags]\n");
    return 1;
  }
  const std::string& verb = words[0];
  Flags f;
  FlagSet fs("korvel keys " + verb);
  fs.SetOutput([err](std::string_view t) { put(err, t); });
  keys_cmd::defineFlags(fs, f);
  auto args = ParseInterspersed(fs, std::vector<std::string>(words.begin() + 1, words.end()));
  if (!args) return 1;
  f.args = *args;
  f.printer_given = fs.IsSet("printer");

  // These three check existing files against public keys, so they may run on a networked machine
  // and skip the offline test.
  bool verify = verb == "verify-delegation" || verb == "verify-rollover" || verb == "verify-trust";
  if (!verify) {
    // Happens before the Wiper and the console exist, so on a networked machine the program stops
    // before it asks for a share.
    if (Status st = ceremony::CheckOffline(); !st) {
      if (!f.online) {
        printError(out,
                   fmt::format("{}; unplug or disable it (--i-know-im-online is for tests only)",
                               st.error().text()));
        return 2;
      }
      put(err, fmt::format("korvel keys: WARNING: {}; running anyway (--i-know-im-online): TEST "
                           "ONLY\n",
                           st.error().text()));
    }
  }

  ceremony::Wiper wiper;
  std::unique_ptr<ceremony::Console> console;
  keysCmd c;
  c.wiper = &wiper;
  c.out = f.out;
  // Follows the flag and not the network state: with --i-know-im-online the sheets are marked as
  // test sheets even if the machine is offline.
  c.test = f.online;
  c.flags = &f;
  // Opens the console at first use and returns the same one afterwards, so a verb that needs no
  // typed input also works without a terminal. The pointer is borrowed and is valid until RunKeys
  // returns.
  c.console = [&]() -> Result<ceremony::Console*> {
    if (!console) {
      auto opened = openConsole()(err);
      if (!opened) return Fail(opened.error());
      console = std::move(*opened);
    }
    return console.get();
  };

  Answer a = keys_cmd::runVerb(verb, c, f);
  int code = 0;
  if (a.err) {
    printError(out, a.err->text());
    // A failed verify-trust gives 2, so a script can tell a negative result from a usage error,
    // which gives 1. A refused `new` also gives 1.
    code = verify && !a.usage ? 2 : 1;
  } else {
    printAnswer(out, a.json);
  }
  // Reached on success and on failure, because verbs report errors as an Answer and don't leave
  // this function. It comes after printing and must stay behind the last use of any span from the
  // Wiper.
  wiper.Wipe();
  postWipe()(wiper);
  return code;
}

}  // namespace korvel::cmd::keys
