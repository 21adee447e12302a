/*
 * Dumps a database with an outside program into a new file, then records the file's hash, size and
 * schema version in db_backups. Backup first checks the tag and the program's path, then opens the
 * record connection and reads the schema version, and only then makes the directory and file, so
 * an early refusal leaves nothing on disk. SplitPassword divides the dump connection string so
 * that the password can travel apart from it. The record connection stays open during the dump and
 * takes the final INSERT.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/child.h"
#include "base/gotext.h"
#include "base/sha256.h"
#include "store/bootstrap.h"
#include "store/conn.h"

extern char** environ;

namespace korvel::store {

namespace {

// Lower-cases an initial ASCII capital so that the system's text reads on after "open <path>:".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, const std::string& path, int e) {
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(e)));
}

// Makes the directory and its missing parents with the given mode.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  // The recursion ends at "/", which is its own parent, and at a relative first part such as "a",
  // whose parent is empty.
  if (!parent.empty() && parent != std::filesystem::path(dir))
    KORVEL_TRY(MkdirAll(parent.string(), mode));
  // EEXIST passes because another process may have made the directory since the stat. It also
  // covers "a/b/": its parent is "a/b", which the recursion has just made.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(PathError("mkdir", dir, errno));
  return Ok();
}

// The environment of this process with PGPASSWORD replaced by the given one.
std::vector<std::string> DumpEnv(const std::string& password) {
  std::vector<std::string> env;
  // An inherited entry is dropped rather than left beside the new one, as a duplicate name would
  // leave it open which value the child reads. "PGPASSWORD=" is 11 bytes.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PGPASSWORD=", 11) != 0) env.emplace_back(*e);
  env.push_back("PGPASSWORD=" + password);
  return env;
}

// Hashes and measures the file.
Status HashFile(const std::string& path, std::string* sha, int64_t* size) {
  // Reads in 64 KiB pieces, so memory use doesn't grow with the dump. sha and size are set only on
  // success.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Sha256Hasher h;
  char buf[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    total += n;
  }
  ::close(fd);
  Digest d = h.Finish();
  *sha = HexEncode(std::span<const uint8_t>(d.data(), d.size()));
  *size = total;
  return Ok();
}

// Quotes a value for a libpq key=value string: it's becomes 'it\'s'. The quotes also keep values
// with blanks, and empty ones, whole.
std::string KeywordValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitPassword(std::string_view url) {
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    auto parsed = boost::urls::parse_uri(url);
    // The URL itself stays out of the message: it holds the password.
    if (!parsed) return Fail("the dump URL does not parse: " + parsed.error().message());
    boost::urls::url u(*parsed);
    std::string password = u.has_password() ? std::string(u.password()) : "";
    u.remove_password();
    // A password given as a query parameter is taken out the same way.
    auto params = u.params();
    for (auto it = params.find("password"); it != params.end(); it = params.find("password")) {
      if (password.empty()) password = std::string((*it).value);
      params.erase(it);
    }
    if (u.encoded_query().empty()) u.remove_query();
    return std::pair<std::string, std::string>(std::string(u.buffer()), password);
  }
  std::string s(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(s.c_str(), &err);
  if (!opts) {
    // libpq's message can quote part of the string, so it is freed and not passed on.
    if (err) PQfreemem(err);
    return Fail("the dump connection string does not parse");
  }
  std::string rest, password;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // libpq returns an entry for each option it knows; a null val means that nothing set it.
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "password") == 0) {
      password = o->val;
      continue;
    }
    if (!rest.empty()) rest += ' ';
    rest += std::string(o->keyword) + "=" + KeywordValue(o->val);
  }
  PQconninfoFree(opts);
  return std::pair<std::string, std::string>(rest, password);
}

Result<BackupResult> Backup(const Context& ctx, const std::string& pg_dump,
                            std::string_view dump_url, std::string_view record_conn,
                            const std::string& dir, std::string_view tag) {
  if (!BackupTagForm(tag)) return Fail("backup: invalid tag " + Quote(tag));
  if (pg_dump.empty()) return Fail("backup: no pg_dump binary configured");
  Result<std::unique_ptr<Conn>> conn = Conn::Connect(ctx, record_conn);
  if (!conn) return Fail(Error::Prefix("backup: connect", conn.error()));
  Conn& c = **conn;
  int64_t schema = 0;
  if (Status st =
          c.QueryRow(ctx, "SELECT coalesce(max(version), 0) FROM schema_migrations").Scan(&schema);
      !st)
    return Fail(Error::Prefix("backup: schema version", st.error()));
  KORVEL_TRY(MkdirAll(dir, 0700));

  std::string path =
      (std::filesystem::path(dir) / (std::string(tag) + ".dump")).lexically_normal().string();
  // The empty file reserves the name: a dump never lands on an existing one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A tag already used in dir ends here, and the existing dump stays as it was.
  if (fd < 0) return Fail(Error::Prefix("backup", PathError("open", path, errno)));
  ::close(fd);

  auto [url, password] = KORVEL_TRY(SplitPassword(dump_url));
  // The password goes by the environment, never on the command line.
  ChildOutcome run =
      RunChild(ctx, pg_dump, {"--format=custom", "--no-owner", "--file=" + path, "--dbname=" + url},
               DumpEnv(password));
  // Removing the reserved file frees the tag for another try.
  if (run.err) {
    ::unlink(path.c_str());
    return Fail(fmt::format("backup: pg_dump: {}: {}", run.err->text(), run.output));
  }

  BackupResult res{std::string(tag), path, "", 0, schema};
  KORVEL_TRY(HashFile(path, &res.sha256, &res.bytes));
  // The reserved file was empty to begin with, so a size of 0 means the program reported success
  // and wrote nothing to it.
  if (res.bytes == 0) return Fail("backup: pg_dump wrote an empty file");
  if (Result<CommandTag> r = c.Exec(ctx,
                                    "INSERT INTO db_backups (tag, location, sha256, bytes, "
                                    "schema_version) VALUES ($1, $2, $3, $4, $5)",
                                    Args(res.tag, res.location, res.sha256, res.bytes, schema));
      !r)
    return Fail(Error::Prefix("backup: record", r.error()));
  return res;
}

}  // namespace korvel::store
