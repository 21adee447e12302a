/*
 * Runs an audit export and its check over the admin API. exportToFile creates the file and hands
 * exportAudit a writer for it; exportAudit supplies Export with two callbacks, one that fetches a
 * page and one that fetches the span of the same window. verifyAuditFile reads such a file back,
 * checks it by itself with Verify and, given a client, compares its manifest with control's span.
 * Requests go through remote::call, which marks a refusal with RefusedErr, and the page callback
 * relies on that mark to decide whether to retry.
 */
#include "auditexport/remote/remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/json.h"

namespace korvel::auditexport {

namespace remote {

template <class T>
Status call(const Context& ctx, adminclient::Client& c, std::string_view verb,
            const adminclient::Args& args, T* out) {
  adminclient::Answer a =
      KORVEL_TRY(c.Call(ctx, "audit", verb, adminclient::Request{.args = args}));
  if (!a.resp.ok) return Fail(refusedErr(fmt::format("audit {}: {}", verb, a.resp.error)));
  // Empty text is not valid JSON, so an answer without a result is parsed as null.
  return json::Unmarshal(a.resp.result.text.empty() ? "null" : a.resp.result.text, out);
}

// Runs its action when it leaves scope.
class Finally {
 public:
  explicit Finally(const std::function<void()>& f) : f_(f) {}
  ~Finally() {
    if (f_) f_();
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  // Held by reference: the function must outlive this object, so a temporary must not be passed.
  const std::function<void()>& f_;
};

// The export file's descriptor; closed at most once.
struct OutFile {
  std::string path;
  int fd = -1;

  Status Write(std::string_view data) { return WriteAll(fd, path, data); }
  Status Close() {
    // The descriptor is given up before close, so a second Close or the destructor finds -1 and
    // cannot close a number the process has since reused.
    int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0) return Fail(SysFail("close", path, errno));
    return Ok();
  }
  // Drops the close error; a caller that needs it calls Close first.
  ~OutFile() { (void)Close(); }
};

}  // namespace remote

Error refusedErr(std::string text) { return Error::Typed(std::move(text), RefusedErr{}); }
bool IsRefused(const Error& err) { return As<RefusedErr>(err) != nullptr; }
bool IsFileFault(const Error& err) { return As<FileFault>(err) != nullptr; }

// Empty strings and int64 zeros are left out: since "", after 0 and limit 50 send only the limit.
adminclient::Args auditArgs(std::string_view org,
                            const std::map<std::string, boost::json::value, std::less<>>& values) {
  std::map<std::string, boost::json::value, std::less<>> keep;
  if (!org.empty()) keep["org"] = boost::json::string(org);
  for (const auto& [k, v] : values) {
    if (v.is_string() && v.as_string().empty()) continue;
    if (v.is_int64() && v.as_int64() == 0) continue;
    keep[k] = v;
  }
  return adminclient::ArgsOf(keep);
}

Status auditCall(const Context& ctx, adminclient::Client& c, std::string_view verb,
                 const adminclient::Args& args, Page* out) {
  return remote::call(ctx, c, verb, args, out);
}

Status auditCall(const Context& ctx, adminclient::Client& c, std::string_view verb,
                 const adminclient::Args& args, Span* out) {
  return remote::call(ctx, c, verb, args, out);
}

std::string exportUntil(Time now) {
  // Always a later whole second: 12:00:05.3 and 12:00:05 both give 12:00:06. The window excludes
  // its end, so rounding up alone would lose a row stamped exactly 12:00:05.
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1));
}

