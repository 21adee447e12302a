/*
 * Loads an export directory into one Export value and stops at the first fault. Read takes
 * manifest.json first, checks its format, backup tag and required names, then lists the tree, then
 * reads and hashes each listed file into a map held in memory. Parsing starts only after the
 * hashes match and no unlisted file is left, and it works on those held bytes, so what is parsed
 * is exactly what was hashed. The helpers str, list, ints and rowJSON later turn a row's raw JSON
 * members into text, lists and integers.
 */
#include "importv0/export.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "base/gotext.h"
#include "base/sha256.h"
#include "policy/egress/text.h"
#include "protocol/strict_json.h"

namespace korvel::importv0 {
namespace {

constexpr size_t kMaxLine = 16 * 1024 * 1024;
constexpr std::array<std::string_view, 12> kRequired{
    "org.json",    "devices.jsonl", "names.jsonl",    "sites.jsonl",   "nat.jsonl", "egress.jsonl",
    "infra.jsonl", "ledger.jsonl",  "blocklist.json", "catalogs.json", "ca.crt",    "ca.key.hpke"};

Error exportErr(std::string_view detail) { return Error::Wrap(kErrExport, detail); }

Error symlinkErr(std::string_view path) {
  return exportErr(fmt::format("{} is a symlink: an export holds regular files only", path));
}

// A file's bytes, opened relative to the directory without following a link
// in any component, and only when it is a regular file.
Result<std::string> readNoFollow(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // O_NOFOLLOW guards the last component only; RESOLVE_NO_SYMLINKS covers the ones before it, and
  // RESOLVE_BENEATH refuses a path that climbs out of dirfd.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = int(syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  if (fd < 0) return Fail(std::strerror(errno));
  struct stat st {};
  // An open for reading also succeeds on a directory, hence the type test, made on the descriptor
  // so that it speaks of the very file that was opened.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("not a regular file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      close(fd);
      return Fail(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// The walk, in lexical order, without following links.
Status walk(const std::string& top, const std::string& rel, std::set<std::string>* present) {
  const std::string path = rel.empty() ? top : top + "/" + rel;
  DIR* d = opendir(path.c_str());
  if (!d) return Fail(exportErr(fmt::format("{}: {}", path, std::strerror(errno))));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the first fault found the same on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (lstat((top + "/" + r).c_str(), &st) != 0)
      return Fail(exportErr(fmt::format("{}/{}: {}", top, r, std::strerror(errno))));
    // lstat reports the link itself, so a link to a directory is refused here and never descended
    // into.
    if (S_ISLNK(st.st_mode)) return Fail(symlinkErr(top + "/" + r));
    if (S_ISDIR(st.st_mode)) {
      KORVEL_TRY(walk(top, r, present));
      continue;
    }
    // The manifest is left out, or the leftover check in Read would report it as unlisted.
    if (r != "manifest.json") present->insert(r);
  }
  return Ok();
}

// The name must be a key of kept: at() throws otherwise. Read calls this only for names in
// kRequired, after the loop that fills kept.
template <class T>
Status decodeFile(const std::map<std::string, std::string>& kept, std::string_view name, T* out) {
  if (Status st = protocol::StrictJSON(kept.at(std::string(name)), out); !st)
    return Fail(exportErr(fmt::format("{}: {}", name, st.error().text())));
  return Ok();
}

template <class T>
Status linesFile(const std::map<std::string, std::string>& kept, std::string_view name,
                 std::vector<T>* out) {
  if (Status st = readLines(kept.at(std::string(name)), out); !st)
    return Fail(exportErr(fmt::format("{}: {}", name, st.error().text())));
  return Ok();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string sha(std::string_view b) { return Sha256Hex(b); }

// Splits at each slash and tests every element: "a/" leaves an empty last element and "a/../b"
// holds "..", so both are refused, while "a..b/c" passes. A backslash or colon is refused anywhere
// in the name.
bool safeName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.starts_with('/'))
    return false;
  // Cleaning as a slash path must give the name back: no ".", "..", "//"
  // or trailing slash anywhere.
  size_t i = 0;
  for (;;) {
    size_t j = name.find('/', i);
    std::string_view el = name.substr(i, j == std::string_view::npos ? j : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return true;
}

std::string str(const json::RawJson& v) {
  std::string_view t = v.text;
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  if (t.empty() || t == "null") return "";
  if (t.front() == '"') return protocol::detail::Unquote(t.substr(1, t.size() - 2));
  // Returned before any parsing, so "1e3" and "2.50" keep their spelling instead of becoming a
  // rounded or reformatted number.
  if (t.front() == '-' || (t.front() >= '0' && t.front() <= '9')) return std::string(t);
  if (t == "true" || t == "false") return std::string(t);
  // Objects and lists go through Parse and Marshal, so their text can differ in layout from the
  // file's; text that won't parse comes back trimmed only.
  auto parsed = json::Parse(t);
  return parsed ? json::Marshal(*parsed) : std::string(t);
}

std::string str(const Row& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it == row.end() ? "" : str(it->second);
}

std::vector<std::string> list(const Row& row, std::string_view key) {
  auto it = row.find(std::string(key));
  if (it == row.end()) return {};
  auto v = json::Parse(it->second.text);
  if (!v) return {};
  return policy::egress::ParseList(*v);
}

std::vector<int64_t> ints(const std::vector<std::string>& l) {
  std::vector<int64_t> out;
  for (const std::string& s : l) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed: "1.5" stops at the point and is dropped, as is a value
    // outside the int64 range. "-3" is kept.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty() && s[0] != '+')
      out.push_back(n);
  }
  return out;
}

// Members come out in key order, the map's, not in the order of the file. Values are copied as raw
// text without a check.
std::string rowJSON(const Row& row) {
  std::string out = "{";
  for (const auto& [k, v] : row) {
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, k);
    out += ':';
    // A member with no text would leave nothing after the colon, which isn't JSON.
    out += v.text.empty() ? "null" : v.text;
  }
  return out + "}";
}

// Appends to out without clearing it, and records read before a failing line stay there.
template <class T>
Status readLines(std::string_view data, std::vector<T>* out) {
  size_t pos = 0;
  int64_t n = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    ++n;
    // Tested before trimming, so surrounding blanks and a carriage return count towards the limit.
    if (line.size() > kMaxLine) return Fail("token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    // Fresh for each line, so a member absent here can't keep the value of the line before.
    T rec{};
    if (Status st = protocol::StrictJSON(line, &rec); !st)
      return Fail(Error::Prefix(fmt::format("line {}", n), st.error()));
    out->push_back(std::move(rec));
  }
  return Ok();
}
// The header only declares the template, so a unit reading another record type needs a line here
// to link.
template Status readLines(std::string_view, std::vector<DeviceLine>*);
template Status readLines(std::string_view, std::vector<RowLine>*);
template Status readLines(std::string_view, std::vector<Row>*);

Result<Export> Read(const std::string& dir) {
  Export e;
  e.Dir = dir;
  // The top directory itself may not be a link.
  struct stat top {};
  if (lstat(dir.c_str(), &top) == 0 && S_ISLNK(top.st_mode)) return Fail(symlinkErr(dir));
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirfd < 0)
    return Fail(exportErr(fmt::format("manifest.json: open {}: {}", dir, std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{dirfd};

  auto mbytes = readNoFollow(dirfd, "manifest.json");
  if (!mbytes) return Fail(exportErr("manifest.json: " + mbytes.error().text()));
  e.ManifestS = sha(*mbytes);
  if (Status st = protocol::StrictJSON(*mbytes, &e.Manifest); !st)
    return Fail(exportErr("manifest.json: " + st.error().text()));
  const Manifest& m = e.Manifest;
  constexpr std::string_view kFormat = "korvel-v0-export/1";
  if (m.format != kFormat)
    return Fail(exportErr(fmt::format("format {}, want {}", Quote(m.format), Quote(kFormat))));
  if (m.backup_tag != "pre-korvel-" + m.org_slug)
    return Fail(exportErr(fmt::format(
        "backup tag {} isn't pre-korvel-{}: the export must follow the mandatory backup",
        Quote(m.backup_tag), m.org_slug)));
  for (std::string_view name : kRequired)
    if (!m.files.contains(std::string(name)))
      return Fail(
          exportErr(fmt::format("{} isn't in the manifest (missing evidence = fail)", name)));

  std::set<std::string> present;
  KORVEL_TRY(walk(dir, "", &present));

  std::map<std::string, std::string> kept;
  for (const auto& [name, listed] : m.files) {
    if (!safeName(name))
      return Fail(exportErr(fmt::format(
          "bad path {}: a manifest name is a clean, relative, slash-separated path", Quote(name))));
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Fail(symlinkErr(name));
    auto b = readNoFollow(dirfd, name);
    if (!b)
      return Fail(
          exportErr(fmt::format("{}: {} (missing evidence = fail)", name, b.error().text())));
    std::string got = sha(*b);
    // An exact text match: an upper-case digest in the manifest fails.
    if (got != listed)
      return Fail(exportErr(fmt::format("{}: sha256 {}, manifest says {}", name, got, listed)));
    // What stays in present after the loop is on disk but not listed.
    present.erase(name);
    kept.emplace(name, std::move(*b));
  }
  if (!present.empty())
    return Fail(exportErr(fmt::format("files not in the manifest: {}",
                                      FormatList({present.begin(), present.end()}))));

  KORVEL_TRY(decodeFile(kept, "org.json", &e.Org));
  if (e.Org.slug != m.org_slug)
    return Fail(exportErr(fmt::format("org.json slug {} isn't the manifest's {}", Quote(e.Org.slug),
                                      Quote(m.org_slug))));
  KORVEL_TRY(linesFile(kept, "devices.jsonl", &e.Devices));
  KORVEL_TRY(linesFile(kept, "names.jsonl", &e.Names));
  KORVEL_TRY(linesFile(kept, "sites.jsonl", &e.Sites));
  KORVEL_TRY(linesFile(kept, "nat.jsonl", &e.NAT));
  KORVEL_TRY(linesFile(kept, "egress.jsonl", &e.Egress));
  KORVEL_TRY(linesFile(kept, "infra.jsonl", &e.Infra));
  KORVEL_TRY(linesFile(kept, "ledger.jsonl", &e.Ledger));
  KORVEL_TRY(decodeFile(kept, "blocklist.json", &e.Blocklist));
  KORVEL_TRY(decodeFile(kept, "catalogs.json", &e.Catalogs));
  e.CAKey = ToBytes(kept.at("ca.key.hpke"));
  e.CAPEM = kept.at("ca.crt");
  // The cut of 7 is the length of "served/": "served/config/a.yml" becomes "config/a.yml". The
  // bytes are moved out of kept, so this has to be the last use of them.
  for (auto& [name, bytes] : kept)
    if (name.starts_with("served/")) e.Served.emplace(name.substr(7), std::move(bytes));
  return e;
}

}  // namespace korvel::importv0
