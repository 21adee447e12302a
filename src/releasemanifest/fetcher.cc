#include "releasemanifest/fetcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/gotext.h"
#include "base/sha256.h"

namespace korvel::releasemanifest {

namespace {

constexpr int kMaxRequests = 5;  // so at most four redirects

Error FetchErr(std::string_view d) { return Error::Wrap(ErrFetch, d); }
// The fetch error's text, with an identity a caller can tell apart.
Error TooLarge(std::string_view url, size_t cap) {
  return Error::Wrapped(FetchErr(fmt::format("{} is over {} bytes", url, cap)).text(), ErrTooLarge);
}

std::string Trimmed(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Other 3xx codes, 304 among them, are not followed: they reach the caller's sink like any final
// status.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The local path of a file:// URL (a leading "/" before a drive letter dropped).
Result<std::string> LocalPath(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(FetchErr(u.error().message()));
  // path() undoes percent escapes, so the result is a file name and no longer URL text.
  std::string path = u->path();
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

// Owns one descriptor, with -1 for none. Code that closes the descriptor itself must set fd to -1
// first or right after, or the destructor closes the same number again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Borrows both arguments: the descriptor must stay open and ctx alive for as long as the reader is
// used. A null ctx means reads are not checked for cancellation. Errors come back as bare system
// text, which the callers wrap with the name or URL.
Reader FdReader(int fd, const Context* ctx) {
  return [fd, ctx](char* buf, size_t n) -> Result<size_t> {
    if (ctx) KORVEL_TRY(ctx->Err());
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(std::string(std::strerror(errno)));
    }
  };
}

// Follows redirects itself (the client never does): allow judges each
// redirect target against the first URL; the final answer goes to sink.
// Returns the final status.
Result<int> Send(const Context& ctx, const std::optional<net::ClientOptions>& http,
                 const std::string& first, const net::BodySink& sink,
                 const std::function<Status(const boost::urls::url_view&,
                                            const boost::urls::url_view&)>& allow) {
  net::ClientOptions opts = http.value_or(net::ClientOptions{});
  if (!http) opts.timeout = std::chrono::seconds(30);
  // Requests carry a whole URL in their path field, so a base URL left in the caller's settings
  // must not be put before it.
  opts.base_url.clear();
  auto first_url = boost::urls::parse_uri(first);
  if (!first_url) return Fail(FetchErr(fmt::format("{}: {}", first, first_url.error().message())));
  boost::urls::url current(*first_url);
  for (int requests = 0;; ++requests) {
    net::HttpClient client(opts);
    int status = 0;
    std::string location;
    bool passed = false;
    // Stands between the client and the caller's sink, so that the caller sees only the final
    // answer. The start callback of a redirect returns false, which drops its body.
    net::BodySink hop{
        .start =
            [&](int st, const net::Headers& h) {
              status = st;
              // A redirect status without a Location header is treated as final, and the caller
              // then reports it as an unexpected status.
              if (IsRedirect(st) && h.Has("Location")) {
                location = std::string(h.Get("Location"));
                return false;
              }
              passed = true;
              return sink.start ? sink.start(st, h) : true;
            },
        .piece = [&](std::string_view p) { return sink.piece ? sink.piece(p) : true; }};
    net::ClientRequest req{.method = "GET", .path = std::string(current.buffer())};
    req.sink = &hop;
    Result<net::Response> resp = client.Do(ctx, req);
    if (!resp) return Fail(FetchErr(resp.error().text()));
    // passed tells that the caller's sink was given the answer, even if that sink then stopped it.
    // An empty Location gives nowhere to go, so the 3xx status is returned as it is.
    if (passed || location.empty()) return status;
    // requests counts from 0, so the fifth request has requests == 4: if it too answers with a
    // redirect, 4 + 1 >= 5 ends the chain.
    if (requests + 1 >= kMaxRequests) return Fail(FetchErr("too many redirects"));
    boost::urls::url next;
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref)
      return Fail(FetchErr(fmt::format("redirect {}: {}", Quote(location), ref.error().message())));
    // A relative Location is resolved against the hop that sent it, not against the first URL.
    if (auto r = boost::urls::resolve(current, *ref, next); !r)
      return Fail(FetchErr(fmt::format("redirect {}: {}", Quote(location), r.error().message())));
    // Must run before current changes, so no request goes to a refused target. It compares with
    // the first URL, so a chain can't drift away one hop at a time.
    KORVEL_TRY(allow(*first_url, next));
    current = std::move(next);
  }
}

Status SameOrigin(const boost::urls::url_view& first, const boost::urls::url_view& next) {
  // Host and port are compared as written: "h" and "h:443" count as two origins, although both
  // mean the same https port.
  if (next.scheme() != first.scheme() ||
      next.encoded_host_and_port() != first.encoded_host_and_port())
    return Fail(FetchErr(fmt::format("a redirect off the store's origin ({}) refused",
                                     std::string_view(next.encoded_host_and_port()))));
  return Ok();
}

// Reads up to one byte past cap, the only way to tell a full object from one that is too long.
// With cap 4096 the first read asks for 4097 bytes: a file of 4096 leaves room for a read of 1,
// which returns 0 and ends the loop, while a file of 4097 makes out longer than cap and fails.
Status ReadCapped(const Reader& r, const std::string& url, size_t cap, std::string& out) {
  std::vector<char> buf(64 * 1024);
  while (out.size() <= cap) {
    size_t want = std::min(buf.size(), cap + 1 - out.size());
    Result<size_t> got = r(buf.data(), want);
    if (!got) return Fail(FetchErr(got.error().text()));
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  if (out.size() > cap) return Fail(TooLarge(url, cap));
  return Ok();
}

Result<std::string> getFile(const std::string& url, size_t cap) {
  std::string path = KORVEL_TRY(LocalPath(url));
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Kept apart from other open errors because FetchKind and FetchRings treat a missing object
    // differently from an unreadable one.
    if (errno == ENOENT) return Fail(Error::Wrap(ErrNotFound, url));
    return Fail(FetchErr(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  std::string out;
  KORVEL_TRY(ReadCapped(FdReader(f.fd, nullptr), url, cap, out));
  return out;
}

// The state of one verified copy: bytes are counted, hashed and passed on
// up to size + 1 of them.
class VerifiedSink {
 public:
  // The writer is held by reference and must outlive this object; the name and digest are copied.
  VerifiedSink(const Writer& w, std::string_view name, int64_t size, std::string_view sha)
      : w_(w), name_(name), size_(size), sha_(sha) {}

  // False once the copy must stop (over the size, or the writer failed).
  bool Take(std::string_view piece) {
    // Leaves room for one byte over the listing, enough to prove that the source is too long. With
    // size 10 and 8 bytes taken, room is 3: a piece of 5 is cut to 3, the count reaches 11 and
    // Take returns false.
    uint64_t room = static_cast<uint64_t>(size_) + 1 - count_;
    if (piece.size() > room) piece = piece.substr(0, room);
    // The writer goes first, so bytes it refused are neither hashed nor counted.
    if (Status st = w_(piece); !st) {
      err_ = st.error();
      return false;
    }
    hash_.Update(piece);
    count_ += piece.size();
    return count_ <= static_cast<uint64_t>(size_);
  }
  void Failed(const Error& e) {
    // The first error wins, since a later one may only follow from it.
    if (!err_) err_ = e;
  }
  // Gives the single verdict on the copy, and must run once after the last piece. Errors are
  // looked at before sizes, because a broken read also leaves the count short and would be
  // misreported; sizes come before the digest, because a wrong length says more than a mismatch.
  Status Finish() {
    // The text is put together by hand, while the joined identity lets a caller match both
    // ErrFetch and the underlying cause.
    if (err_)
      return Fail(Error::Wrapped(fmt::format("{}: {}: {}", ErrFetch.text(), name_, err_->text()),
                                 Error::Join({ErrFetch, *err_})));
    if (count_ > static_cast<uint64_t>(size_))
      return Fail(FetchErr(fmt::format("{} is over its listed {} bytes", name_, size_)));
    if (count_ < static_cast<uint64_t>(size_))
      return Fail(FetchErr(fmt::format("{} is {} bytes, listed {}", name_, count_, size_)));
    std::string got = HexEncode(hash_.Finish());
    if (got != sha_)
      return Fail(FetchErr(fmt::format("{}: sha256 {}, listed {}", name_, got, sha_)));
    return Ok();
  }

 private:
  const Writer& w_;
  std::string name_;
  int64_t size_;
  std::string sha_;
  uint64_t count_ = 0;
  Sha256Hasher hash_;
  std::optional<Error> err_;
};

// Ends at a read error, at the end of the source or when the sink refuses more. All three lead to
// Finish, so the caller gets its answer from one place.
Status PullInto(VerifiedSink& s, const Reader& r) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    Result<size_t> got = r(buf.data(), buf.size());
    if (!got) {
      s.Failed(got.error());
      break;
    }
    if (*got == 0 || !s.Take(std::string_view(buf.data(), *got))) break;
  }
  return s.Finish();
}

}  // namespace

Status ValidStore(std::string_view url) {
  auto refuse = [&] {
    return Fail(fmt::format(
        "release store {}: want https://<host> (or file:///<dir> for a standup)", Quote(url)));
  };
  auto u = boost::urls::parse_uri(url);
  if (!u) return refuse();
  if (u->scheme() == "file") {
    if (!u->has_authority() || !u->encoded_host().empty() || u->encoded_path().empty() ||
        u->has_query())
      return refuse();
    return Ok();
  }
  if (u->scheme() != "https" || !u->has_authority() || u->encoded_host().empty() ||
      u->has_query() || u->has_userinfo() || u->has_fragment())
    return refuse();
  // Both accepted paths lead to the same object URLs, because Base drops the trailing slash.
  if (u->encoded_path() != "" && u->encoded_path() != "/") return refuse();
  return Ok();
}

std::string Fetcher::Base() const { return Trimmed(Store); }
// The reference may point into this Fetcher, so upstream must not be reassigned while a call is
// using it.
const UpstreamTable& Fetcher::hosts() const { return upstream ? *upstream : BuiltinUpstream(); }

Result<std::string> Fetcher::get(const Context& ctx, const std::string& url, size_t cap) const {
  if (url.starts_with("file://")) return getFile(url, cap);
  std::string body;
  bool over = false;
  int final_status = 0;
  net::BodySink sink{.start =
                         [&](int st, const net::Headers&) {
                           final_status = st;
                           // Returning false on any other status skips the body; the status itself
                           // comes back through Send.
                           return st == 200;
                         },
                     .piece =
                         [&](std::string_view p) {
                           // The same one-byte margin as in ReadCapped: the body grows to cap + 1
                           // at most, however large a piece arrives.
                           size_t room = cap + 1 - body.size();
                           body.append(p.substr(0, std::min(room, p.size())));
                           over = body.size() > cap;
                           return !over;
                         }};
  int status = KORVEL_TRY(Send(ctx, HTTP, url, sink, SameOrigin));
  // Gives a missing HTTP object the same identity as a missing local file, so callers need not
  // know which kind of store they read.
  if (status == 404) return Fail(Error::Wrap(ErrNotFound, url));
  if (status != 200) return Fail(FetchErr(fmt::format("GET {}: HTTP {}", url, status)));
  (void)final_status;
  if (over) return Fail(TooLarge(url, cap));
  return body;
}

Result<Verified> Fetcher::Fetch(const Context& ctx, std::span<const uint8_t> root,
                                std::string_view version, Options opts) const {
  return FetchKind(ctx, root, kKindEdge, version, opts);
}

Result<Verified> Fetcher::FetchKind(const Context& ctx, std::span<const uint8_t> root,
                                    std::string_view kind, std::string_view version,
                                    Options opts) const {
  // An empty directory is the answer for a kind that has no place in the store.
  std::string_view dir = StoreDir(kind);
  if (dir.empty())
    return Fail(
        Error::Wrap(ErrKindMismatch, fmt::format("no store path for kind {}", Quote(kind))));
  // The version becomes a path segment below, so it is checked before a URL is built from it.
  if (!ReleaseVersion(version))
    return Fail(Error::Wrap(ErrMalformed, fmt::format("version {}", Quote(version))));
  const std::string base = Base();
  std::string trust_body = KORVEL_TRY(get(ctx, base + "/releases/trust/trust.json", kMaxJsonBytes));
  std::string trust_sig =
      KORVEL_TRY(get(ctx, base + "/releases/trust/trust.json.sig", kMaxSigBytes));
  releasetrust::File trust = KORVEL_TRY(releasetrust::Verify(root, trust_body, trust_sig, Now()));
  const std::string path = fmt::format("{}/releases/{}/{}/manifest.json", base, dir, version);
  std::string body = KORVEL_TRY(get(ctx, path, kMaxJsonBytes));
  // Turns only "not found" into an empty signature. A time-out or a server error still fails the
  // call, so an outage is not mistaken for an unsigned release.
  auto optional_sig = [&](const std::string& url) -> Result<std::string> {
    Result<std::string> s = get(ctx, url, kMaxSigBytes);
    if (!s && Is(s.error(), ErrNotFound)) return std::string();
    return s;
  };
  std::string release_sig = KORVEL_TRY(optional_sig(path + ".sig.release"));
  std::string canary_sig;
  // The canary signature is asked for only when the caller accepts one and there is no release
  // signature.
  if (opts.AcceptCanary && release_sig.empty())
    canary_sig = KORVEL_TRY(optional_sig(path + ".sig.canary"));
  VerifyResult v =
      KORVEL_TRY(Verify(body, release_sig, canary_sig, &trust, kind, opts.AcceptCanary));
  // A valid signature doesn't tell where the manifest was stored. This stops a correctly signed
  // 1.2.5 manifest from answering a request for 1.2.4.
  if (v.manifest.version != version)
    return Fail(Error::Wrap(ErrMalformed, fmt::format("{}/manifest.json says version {}", version,
                                                      v.manifest.version)));
  return Verified{.manifest = std::move(v.manifest), .role = v.role, .trust = std::move(trust)};
}

// Body, Sig, Ladder and LadderSig are handed over as read: their signatures are not checked in
// this method. A failure of the rings pair doesn't keep the ladder pair from being read.
Result<RingsFetched> Fetcher::FetchRings(const Context& ctx, std::span<const uint8_t> root) const {
  const std::string base = Base() + "/releases/trust/";
  std::string trust_body = KORVEL_TRY(get(ctx, base + "trust.json", kMaxJsonBytes));
  std::string trust_sig = KORVEL_TRY(get(ctx, base + "trust.json.sig", kMaxSigBytes));
  RingsFetched out;
  out.Trust = KORVEL_TRY(releasetrust::Verify(root, trust_body, trust_sig, Now()));
  Result<std::string> body = get(ctx, base + "rings.json", kMaxJsonBytes);
  // With no body the signature isn't requested, and sig just repeats the body's error.
  Result<std::string> sig =
      body ? get(ctx, base + "rings.json.sig", kMaxSigBytes) : Result<std::string>(body);
  // Body and Sig are set together or not at all; otherwise RingsErr holds the first failure.
  if (body && sig) {
    out.Body = std::move(*body);
    out.Sig = std::move(*sig);
  } else {
    out.RingsErr = body ? sig.error() : body.error();
  }
  Result<std::string> ladder = get(ctx, base + "ladder.json", kMaxJsonBytes);
  if (!ladder) {
    // A store without a ladder is normal: both Ladder and LadderErr stay empty.
    if (!Is(ladder.error(), ErrNotFound)) out.LadderErr = ladder.error();
    return out;
  }
  Result<std::string> lsig = get(ctx, base + "ladder.json.sig", kMaxSigBytes);
  if (!lsig) {
    // Once ladder.json exists its signature is required, so even "not found" is recorded as an
    // error here.
    out.LadderErr = Error::Prefix("ladder.json.sig", lsig.error());
    return out;
  }
  out.Ladder = std::move(*ladder);
  out.LadderSig = std::move(*lsig);
  return out;
}

Status Fetcher::Download(const Context& ctx, const SiteNode& sn, std::string_view key,
                         const Writer& w) const {
  if (!ctx.Deadline()) return Fail(FetchErr("a download needs a context with a deadline"));
  auto it = sn.Files.find(std::string(key));
  if (it == sn.Files.end())
    return Fail(Error::Wrap(ErrMalformed, fmt::format("site-node: no files[{}]", Quote(key))));
  if (!ReleaseVersion(sn.Version))
    return Fail(Error::Wrap(ErrMalformed, fmt::format("site-node: version {}", Quote(sn.Version))));
  const FileEntry& e = it->second;
  const UpstreamTable& up = hosts();
  // Comes before the entry's url, name and size are used below.
  if (Status st = checkSiteNodeFile(key, e, up); !st)
    return Fail(Error::Wrap(ErrMalformed, "site-node: " + st.error().text()));
  auto row = up.find(std::string(key));
  // A key with at least one host in the table is fetched from the URL in its entry; the others
  // come from the store under version and name. This also guards row, which allow reads only when
  // the flag is set.
  bool upstream_file = row != up.end() && !row->second.empty();
  std::string url = upstream_file
                        ? e.url
                        : fmt::format("{}/releases/site-node/{}/{}", Base(), sn.Version, e.name);
  VerifiedSink copy(w, e.name, e.size, e.sha256);
  if (url.starts_with("file://")) {
    Result<std::string> path = LocalPath(url);
    if (!path) return Fail(path.error());
    Fd f{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Fail(FetchErr(fmt::format("open {}: {}", *path, std::strerror(errno))));
    // Unlike get, this passes ctx, so a long local copy stops between reads once the context ends.
    return PullInto(copy, FdReader(f.fd, &ctx));
  }
  auto allow = [&](const boost::urls::url_view& first,
                   const boost::urls::url_view& next) -> Status {
    if (!upstream_file) return SameOrigin(first, next);
    std::string_view host = next.encoded_host_and_port();
    bool listed = false;
    // The port is part of the comparison, so a table entry must carry it whenever the URL does.
    for (const std::string& h : row->second) listed = listed || h == host;
    if (next.scheme() != "https" || !listed)
      return Fail(FetchErr(fmt::format("a redirect to {}://{} is off {}'s hosts",
                                       std::string_view(next.scheme()), host, key)));
    return Ok();
  };
  std::optional<Error> early;
  net::BodySink sink{.start =
                         [&](int st, const net::Headers& h) {
                           if (st != 200) return false;
                           if (h.Has("Content-Length")) {
                             std::string v = h.Get("Content-Length");
                             int64_t n = -1;
                             auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                             // Only a header that parses completely can end the download here. A
                             // missing or odd value is left to VerifiedSink, which counts the real
                             // bytes.
                             if (ec == std::errc() && p == v.data() + v.size() && n != e.size) {
                               early = FetchErr(fmt::format("{} has Content-Length {}, listed {}",
                                                            e.name, n, e.size));
                               return false;
                             }
                           }
                           return true;
                         },
                     .piece = [&](std::string_view p) { return copy.Take(p); }};
  int status = KORVEL_TRY(Send(ctx, HTTP, url, sink, allow));
  if (status != 200) return Fail(FetchErr(fmt::format("GET {}: HTTP {}", url, status)));
  // Looked at before Finish, which would otherwise see an empty copy and report 0 bytes.
  if (early) return Fail(*early);
  return copy.Finish();
}

Status Fetcher::DownloadFile(const Context& ctx, const SiteNode& sn, std::string_view key,
                             const std::string& path) const {
  // Download writes unverified bytes as it goes; here they land in the partial file, and its
  // verdict decides whether that file is renamed.
  return writeVerified(path, [&](const Writer& w) { return Download(ctx, sn, key, w); });
}

Status CopyVerified(const Writer& w, const Reader& r, std::string_view name, int64_t size,
                    std::string_view sha256) {
  VerifiedSink copy(w, name, size, sha256);
  return PullInto(copy, r);
}

Status CopyVerifiedFile(const std::string& path, const Reader& r, std::string_view name,
                        int64_t size, std::string_view sha256) {
  return writeVerified(path,
                       [&](const Writer& w) { return CopyVerified(w, r, name, size, sha256); });
}

Status writeVerified(const std::string& path, const std::function<Status(const Writer&)>& write) {
  const std::string partial = path + ".partial";
  // O_EXCL makes a second writer, or a partial file left by an earlier run, fail here. This return
  // comes before any clean-up, so the existing file is not removed.
  Fd f{::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (f.fd < 0) return Fail(FetchErr(fmt::format("open {}: {}", partial, std::strerror(errno))));
  // Clears f.fd after closing, so the destructor doesn't close a number that may since belong to
  // another file.
  auto drop = [&](Error e) -> Status {
    ::close(f.fd);
    f.fd = -1;
    ::unlink(partial.c_str());
    return Fail(std::move(e));
  };
  Writer w = [fd = f.fd](std::string_view p) -> Status {
    // write may take only part of the data, so the loop goes on with the rest, and a call
    // interrupted by a signal is repeated.
    while (!p.empty()) {
      ssize_t n = ::write(fd, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string("write: ") + std::strerror(errno));
      p.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  if (Status st = write(w); !st) return drop(st.error());
  // Synced before the rename, so that after a crash the final name doesn't stand for data that
  // never reached the disk.
  if (::fsync(f.fd) != 0)
    return drop(FetchErr(fmt::format("sync {}: {}", partial, std::strerror(errno))));
  // Ownership leaves f before the close, whose result is checked because a delayed write error can
  // show up there.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    ::unlink(partial.c_str());
    return Fail(FetchErr(fmt::format("close {}: {}", partial, std::strerror(errno))));
  }
  // Both names are in the same directory, so the rename replaces an existing file in one step and
  // readers see the old content or the new.
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    // The message is built before unlink, which may overwrite errno.
    Error e = FetchErr(fmt::format("rename {}: {}", partial, std::strerror(errno)));
    ::unlink(partial.c_str());
    return Fail(e);
  }
  return Ok();
}

}  // namespace korvel::releasemanifest
