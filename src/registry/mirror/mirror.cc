/*
 * Turns the registry log into JSON files and writes them to a directory or an Azure blob
 * container. Publisher::Publish reads and folds the log, has MirrorFiles list what is due, and
 * hands each file to the sink in list order. A statement goes before the entry that names it and
 * the checkpoint goes last, so a pass that stops early leaves the old checkpoint standing. Both
 * sinks check the path first and accept an immutable file that already holds the same bytes, which
 * lets a failed or restarted pass repeat its puts.
 */
#include "registry/mirror/mirror.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <utility>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/random.h"
#include "registry/entry.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/http_send.h"
#include "signer/escrow/imds_token.h"
#include "signer/escrow/url_text.h"

namespace korvel::registry::mirror {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = "2023-11-03";
constexpr size_t kMaxRead = 1 << 20;

Error osErr(std::string_view what, const std::string& path, int err) {
  return Error::New(fmt::format("mirror: {} {}: {}", what, path, std::strerror(err)));
}

// [delegations, rollovers], each a list of byte strings in standard
// base64: what the next pass compares.
std::string fingerprint(const Input& in) {
  // Two separate lists keep a document that moves from the delegations to the rollovers from
  // giving the same fingerprint.
  std::vector<std::vector<Bytes>> lists(2);
  for (const std::string& d : in.Delegations) lists[0].push_back(ToBytes(d));
  for (const std::string& r : in.Rollovers) lists[1].push_back(ToBytes(r));
  return json::Marshal(lists);
}

// A JSON array of the embedded documents; "[]" when there are none.
std::string docArray(const std::vector<std::string>& docs) {
  // RawJson embeds each document as JSON, not as a quoted string: {"a":1} and {"b":2} become
  // [{"a":1},{"b":2}].
  std::vector<json::RawJson> out;
  out.reserve(docs.size());
  for (const std::string& d : docs) out.push_back({d});
  return json::Marshal(out);
}

// An absolute path would replace dir in this join, so callers run checkPath first, which refuses a
// leading slash.
std::string targetOf(const std::string& dir, std::string_view path) {
  return (std::filesystem::path(dir) / std::filesystem::path(std::string(path))).string();
}

// Adds the service's own error code when the header carries one, as in "mirror: azure: HTTP 403
// (AuthorizationFailure)".
Error azureErr(const net::Response& resp) {
  std::string code = resp.headers.Get("x-ms-error-code");
  if (code.empty()) return Error::New(fmt::format("mirror: azure: HTTP {}", resp.status));
  return Error::New(fmt::format("mirror: azure: HTTP {} ({})", resp.status, code));
}

Error differs(std::string_view path) { return Error::Wrap(kErrImmutable, path); }

// Creates dir and its missing parents, each 0755 whatever the umask.
Status mkdirAll(const std::filesystem::path& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return Ok();
  // Parents come first. The root is its own parent path, so the comparison ends the recursion
  // there.
  if (dir.has_parent_path() && dir.parent_path() != dir) KORVEL_TRY(mkdirAll(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another writer may create the folder between the stat and the mkdir; that counts as success.
    if (errno == EEXIST) return Ok();
    return Fail(osErr("create", dir.string(), errno));
  }
  // mkdir's mode is cut by the umask (077 would leave 0700), so the mode is set again here.
  if (::chmod(dir.c_str(), 0755) != 0) return Fail(osErr("chmod", dir.string(), errno));
  return Ok();
}

}  // namespace

std::string MirrorStatementPath(std::string_view hash) {
  return fmt::format("statements/{}.json", hash);
}

std::string MirrorEntryPath(int64_t gseq) { return fmt::format("entries/{}.json", gseq); }

Status checkPath(std::string_view path) {
  // The name class has no slash, so "entries/12.json" passes and "entries/a/b.json" doesn't. It
  // does admit dots, hence the separate test for "..".
  static const std::regex kRule(R"(^(?:(?:entries|statements)/)?[A-Za-z0-9_.-]{1,128}\.json$)");
  if (path.find("..") != std::string_view::npos ||
      !std::regex_match(path.begin(), path.end(), kRule))
    return Fail(fmt::format("mirror: bad path {}", Quote(path)));
  return Ok();
}

Result<std::vector<MirrorFile>> MirrorFiles(const State& st, int64_t from, const Input& in) {
  std::vector<MirrorFile> files;
  // Clamping before the cast matters: a negative from would turn into a huge index and skip every
  // entry.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < in.Entries.size(); ++i) {
    Result<ParsedEntry> e = ParseEntry(in.Entries[i]);
    if (!e) return Fail(Error::Prefix(fmt::format("mirror: entry {}", i), e.error()));
    // The index must equal gseq, because the file is named by gseq while Publisher counts what it
    // has written by index.
    if (e->E.gseq != static_cast<int64_t>(i))
      return Fail(fmt::format("mirror: entry {} holds gseq {}", i, e->E.gseq));
    auto s = in.Statements.find(e->E.statement);
    if (s == in.Statements.end())
      return Fail(fmt::format("mirror: entry {}: statement {} is missing", i, e->E.statement));
    files.push_back({MirrorStatementPath(e->E.statement), s->second, true});
    files.push_back({MirrorEntryPath(e->E.gseq), in.Entries[i], true});
  }
  // These three are listed on every call, even with no new entry, and are replaceable. Two entries
  // with distinct statements from 0 give 2 * 2 + 3 = 7 files; one more entry later gives 5.
  files.push_back({std::string(kDelegationsPath), docArray(in.Delegations), false});
  files.push_back({std::string(kRolloversPath), docArray(in.Rollovers), false});
  files.push_back({std::string(kCheckpointPath), json::Marshal(st.head), false});
  return files;
}

