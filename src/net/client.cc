// The one home of libcurl. Each call runs one easy handle on a multi handle
// taken from a small pool: the multi handle keeps the connection cache, and
// its wake-up lets a cancelled context end the call at once.
#include "net/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <vector>

#include "base/mutex.h"

namespace korvel::net {

const Error kErrResponseTooLarge = NewError("net: response too large");
const Error kErrNoListener = NewError("net: nothing accepted the connection");

// A curl multi handle, the connection cache a request runs on. Outside the
// unnamed namespace: HttpClient::Pool, a class with linkage, holds them.
struct Multi {
  // Null when curl can't allocate it; Take checks for that before handing it out.
  CURLM* m = curl_multi_init();
  ~Multi() {
    if (m) curl_multi_cleanup(m);
  }
};

namespace {

// Caps the handles kept between calls, not the calls in flight: with 20 finishing together, 16
// handles are kept and 4 are freed.
constexpr size_t kMaxIdle = 16;

void GlobalInit() {
  // A function-local static is initialised once even when several threads build their first client
  // together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// "Post", "Get", ...: the method as it leads a transport error.
std::string ErrorOp(std::string_view method) {
  // The first letter stays as it is and only later ASCII capitals are lowered: "DELETE" becomes
  // "Delete".
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped only at the back, where a header line carries its "\r\n".
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state of one call, shared by Do and the two curl callbacks. The body goes either to the sink
// or into resp, never both. It must stay in place until the transfer ends, since curl holds its
// address.
struct Transfer {
  const BodySink* sink = nullptr;
  CURL* easy = nullptr;
  bool started = false;
  bool stopped = false;  // the sink ended the transfer
  // 0 means no limit.
  size_t limit = 0;
  bool truncate = false;
  // Set when the body went past the limit; truncate then decides whether that is an error or a
  // shortened answer.
  bool over = false;
  Response resp;
};

// Returning a count other than len makes curl end the transfer with CURLE_WRITE_ERROR. The flags
// set before each return of 0 let Do tell such a deliberate stop from a real failure.
size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (t->sink) {
    // start waits for the first piece of body, when the status and headers are already in. An
    // answer without a body never gets here, so Do calls start for it.
    if (!t->started) {
      t->started = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (t->sink->start && !t->sink->start(static_cast<int>(status), t->resp.headers)) {
        t->stopped = true;
        return 0;
      }
    }
    if (t->sink->piece && !t->sink->piece(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // With a limit of 10 and 8 bytes held, a piece of 5 is over: truncate keeps its first 2 bytes,
  // otherwise none. A piece of 2 fills the limit exactly and passes.
  if (t->limit && t->resp.body.size() + len > t->limit) {
    t->over = true;
    if (t->truncate) t->resp.body.append(data, t->limit - t->resp.body.size());
    return 0;  // ends the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue): start over.
    t->resp.headers = Headers();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value may hold more of them. The blank line that ends the
    // headers has none and is skipped.
    t->resp.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Owns the header list. curl copies each string into the list but only borrows the list itself, so
// this must outlive the transfer.
struct SList {
  curl_slist* head = nullptr;
  ~SList() { curl_slist_free_all(head); }
  bool Append(const std::string& s) {
    // On failure the old list is left intact, so head is replaced only after a success and the
    // destructor still frees everything.
    curl_slist* next = curl_slist_append(head, s.c_str());
    if (!next) return false;
    head = next;
    return true;
  }
};

}  // namespace

// Hands each multi handle to one call at a time. Handles in idle are non-null and carry no easy
// handle.
struct HttpClient::Pool {
  Mutex mu;
  std::vector<std::shared_ptr<Multi>> idle GUARDED_BY(mu);

  std::shared_ptr<Multi> Take() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        // Takes the handle given back last, whose cached connections are the likeliest to be still
        // open.
        auto m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    auto m = std::make_shared<Multi>();
    if (!m->m) return nullptr;
    return m;
  }

  void Give(std::shared_ptr<Multi> m) {
    MutexLock lock(mu);
    // Past the cap the handle isn't kept, and its cached connections close with it.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(m));
  }
};

HttpClient::HttpClient(ClientOptions opts)
    : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

// Defined here because destroying the pool needs the full Pool type, which the header only
// declares.
HttpClient::~HttpClient() = default;

namespace {

// The options of the request itself: its URL, method, headers, body and
// the callbacks that fill t.
void setRequest(CURL* e, const std::string& url, const std::string& method,
                const ClientRequest& req, const SList& headers, Transfer& t, char* errbuf,
                long timeout_ms, const ClientOptions& opts) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which wouldn't suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl writes here during the transfer, so the buffer must live until the handle is cleaned up.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.head);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!opts.unix_socket.empty())
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
  if (opts.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (method == "HEAD") {
    // Without this curl would wait for a body that a HEAD answer never has. A body in the request
    // is ignored.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // The explicit size lets the body hold zero bytes. POSTFIELDS doesn't copy, so req must stay
    // alive through the transfer. It also turns the request into a POST, so other methods, a GET
    // with a body included, put their own name back below.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The connection's options: the trusted CAs, the client certificate and
// key, the checks and the connect time-out.
void setTls(CURL* e, const ClientOptions& opts) {
  const ClientTls& tls = opts.tls;
  if (!tls.ca_pem.empty()) {
    // CURL_BLOB_COPY makes curl take its own copy, so the local blob may go at the end of the
    // block.
    curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    // Only the given CAs are trusted, not the system directory too.
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!tls.cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.key_pem.empty()) {
    curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (opts.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  // Sets the lowest version accepted, not the only one.
  if (tls.min_tls13)
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
}

// What a transfer ended with.
struct Performed {
  bool cancelled = false;
  CURLMcode mc = CURLM_OK;
  CURLcode rc = CURLE_OK;
  long status = 0;
};

// Runs the transfer to its end or the context's, waking on a cancel, and
// frees the handle.
Performed perform(const Context& ctx, const std::shared_ptr<Multi>& multi, CURL* e) {
  Performed out;
  curl_multi_add_handle(multi->m, e);
  // The callback holds its own reference, so the handle outlives a cancel that arrives late.
  // curl_multi_wakeup may be called from another thread, and a wake-up sent before the poll makes
  // that poll return at once, so a cancel between the check and the poll isn't lost.
  uint64_t sub = ctx.OnCancel([multi] { curl_multi_wakeup(multi->m); });
  for (;;) {
    int running = 0;
    out.mc = curl_multi_perform(multi->m, &running);
    // Tested before the context, so a transfer that has just finished counts as finished even if a
    // cancel came meanwhile.
    if (out.mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      out.cancelled = true;
      break;
    }
    // Sleeps until there is socket activity, a wake-up or 1000 ms, so the context is looked at
    // again about every second even without a wake-up.
    out.mc = curl_multi_poll(multi->m, nullptr, 0, 1000, nullptr);
    if (out.mc != CURLM_OK) break;
  }
  ctx.Unsubscribe(sub);
  int queued = 0;
  // Messages must be read before the easy handle is removed, as removal discards them. The status
  // likewise has to be read before the cleanup.
  while (CURLMsg* msg = curl_multi_info_read(multi->m, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) out.rc = msg->data.result;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  curl_multi_remove_handle(multi->m, e);
  curl_easy_cleanup(e);
  return out;
}

}  // namespace

// Works out the time left, borrows a multi handle, runs the transfer and sorts its outcome into a
// response or an error. The order of the checks after the transfer matters, because one cause can
// show up in several results. An HTTP error status is still a response, not a failure.
Result<Response> HttpClient::Do(const Context& ctx, const ClientRequest& req) const {
  const std::string url = opts_.base_url + req.path;
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  auto fail = [&](const std::string& cause) {
    return Fail(fmt::format("{} \"{}\": {}", ErrorOp(method), url, cause));
  };
  auto fail_wrapped = [&](const std::string& cause, const Error& err) {
    return Fail(Error::Wrapped(fmt::format("{} \"{}\": {}", ErrorOp(method), url, cause), err));
  };

  // The call's time budget: the client time-out, cut by the context.
  using Clock = Context::Clock;
  // The earlier deadline wins. With a 30 s client time-out and 10 s left in the context, the
  // context's is used and the error omits "(Client.Timeout exceeded)".
  std::optional<Clock::time_point> deadline;
  bool client_deadline = false;
  if (opts_.timeout.count() > 0) {
    deadline = Clock::now() + opts_.timeout;
    client_deadline = true;
  }
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) {
    deadline = *d;
    client_deadline = false;
  }
  auto timed_out = [&]() {
    if (client_deadline)
      return fail_wrapped(kErrDeadlineExceeded.text() + " (Client.Timeout exceeded)",
                          kErrDeadlineExceeded);
    return fail_wrapped(kErrDeadlineExceeded.text(), kErrDeadlineExceeded);
  };
  if (auto st = ctx.Err(); !st) return fail_wrapped(st.error().text(), st.error());
  long timeout_ms = 0;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // Less than a millisecond rounds down to 0, which must end the call here: passed on, 0 would
    // mean no time-out at all.
    if (left.count() <= 0) return timed_out();
    timeout_ms = static_cast<long>(left.count());
  }

  std::shared_ptr<Multi> multi = pool_->Take();
  CURL* e = curl_easy_init();
  if (!multi || !e) {
    // Only the easy handle needs freeing by hand; the shared pointer releases the other.
    if (e) curl_easy_cleanup(e);
    return fail("net: out of memory");
  }

  Transfer t;
  t.sink = req.sink;
  t.easy = e;
  t.limit = opts_.max_response_bytes;
  t.truncate = opts_.truncate_response;
  // The request's own cap replaces the client's, even when larger, and cuts the answer instead of
  // failing. It has no effect with a sink.
  if (req.read_at_most && !req.sink) {
    t.limit = req.read_at_most;
    t.truncate = true;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  bool ok = true;
  // In curl's header list "Name;" sends a header with an empty value, while "Name:" would remove
  // it.
  for (const auto& [name, value] : req.headers.fields())
    ok = ok && headers.Append(value.empty() ? name + ";" : name + ": " + value);
  // curl adds these unless told not to; the peers expect none of them.
  for (const char* h : {"Content-Type", "Accept", "Expect"})
    if (!req.headers.Has(h)) ok = ok && headers.Append(std::string(h) + ":");
  if (!ok) {
    curl_easy_cleanup(e);
    return fail("net: out of memory");
  }

  setRequest(e, url, method, req, headers, t, errbuf, timeout_ms, opts_);
  setTls(e, opts_);
  const Performed done = perform(ctx, multi, e);
  // By now perform has detached the easy handle, so another call may take this one, after a
  // failure or a cancel too.
  pool_->Give(std::move(multi));
  const CURLcode rc = done.rc;
  const CURLMcode mc = done.mc;
  const long status = done.status;

  // A transfer that finished cleanly keeps its response even if the context has ended since. One
  // that failed under an ended context reports the context's error, not curl's.
  if (done.cancelled || (rc != CURLE_OK && ctx.Done())) {
    Status st = ctx.Err();
    if (!st) return fail_wrapped(st.error().text(), st.error());
  }
  if (mc != CURLM_OK) return fail(std::string("net: ") + curl_multi_strerror(mc));
  // Checked before rc, where the overrun would only appear as a write error.
  if (t.over && !t.truncate)
    return Fail(
        Error::Wrapped(fmt::format("net: response over {} bytes", t.limit), kErrResponseTooLarge));
  if (rc == CURLE_OPERATION_TIMEDOUT) return timed_out();
  // A write error that OnBody caused on purpose is a success: the body was cut at the limit, or
  // the sink had enough.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.over || t.stopped))) {
    // The buffer usually says more than the generic text for the code, but curl may leave it
    // empty.
    std::string cause = errbuf[0] ? std::string(Trim(errbuf)) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_COULDNT_CONNECT) return fail_wrapped(cause, kErrNoListener);
    return fail(cause);
  }
  t.resp.status = static_cast<int>(status);
  // Gives the sink its status and headers when no body came. The result is ignored, as nothing is
  // left to stop.
  if (t.sink && !t.started && t.sink->start) t.sink->start(t.resp.status, t.resp.headers);
  return std::move(t.resp);
}

}  // namespace korvel::net