Result<Manifest> exportAudit(const Context& ctx, adminclient::Client& c, std::string_view org,
                             std::string since, std::string until, Output out,
                             const std::function<Time()>& now) {
  // Fixed once, so that all pages and the span ask for the same window while the chain grows.
  if (until.empty()) until = exportUntil(now());
  int64_t size = kFirstPageSize;
  auto page = [&](int64_t after) -> Result<Page> {
    for (;;) {
      Page p;
      Status st = auditCall(ctx, c, "export",
                            auditArgs(org, {{"since", boost::json::string(since)},
                                            {"until", boost::json::string(until)},
                                            {"after", after},
                                            {"limit", size}}),
                            &p);
      if (st) return p;
      // Only a failure to reach control earns a smaller page, and the
      // smaller size stays for the rest of the export.
      if (IsRefused(st.error()) || size <= kSmallestHalved) return Fail(st.error());
      // The retry keeps the same after, so no row is skipped or repeated. The limit is tested
      // before halving: were kSmallestHalved 100, a size of 150 would still drop to 75, and a
      // failure there would end the export.
      size /= 2;
    }
  };
  auto span = [&]() -> Result<Span> {
    Span s;
    KORVEL_TRY(auditCall(ctx, c, "span",
                         auditArgs(org, {{"since", boost::json::string(since)},
                                         {"until", boost::json::string(until)}}),
                         &s));
    return s;
  };
  // The functions read since and until on every page: Export gets copies.
  return Export(std::move(out), since, until, page, span, now);
}

Result<Manifest> exportToFile(const Context& ctx, adminclient::Client& c,
                              const std::function<void()>& keep, std::string_view org,
                              std::string since, std::string until, const std::string& path,
                              const std::function<Time()>& now) {
  // Declared before the file, hence destroyed after it: keep runs once on every return, with the
  // descriptor already closed.
  remote::Finally kept(keep);
  remote::OutFile f{.path = path};
  // O_EXCL refuses an existing path, so the unlinks below remove only a file created here.
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f.fd < 0) return Fail(SysFail("open", path, errno));
  // The mode is the owner's alone whatever the umask.
  if (::fchmod(f.fd, 0600) != 0) {
    // Taken first, since Close and unlink may overwrite errno.
    Error e = SysFail("chmod", path, errno);
    (void)f.Close();
    ::unlink(path.c_str());
    return Fail(e);
  }
  Result<Manifest> m = exportAudit(
      ctx, c, org, std::move(since), std::move(until),
      [&f](std::string_view b) { return f.Write(b); }, now);
  // Closing can report a late write error, which turns success into failure; an earlier export
  // error takes precedence.
  Status closed = f.Close();
  if (m && !closed) m = Fail(closed.error());
  if (!m) ::unlink(path.c_str());
  return m;
}

Result<Verification> verifyAuditFile(const Context& ctx, adminclient::Client* c,
                                     const std::string& path) {
  Result<std::string> text = ReadFile(path);
  // The type lets IsFileFault tell an unreadable file from one whose contents fail Verify.
  if (!text) return Fail(Error::Typed(text.error().text(), FileFault{}, {text.error()}));
  Manifest m = KORVEL_TRY(Verify(*text));
  std::string checked(kCheckedOffline);
  if (c != nullptr) {
    Span s;
    KORVEL_TRY(auditCall(ctx, *c, "span",
                         auditArgs(m.org_id, {{"since", boost::json::string(m.since)},
                                              {"until", boost::json::string(m.until)}}),
                         &s));
    // Verify alone accepts a file cut short whose manifest was rewritten to fit; 3 rows against
    // control's 4 fail here.
    KORVEL_TRY(Match(m, s));
    checked = "against control's chain: complete for [" +
              (m.since.empty() ? std::string("the oldest row kept") : m.since) + ", " + m.until +
              ")";
  }
  return Verification{.checked = std::move(checked),
                      .since = m.since,
                      .until = m.until,
                      .rows = m.rows,
                      .org_id = m.org_id,
                      .first_prev_hash = m.first_prev_hash,
                      .last_hash = m.last_hash,
                      .checkpoints = static_cast<int64_t>(m.checkpoints.size()),
                      .retention = std::string(kRetention)};
}

}  // namespace korvel::auditexport