// --- the directory sink ---------------------------------------------------

Result<std::optional<Bytes>> DirSink::Get(const Context&, std::string_view path) const {
  KORVEL_TRY(checkPath(path));
  Result<std::string> data = ReadFile(targetOf(Dir, path));
  if (!data) {
    // A missing file is an empty optional and not an error, so Publish can tell a new mirror from
    // one it failed to read.
    if (IsNotExist(data.error())) return std::optional<Bytes>{};
    return Fail(data.error());
  }
  return std::optional<Bytes>{ToBytes(*data)};
}

Status DirSink::Put(const Context&, std::string_view path, std::span<const uint8_t> body,
                    bool immutable) const {
  KORVEL_TRY(checkPath(path));
  const std::string target = targetOf(Dir, path);
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  KORVEL_TRY(mkdirAll(folder));

  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 8; ++tries) {
    // The temporary file sits in the target's folder because rename and link can't cross file
    // systems. Its name doesn't end in ".json", so checkPath refuses it and Get can't return it.
    tmp = (folder / (".put-" + B64UrlEncode(RandomBytes(9)))).string();
    // O_EXCL makes a name clash fail with EEXIST, which the loop answers with a fresh random name,
    // up to 8 tries.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(osErr("create", tmp, errno));
  }
  if (fd < 0) return Fail(osErr("create", tmp, EEXIST));
  // The temporary file goes on every way out (after a rename it is gone).
  struct Remover {
    const std::string& path;
    int& fd;
    // Holds references, so it sees the final values of tmp and fd; a negative fd means there is
    // nothing left to close.
    ~Remover() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } remover{tmp, fd};

  // write may take only part of the body, so the loop goes on from at. An empty body skips it and
  // yields an empty file.
  for (size_t at = 0; at < body.size();) {
    ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osErr("write", tmp, errno));
    }
    at += static_cast<size_t>(n);
  }
  // Done before the file gets its real name, so readers don't meet it with the 0600 it was created
  // with.
  if (::fchmod(fd, 0644) != 0) return Fail(osErr("chmod", tmp, errno));
  int closing = fd;
  // Cleared before close so that Remover doesn't close the number again, when another thread may
  // already have reused it.
  fd = -1;
  if (::close(closing) != 0) return Fail(osErr("close", tmp, errno));

  if (!immutable) {
    // rename swaps the file in one step: a reader opens either the old content or the new, not a
    // half-written one.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail(osErr("rename", target, errno));
    return Ok();
  }
  // A hard link never replaces: of two racing writers exactly one creates
  // the file, the other compares.
  if (::link(tmp.c_str(), target.c_str()) == 0) return Ok();
  if (errno != EEXIST) return Fail(osErr("link", target, errno));
  Result<std::string> held = ReadFile(target);
  // A file that exists but can't be read can't be shown to be equal, so the error carries both
  // kErrImmutable and the cause.
  if (!held)
    return Fail(
        Error::Wrapped(fmt::format("{}: {}: {}", kErrImmutable.text(), path, held.error().text()),
                       Error::Join({kErrImmutable, held.error()})));
  // Sizes are compared first because std::equal takes its length from body alone and would run
  // past a shorter held file.
  if (AsBytes(*held).size() != body.size() ||
      !std::equal(body.begin(), body.end(), AsBytes(*held).begin()))
    return Fail(differs(path));
  return Ok();
}

// --- the blob sink ----------------------------------------------------------

Result<net::Response> BlobSink::send(const Context& ctx, net::ClientRequest req,
                                     size_t limit) const {
  if (Token == nullptr) return Fail("mirror: azure: managed identity: no token source");
  // The token is asked for on each request, so the comparing GET of an immutable Put asks again.
  Result<std::string> token = Token->Token(ctx);
  if (!token) return Fail(Error::Prefix("mirror: azure: managed identity", token.error()));
  req.headers.Set("x-ms-version", kVersion);
  req.headers.Set("Authorization", "Bearer " + *token);
  Result<net::Response> resp =
      signer::Send(ctx, HTTP, signer::SendOptions{.timeout = 30s, .limit = limit}, req);
  if (!resp) return Fail(Error::Prefix("mirror: azure", resp.error()));
  return resp;
}

Result<std::optional<Bytes>> BlobSink::Get(const Context& ctx, std::string_view path) const {
  KORVEL_TRY(checkPath(path));
  net::ClientRequest req{
      .method = "GET",
      .path = std::string(signer::TrimRightChar(ContainerURL, '/')) + "/" + std::string(path)};
  // One byte beyond the cap tells a larger blob from one of exactly 1 MiB.
  net::Response resp = KORVEL_TRY(send(ctx, std::move(req), kMaxRead + 1));
  if (resp.status == 404) return std::optional<Bytes>{};
  if (resp.status != 200) return Fail(azureErr(resp));
  if (resp.body.size() > kMaxRead)
    return Fail(fmt::format("mirror: azure: {} is larger than {} bytes", path, kMaxRead));
  return std::optional<Bytes>{ToBytes(resp.body)};
}

Status BlobSink::Put(const Context& ctx, std::string_view path, std::span<const uint8_t> body,
                     bool immutable) const {
  KORVEL_TRY(checkPath(path));
  const std::string url =
      std::string(signer::TrimRightChar(ContainerURL, '/')) + "/" + std::string(path);
  net::ClientRequest req{.method = "PUT", .path = url, .body = std::string(AsText(body))};
  req.headers.Set("x-ms-blob-type", "BlockBlob");
  req.headers.Set("x-ms-blob-content-type", "application/json");
  if (immutable) {
    // Makes the service create the blob only if none exists; a refusal comes back as 409 or 412
    // and leads to the comparison below.
    req.headers.Set("If-None-Match", "*");
    req.headers.Set("x-ms-blob-cache-control", "public, max-age=31536000, immutable");
  } else {
    req.headers.Set("x-ms-blob-cache-control", "public, max-age=60");
  }
  net::Response resp = KORVEL_TRY(send(ctx, std::move(req), 0));
  if (resp.status == 201) return Ok();
  // A replaceable file has no such precondition, so for it any status but 201 is an error.
  if (!immutable || (resp.status != 409 && resp.status != 412)) return Fail(azureErr(resp));
  // The blob exists: the same bytes are success, other bytes never replaced.
  net::Response held =
      KORVEL_TRY(send(ctx, net::ClientRequest{.method = "GET", .path = url}, body.size() + 1));
  if (held.status != 200) return Fail(azureErr(held));
  if (AsBytes(held.body).size() != body.size() ||
      !std::equal(body.begin(), body.end(), AsBytes(held.body).begin()))
    return Fail(differs(path));
  return Ok();
}

Result<BlobSink> NewBlobSink(std::string_view container_url, std::string_view client_id) {
  Result<signer::URLParts> u = signer::ParseURL(container_url);
  if (!u)
    return Fail(
        Error::Prefix(fmt::format("mirror: container URL {}", Quote(container_url)), u.error()));
  const std::string suffix = signer::Azure().blob_host_suffix;
  // Slashes at both ends are dropped before the test: "/mirror/" leaves "mirror" and passes,
  // "/a/b" still holds a slash and is refused.
  std::string_view path = u->escaped_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = signer::TrimRightChar(path, '/');
  // Get and Put append "/" and the file path to this URL, so a query or fragment would end up in
  // the middle of the address.
  bool ok = u->scheme == "https" && u->host.ends_with(suffix) && u->port.empty() && !path.empty() &&
            path.find('/') == std::string_view::npos && u->query.empty() && u->fragment.empty() &&
            !u->has_user;
  if (!ok)
    return Fail(fmt::format("mirror: container URL {} isn't https://<account>{}/<container>",
                            Quote(container_url), suffix));
  if (client_id.empty())
    return Fail("mirror: the container URL needs the managed identity's client_id");
  BlobSink s;
  s.ContainerURL = std::string(container_url);
  s.Token = std::make_shared<signer::IMDSToken>(std::string(client_id));
  return s;
}

// --- the publisher ------------------------------------------------------------

Result<Input> EmptyLog::Read(const Context&) const { return Input{}; }

// log_ is thus never null, while Sink_ is taken as given and must not be null once Publish has
// entries to write.
Publisher::Publisher(std::shared_ptr<const Sink> sink, std::shared_ptr<const LogSource> log)
    : Sink_(std::move(sink)), log_(log ? std::move(log) : std::make_shared<EmptyLog>()) {}

Result<PassResult> Publisher::Publish(const Context& ctx) {
  // Held through all reads and puts, so a second caller waits for the whole pass.
  MutexLock lock(mu_);
  Result<Input> in = log_->Read(ctx);
  if (!in) return Fail(Error::Prefix("mirror: read the registry", in.error()));
  if (in->Entries.empty()) return PassResult{};
  // The whole log is folded on each pass before the sink is touched, so a log that fails to fold
  // writes nothing.
  Result<State> st = Fold(*in);
  if (!st)
    return Fail(
        Error::Prefix("mirror: the registry doesn't verify, nothing published", st.error()));
  const std::string keys = fingerprint(*in);
  // The head alone isn't enough: delegations or rollovers can change while it stays the same. An
  // unchanged pass reports written 0.
  if (done_ && st->head == head_ && keys == keys_) return PassResult{.head = head_};

  int64_t published = 0;
  if (!done_) {
    // After a restart nothing is remembered, so the sink's own checkpoint tells how far it got;
    // without one, published stays 0.
    Result<std::optional<Bytes>> cp = Sink_->Get(ctx, kCheckpointPath);
    if (!cp) return Fail(Error::Prefix("mirror: read the published checkpoint", cp.error()));
    if (*cp) {
      Checkpoint held;
      if (Status d = json::Unmarshal(AsText(**cp), &held); !d)
        return Fail(Error::Prefix("mirror: the published checkpoint", d.error()));
      published = held.gseq;
    }
  } else {
    published = head_.gseq;
  }
  // Keeps a log that is shorter than the published one from moving the mirror's checkpoint
  // backwards.
  if (st->head.gseq < published)
    return Fail(fmt::format("mirror: the registry's head {} is behind the published {}",
                            st->head.gseq, published));

  std::vector<MirrorFile> files = KORVEL_TRY(MirrorFiles(*st, next_, *in));
  for (const MirrorFile& f : files)
    KORVEL_TRY(Sink_->Put(ctx, f.Path, AsBytes(f.Body), f.Immutable));
  // Reached only after every put succeeded. A failure above leaves next_ alone, so the next pass
  // lists the same entries again.
  next_ = static_cast<int64_t>(in->Entries.size());
  head_ = st->head;
  keys_ = keys;
  done_ = true;
  return PassResult{.head = head_, .written = static_cast<int64_t>(files.size())};
}

}  // namespace korvel::registry::mirror
