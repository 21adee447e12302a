/*
 * Files, reads, edits and wipes a repository's GitHub issues as a GitHub App. The operations check
 * their arguments first and then go through call, which adds the credential, sends the request and
 * deals with retries, rate limits and one renewed sign-in. call gets its credential from appJWT or
 * token, and token itself uses call with as_app set. Answers come back as text and are read
 * through Fields, where a missing member looks empty, so each method tests for the values it
 * needs. The key, token and slug are cached under mu_, which isn't held during a request.
 */
#include "bugintake/github/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cctype>

#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/retry.h"
#include "net/client.h"

namespace korvel::github {
namespace {

// Counts all passes through the loop in call, so rate-limit waits and the renewed sign-in use up
// attempts as well as failures do.
constexpr int kAttempts = 5;
constexpr size_t kAnswerMax = 4u << 20;
constexpr size_t kTitleMax = 256;
constexpr size_t kBodyMax = 65536;
constexpr size_t kLabelsMax = 10;
constexpr std::string_view kRemovedBody =
    "This report was removed (withdrawn, retention ended or the org was deleted).";

// The readable text gets the prefix while CheckError keeps the bare message. The text is built
// first because msg is moved from on the next line.
Error checkError(std::string msg) {
  std::string text = "bugintake: " + msg;
  return Error::Typed(std::move(text), CheckError{std::move(msg)});
}

// The text must be formatted before the strings are moved into the APIError, since it uses the
// same strings.
Error apiError(std::string method, std::string path, int status, std::string message) {
  std::string text = message.empty()
                         ? fmt::format("github: {} {}: HTTP {}", method, path, status)
                         : fmt::format("github: {} {}: HTTP {}: {}", method, path, status, message);
  return Error::Typed(std::move(text), APIError{.Method = std::move(method),
                                                .Path = std::move(path),
                                                .Status = status,
                                                .Message = std::move(message)});
}

// With no '?' find returns npos, and substr then yields the whole path. Error texts use the
// result, which keeps query values out of them.
std::string cutQuery(std::string_view path) { return std::string(path.substr(0, path.find('?'))); }

// Printable ASCII only, at most 200 characters.
std::string clean(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (out.size() >= 200) break;
    if (ch >= 0x20 && ch <= 0x7e) out += ch;
  }
  return out;
}

// An answer that isn't a JSON object with a string message gives "", and apiError then reports
// just the status.
std::string message(std::string_view body) {
  Result<boost::json::value> v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const boost::json::value* m = v->as_object().if_contains("message");
  if (!m || !m->is_string()) return "";
  return clean(m->as_string());
}

const boost::json::object* Obj(const boost::json::value* v) {
  return v && v->is_object() ? &v->as_object() : nullptr;
}
// Passes null along, so nested members can be read in one chain: a gap at any level yields null
// instead of a crash.
const boost::json::object* Member(const boost::json::object* o, std::string_view k) {
  return o ? Obj(o->if_contains(k)) : nullptr;
}
// Members read as plain values; a missing member reads as empty or zero.
struct Fields {
  const boost::json::object* o;
  std::string str(std::string_view k) const {
    if (!o) return "";
    const boost::json::value* v = o->if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // Tells a missing member from one that is an empty string; str returns "" for both.
  bool has_str(std::string_view k) const {
    if (!o) return false;
    const boost::json::value* v = o->if_contains(k);
    return v && v->is_string();
  }
  int64_t num(std::string_view k) const {
    if (!o) return 0;
    const boost::json::value* v = o->if_contains(k);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    // boost::json stores numbers above INT64_MAX as unsigned. They read as 0 here instead of
    // wrapping to a negative value.
    if (v->is_uint64() && v->as_uint64() <= INT64_MAX) return static_cast<int64_t>(v->as_uint64());
    return 0;
  }
  // An explicit JSON null counts as absent.
  bool present(std::string_view k) const {
    if (!o) return false;
    const boost::json::value* v = o->if_contains(k);
    return v && !v->is_null();
  }
};

// Gives the first error that has any text, and the number of errors after it. With three errors of
// which the first is unusable, the second is shown with "(+1 more)".
std::string gqlReason(const boost::json::array& errs) {
  for (size_t i = 0; i < errs.size(); ++i) {
    const boost::json::object* e = Obj(&errs[i]);
    if (!e) continue;
    Fields f{e};
    std::string type = clean(f.str("type")), msg = clean(f.str("message"));
    std::string reason = type.empty() ? msg : clean(type + ": " + msg);
    if (reason.empty()) continue;
    if (i + 1 < errs.size()) reason += fmt::format(" (+{} more)", errs.size() - i - 1);
    return reason;
  }
  return "";
}

// A rate-limit wait named by a 403 or 429 answer.
std::optional<std::chrono::seconds> rateLimited(const net::Response& r, Time now) {
  if (r.status != 403 && r.status != 429) return std::nullopt;
  auto whole = [](std::string_view s) -> std::optional<int64_t> {
    // 18 digits always fit in an int64, so the loop below can't overflow. A date in Retry-After
    // isn't all digits and falls through to the other signs.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + (ch - '0');
    }
    return n;
  };
  if (std::optional<int64_t> n = whole(r.headers.Get("Retry-After")))
    return std::chrono::seconds(*n);
  if (r.headers.Get("X-RateLimit-Remaining") == "0") {
    std::string reset = r.headers.Get("X-RateLimit-Reset");
    std::optional<int64_t> at = whole(reset);
    if (!at) return std::chrono::seconds(60);
    // The extra second makes up for the time being cut to whole seconds. A reset at 1000 seen at
    // 990 gives 11 s; one already past gives the minimum of 1 s.
    auto wait = std::chrono::seconds(*at) -
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) +
                std::chrono::seconds(1);
    return std::max(wait, std::chrono::seconds(1));
  }
  if (r.status == 429) return std::chrono::seconds(60);
  // A 403 may also be a plain refusal, so without a header only the message can mark it as a rate
  // limit. If it doesn't, nullopt lets call report the 403 as an API error.
  std::string m = message(r.body);
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  if (m.find("secondary rate limit") != std::string::npos) return std::chrono::seconds(60);
  return std::nullopt;
}

// 1, 2, 4, 8 s for retries 1 to 4, plus up to a quarter more.
std::chrono::nanoseconds backoff(int r) {
  const int64_t d = Backoff{.first = std::chrono::seconds(1)}.Wait(r).count();
  Bytes b = RandomBytes(8);
  uint64_t x = 0;
  for (uint8_t v : b) x = x << 8 | v;
  // The remainder ranges from 0 to d / 4 inclusive, so a 4 s wait becomes 4 to 5 s. Clients that
  // failed together then don't all come back at the same moment.
  return std::chrono::nanoseconds(d + static_cast<int64_t>(x % static_cast<uint64_t>(d / 4 + 1)));
}

// Decodes UTF-8 strictly: the number of code points, or nullopt.
std::optional<size_t> runes(std::string_view s, bool* control = nullptr) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = detail::DecodeRune(s, i);
    // The decoder reports a bad byte as U+FFFD with length 1. The real character U+FFFD takes
    // three bytes and is valid, so it must not be mistaken for an error.
    if (r == 0xFFFD && len == 1 && !(s.substr(i, 3) == "\xEF\xBF\xBD")) return std::nullopt;
    // Covers the control characters below the space, DEL and the range 0x80 to 0x9F. Tabs and line
    // breaks are among them.
    if (control && (r <= 0x1F || (r >= 0x7F && r <= 0x9F))) *control = true;
    i += len;
    ++n;
  }
  return n;
}

// The label splits at the first colon. "os:linux-6.1" passes; "OS:linux", "os:" and "os:a:b" fail
// on the capital letters, the empty value and the second colon.
bool labelOK(std::string_view l) {
  size_t colon = l.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view kind = l.substr(0, colon), value = l.substr(colon + 1);
  auto lowdig = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (kind.empty() || kind.size() > 20 || !(kind[0] >= 'a' && kind[0] <= 'z')) return false;
  for (char c : kind)
    if (!lowdig(c) && c != '-') return false;
  if (value.empty() || value.size() > 40 || !lowdig(value[0])) return false;
  for (char c : value)
    if (!lowdig(c) && c != '-' && c != '.') return false;
  return true;
}

bool reportIDOK(std::string_view id) {
  // 30 is the four characters of "bug_" plus 26 capitals or digits. The fixed form lets the id
  // serve as an exact title prefix later on.
  if (id.size() != 30 || !id.starts_with("bug_")) return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

Status checkNumber(int64_t n) {
  if (n <= 0) return Fail(checkError(fmt::format("issue number {}", n)));
  return Ok();
}

std::string jsonText(const boost::json::value& v) { return boost::json::serialize(v); }

// An empty list gives an empty array and not a missing member, so sending it to GitHub clears the
// labels.
boost::json::array labelArray(const std::vector<std::string>& labels) {
  boost::json::array a;
  for (const std::string& l : labels) a.emplace_back(l);
  return a;
}

}  // namespace

// Tells a caller whether the same operation may succeed later. Rate limits and 5xx answers may;
// other API statuses, bad arguments and a cancelled or expired context don't. Anything else, such
// as a transport failure, counts as retryable.
bool Retryable(const Error& err) {
  if (As<RateLimitError>(err)) return true;
  if (const APIError* a = As<APIError>(err)) return a->Status >= 500;
  if (As<CheckError>(err)) return false;
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return false;
  return true;
}

bool Retryable(const Status& st) { return !st && Retryable(st.error()); }

Status checkTitle(std::string_view title) {
  bool control = false;
  std::optional<size_t> n = runes(title, &control);
  // The length is counted in code points, not bytes: 256 two-byte letters are 512 bytes and still
  // pass. Invalid UTF-8 has no count and is refused under the same message.
  if (!n || IsBlank(title) || *n > kTitleMax)
    return Fail(checkError(fmt::format("the title must be 1-{} characters of UTF-8", kTitleMax)));
  if (control) return Fail(checkError("the title has a control character"));
  return Ok();
}

// An empty body and control characters such as line breaks are allowed here; AddComment adds its
// own check for a blank one.
Status checkBody(std::string_view body) {
  std::optional<size_t> n = runes(body);
  if (!n || *n > kBodyMax)
    return Fail(
        checkError(fmt::format("the body must be at most {} characters of UTF-8", kBodyMax)));
  return Ok();
}

Status checkLabels(const std::vector<std::string>& labels) {
  if (labels.size() > kLabelsMax)
    return Fail(checkError(fmt::format("{} labels (max {})", labels.size(), kLabelsMax)));
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!labelOK(labels[i]))
      return Fail(checkError(fmt::format("label {} isn't <kind>:<value>", Quote(labels[i]))));
    // Comparing each label with the earlier ones is cheap, as the limit of 10 allows at most 45
    // comparisons.
    for (size_t j = 0; j < i; ++j)
      if (labels[j] == labels[i])
        return Fail(checkError(fmt::format("label {} twice", Quote(labels[i]))));
  }
  return Ok();
}

Client::Client(ClientSettings s) : s_(std::move(s)) {
  http_ = std::make_shared<net::HttpClient>(net::ClientOptions{
      .base_url = s_.base, .timeout = std::chrono::seconds(30), .no_proxy = true});
}

Result<std::unique_ptr<Client>> Client::New(ClientSettings s) {
  if (s.app_id <= 0 || s.install_id <= 0)
    return Fail("bugintake: the App id and installation id must be set");
  return std::unique_ptr<Client>(new Client(std::move(s)));
}

std::string Client::fullName() const { return s_.owner + "/" + s_.repo; }
std::string Client::text() const { return "github.Client(" + fullName() + ")"; }

// Emptying the token makes the next token() fetch a new one, since it reuses only a non-empty
// value.
void Client::dropToken() {
  MutexLock lock(mu_);
  tok_ = Secret();
  tokExp_ = {};
}

// The next appJWT asks the key source again, so a replaced App key is picked up without building a
// new client.
void Client::dropKey() {
  MutexLock lock(mu_);
  key_.reset();
}

// The one path to the network. c.retried says whether a request may be sent again when its outcome
// is unknown or a 5xx; c.answer says whether the caller wants the JSON text. Without it, or on a
// 204, a success returns an empty string.
Result<std::string> Client::call(const Context& ctx, const Call& c) {
  const std::string path = cutQuery(c.path);
  std::optional<Error> last;
  bool reauthorised = false;
  for (int k = 1; k <= kAttempts; ++k) {
    // last is set only after a failure that calls for a backoff. The rate-limit and 401 branches
    // clear it, because the first has already waited and the second can go on at once.
    if (k > 1 && last) KORVEL_TRY(sleep(ctx, backoff(k - 1)));
    // The credential is fetched anew on every attempt, so one dropped after a 401 or expired
    // during a wait is replaced.
    Result<std::string> auth = c.as_app ? appJWT(ctx) : token(ctx);
    if (!auth) return Fail(auth.error());
    // One byte beyond the limit is read so that an oversized answer can be told from one that is
    // exactly 4 MiB long.
    net::ClientRequest req{.method = c.method, .path = c.path, .read_at_most = kAnswerMax + 1};
    req.headers.Set("Authorization", "Bearer " + *auth);
    req.headers.Set("Accept", "application/vnd.github+json");
    req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
    req.headers.Set("User-Agent", "korvel-control-bugintake");
    if (c.body) {
      req.headers.Set("Content-Type", "application/json");
      req.body = *c.body;
    }
    Result<net::Response> resp = http_->Do(ctx, req);
    // A redirect is turned into a failure and not followed, as the request carries a bearer token.
    // From here it is handled like a transport error.
    if (resp && resp->status >= 300 && resp->status < 400)
      resp = Fail("bugintake: redirect refused");
    if (!resp) {
      // When the context has ended, its own error is returned, so that callers and Retryable see
      // the cancellation and not a network fault.
      if (!ctx.Err()) return Fail(ctx.Err().error());
      // The transport's text names the whole URL, query and all: only the
      // cause after it is kept.
      Error cause = resp.error();
      const std::string marker = "\"" + s_.base + c.path + "\": ";
      if (size_t at = cause.text().find(marker); at != std::string::npos)
        cause = Error::Wrapped(cause.text().substr(at + marker.size()), cause);
      Error e =
          Error::Wrapped(fmt::format("github: {} {}: {}", c.method, path, cause.text()), cause);
      // A request may have taken effect although its answer was lost. Repeating the creation of an
      // issue or comment could make a duplicate, so those calls stop here.
      if (!c.retried) return Fail(e);
      last = e;
      continue;
    }
    if (resp->body.size() > kAnswerMax) {
      Error e =
          Error::New(fmt::format("github: {} {}: the answer couldn't be read", c.method, path));
      if (!c.retried) return Fail(e);
      last = e;
      continue;
    }
    // A rate-limited request was turned away, not carried out, so even calls without retried are
    // sent again. Waits up to 60 s are sat out here; longer ones go back to the caller with the
    // time at which to resume.
    if (std::optional<std::chrono::seconds> wait = rateLimited(*resp, now())) {
      if (*wait > std::chrono::seconds(60))
        return Fail(Error::Typed("github: rate limited until " + FormatRFC3339(now() + *wait),
                                 RateLimitError{now() + *wait}));
      KORVEL_TRY(sleep(ctx, *wait));
      last.reset();
      continue;
    }
    // The credential is renewed once per call. A second 401 falls through to the API error below,
    // which prevents a loop of sign-ins.
    if (resp->status == 401 && !reauthorised) {
      reauthorised = true;
      c.as_app ? dropKey() : dropToken();
      last.reset();
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      if (resp->status == 204 || !c.answer) return std::string();
      // The parse only checks that the text is JSON; callers parse it again to read the values.
      if (!json::Parse(resp->body))
        return Fail(
            fmt::format("github: {} {}: the answer isn't the expected JSON", c.method, path));
      return std::move(resp->body);
    }
    Error e = apiError(c.method, path, resp->status, message(resp->body));
    if (resp->status < 500 || !c.retried) return Fail(e);
    last = e;
  }
  // If the final attempt ended in a backoff failure, last still holds it. An empty last means that
  // attempt was cleared by one of the waiting or sign-in branches.
  if (last) return Fail(*last);
  return Fail(fmt::format("github: {} {}: still rate limited after {} attempts", c.method, path,
                          kAttempts));
}

bool Client::byApp(const std::string* login, const std::string* type,
                   const std::string& slug) const {
  // A null pointer stands for a member missing from the answer, and an empty slug would match an
  // empty login, so both count as not ours. The type must be Bot because a user account could have
  // the same login.
  if (!login || !type || slug.empty() || *type != "Bot") return false;
  std::string_view l = *login;
  // REST gives the login as "slug[bot]" and GraphQL without the suffix; cutting its five
  // characters lets one comparison serve both.
  if (l.ends_with("[bot]")) l.remove_suffix(5);
  return l == slug;
}

Result<std::string> Client::slug(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (!appSlug_.empty()) return appSlug_;
  }
  std::string body =
      KORVEL_TRY(call(ctx, {.as_app = true, .method = "GET", .path = "/app", .retried = true}));
  Result<boost::json::value> v = json::Parse(body);
  Fields f{v ? Obj(&*v) : nullptr};
  // The id check catches a key that belongs to another App before its slug is used to decide which
  // issues are ours. An unreadable answer has id 0 and fails here too.
  if (f.num("id") != s_.app_id || f.str("slug").empty())
    return Fail(fmt::format("github: the App key is for App {}, not {}", f.num("id"), s_.app_id));
  MutexLock lock(mu_);
  appSlug_ = f.str("slug");
  return appSlug_;
}

// The call isn't marked retried, so after an unclear failure the issue may exist. FindFiled can
// look it up by the report id at the start of its title.
Result<int> Client::FileIssue(const Context& ctx, std::string_view title, std::string_view body,
                              const std::vector<std::string>& labels) {
  KORVEL_TRY(checkTitle(title));
  KORVEL_TRY(checkBody(body));
  KORVEL_TRY(checkLabels(labels));
  boost::json::object o{{"title", title}, {"body", body}, {"labels", labelArray(labels)}};
  std::string a = KORVEL_TRY(call(ctx, {.method = "POST",
                                        .path = fmt::format("/repos/{}/issues", fullName()),
                                        .body = jsonText(o)}));
  Result<boost::json::value> v = json::Parse(a);
  int64_t n = Fields{v ? Obj(&*v) : nullptr}.num("number");
  // The number is returned as an int, so larger values are refused instead of being cut.
  if (n <= 0 || n > INT32_MAX) return Fail("github: create issue: no number in the answer");
  return static_cast<int>(n);
}

Result<int64_t> Client::AddComment(const Context& ctx, int number, std::string_view body) {
  KORVEL_TRY(checkNumber(number));
  KORVEL_TRY(checkBody(body));
  if (IsBlank(body)) return Fail(checkError("an empty comment"));
  boost::json::object o{{"body", body}};
  std::string a =
      KORVEL_TRY(call(ctx, {.method = "POST",
                            .path = fmt::format("/repos/{}/issues/{}/comments", fullName(), number),
                            .body = jsonText(o)}));
  Result<boost::json::value> v = json::Parse(a);
  int64_t id = Fields{v ? Obj(&*v) : nullptr}.num("id");
  if (id <= 0) return Fail("github: add comment: no id in the answer");
  return id;
}

// The PUT replaces the whole label set, so labels not in the list are removed and sending it twice
// does no harm.
Status Client::SetLabels(const Context& ctx, int number, const std::vector<std::string>& labels) {
  KORVEL_TRY(checkNumber(number));
  KORVEL_TRY(checkLabels(labels));
  boost::json::object o{{"labels", labelArray(labels)}};
  (void)KORVEL_TRY(call(ctx, {.method = "PUT",
                              .path = fmt::format("/repos/{}/issues/{}/labels", fullName(), number),
                              .retried = true,
                              .body = jsonText(o),
                              .answer = false}));
  return Ok();
}

Status Client::EditBody(const Context& ctx, int number, std::string_view body) {
  KORVEL_TRY(checkNumber(number));
  KORVEL_TRY(checkBody(body));
  boost::json::object o{{"body", body}};
  (void)KORVEL_TRY(call(ctx, {.method = "PATCH",
                              .path = fmt::format("/repos/{}/issues/{}", fullName(), number),
                              .retried = true,
                              .body = jsonText(o),
                              .answer = false}));
  return Ok();
}

Result<github::Issue> Client::GetIssue(const Context& ctx, int number) {
  KORVEL_TRY(checkNumber(number));
  std::string a =
      KORVEL_TRY(call(ctx, {.method = "GET",
                            .path = fmt::format("/repos/{}/issues/{}", fullName(), number),
                            .retried = true}));
  Result<boost::json::value> v = json::Parse(a);
  const boost::json::object* o = v ? Obj(&*v) : nullptr;
  Fields f{o};
  // GitHub serves pull requests from the issues endpoint too, marked by a pull_request member. The
  // number check also catches an answer for some other issue, and after this line o isn't null.
  if (!o || f.num("number") != number || f.present("pull_request"))
    return Fail(fmt::format("github: issue {}: the answer is not that issue", number));
  std::string me = KORVEL_TRY(slug(ctx));
  github::Issue out{
      .Number = number, .State = f.str("state"), .Title = f.str("title"), .Body = f.str("body")};
  if (const boost::json::value* ls = o->if_contains("labels"); ls && ls->is_array())
    for (const boost::json::value& l : ls->as_array())
      out.Labels.push_back(Fields{Obj(&l)}.str("name"));
  Fields u{Member(o, "user")};
  std::string login = u.str("login"), type = u.str("type");
  out.ByApp =
      u.o && byApp(u.has_str("login") ? &login : nullptr, u.has_str("type") ? &type : nullptr, me);
  // If the edit history can't be read, the whole GetIssue fails; the caller never gets an issue
  // whose edit state is unknown.
  out.EditedByOther = KORVEL_TRY(editedByOther(ctx, number));
  return out;
}

Result<bool> Client::editedByOther(const Context& ctx, int number) {
  // The doubled braces are fmt escapes. Owner and name go in as serialized JSON strings, so quotes
  // in them are escaped, while the number travels as a variable.
  std::string query = fmt::format(
      "query($n:Int!){{repository(owner:{},name:{}){{issue(number:$n){{userContentEdits(first:100)"
      "{{totalCount nodes{{editor{{__typename login}}}}}}}}}}}}",
      jsonText(boost::json::string(s_.owner)), jsonText(boost::json::string(s_.repo)));
  boost::json::object o{{"query", query}, {"variables", boost::json::object{{"n", number}}}};
  std::string a = KORVEL_TRY(
      call(ctx, {.method = "POST", .path = "/graphql", .retried = true, .body = jsonText(o)}));
  Result<boost::json::value> v = json::Parse(a);
  const boost::json::object* root = v ? Obj(&*v) : nullptr;
  const boost::json::array* errs = nullptr;
  if (root)
    if (const boost::json::value* e = root->if_contains("errors"); e && e->is_array())
      errs = &e->as_array();
  const boost::json::object* issue = Member(Member(Member(root, "data"), "repository"), "issue");
  // GraphQL can report errors with status 200, so call has accepted the answer. Any error listed,
  // or a missing issue, is a failure here and isn't read as "not edited".
  if ((errs && !errs->empty()) || !issue) {
    std::string reason = errs ? gqlReason(*errs) : "";
    if (reason.empty())
      return Fail(fmt::format("github: issue {}: the edit history couldn't be read", number));
    return Fail(
        fmt::format("github: issue {}: the edit history couldn't be read: {}", number, reason));
  }
  const boost::json::object* edits = Member(issue, "userContentEdits");
  if (!edits) return false;
  std::string me = KORVEL_TRY(slug(ctx));
  size_t listed = 0;
  bool other = false;
  if (const boost::json::value* ns = edits->if_contains("nodes"); ns && ns->is_array()) {
    listed = ns->as_array().size();
    for (const boost::json::value& n : ns->as_array()) {
      Fields ed{Member(Obj(&n), "editor")};
      std::string login = ed.str("login"), type = ed.str("__typename");
      // An editor that is null, as for a deleted account, can't be shown to be the App and so
      // counts as another.
      if (!ed.o || !byApp(ed.has_str("login") ? &login : nullptr,
                          ed.has_str("__typename") ? &type : nullptr, me))
        other = true;
    }
  }
  // The query fetches at most 100 edits. With a totalCount of 120 and 100 listed, 20 were not
  // looked at, so the answer leans towards an edit by someone else.
  if (Fields{edits}.num("totalCount") > static_cast<int64_t>(listed)) other = true;
  return other;
}

// Looks for the issue filed for a report: created by the App, not a pull request, and titled with
// the id, a colon and a space. Closed issues count too. The result 0 means none was found; errors
// are kept apart from that.
Result<int> Client::FindFiled(const Context& ctx, std::string_view report_id, Time since) {
  if (!reportIDOK(report_id))
    return Fail(checkError(fmt::format("report id {}", Quote(report_id))));
  std::string me = KORVEL_TRY(slug(ctx));
  const std::string prefix = std::string(report_id) + ": ";
  for (int page = 1; page <= 10; ++page) {
    std::string a = KORVEL_TRY(call(
        ctx, {.method = "GET",
              .path = fmt::format("/repos/{}/issues?state=all&since={}&sort=created&direction=asc"
                                  "&per_page=100&page={}",
                                  fullName(), FormatRFC3339(since), page),
              .retried = true}));
    Result<boost::json::value> v = json::Parse(a);
    if (!v || !v->is_array())
      return Fail(fmt::format("github: GET /repos/{}/issues: the answer isn't the expected JSON",
                              fullName()));
    const boost::json::array& list = v->as_array();
    for (const boost::json::value& it : list) {
      const boost::json::object* o = Obj(&it);
      Fields f{o}, u{Member(o, "user")};
      std::string login = u.str("login"), type = u.str("type");
      if (f.num("number") > 0 && !f.present("pull_request") &&
          byApp(u.has_str("login") ? &login : nullptr, u.has_str("type") ? &type : nullptr, me) &&
          f.str("title").starts_with(prefix))
        return static_cast<int>(f.num("number"));
    }
    // A page with fewer than 100 entries is the last, so the search is complete. After ten full
    // pages the method fails instead of answering 0, as a caller could take that for leave to file
    // again.
    if (list.size() < 100) return 0;
  }
  return Fail(fmt::format("github: more than 1000 issues since {}; FindFiled gave up",
                          FormatRFC3339(since)));
}

// Returns the id and authorship of each comment, without its text. It is all or nothing: a failing
// page or too many comments gives an error, not a partial list.
Result<std::vector<github::Comment>> Client::Comments(const Context& ctx, int number) {
  KORVEL_TRY(checkNumber(number));
  std::string me = KORVEL_TRY(slug(ctx));
  std::vector<github::Comment> out;
  for (int page = 1; page <= 30; ++page) {
    std::string a = KORVEL_TRY(
        call(ctx, {.method = "GET",
                   .path = fmt::format("/repos/{}/issues/{}/comments?per_page=100&page={}",
                                       fullName(), number, page),
                   .retried = true}));
    Result<boost::json::value> v = json::Parse(a);
    if (!v || !v->is_array())
      return Fail(fmt::format(
          "github: GET /repos/{}/issues/{}/comments: the answer isn't the expected JSON",
          fullName(), number));
    for (const boost::json::value& c : v->as_array()) {
      const boost::json::object* o = Obj(&c);
      Fields u{Member(o, "user")};
      std::string login = u.str("login"), type = u.str("type");
      out.push_back({.ID = Fields{o}.num("id"),
                     .ByApp = byApp(u.has_str("login") ? &login : nullptr,
                                    u.has_str("type") ? &type : nullptr, me)});
    }
    if (v->as_array().size() < 100) return out;
  }
  return Fail(fmt::format("github: issue {} has more than 3000 comments", number));
}

Status Client::DeleteComment(const Context& ctx, int64_t id) {
  if (id <= 0) return Fail(checkError(fmt::format("comment id {}", id)));
  Result<std::string> r =
      call(ctx, {.method = "DELETE",
                 .path = fmt::format("/repos/{}/issues/comments/{}", fullName(), id),
                 .retried = true,
                 .answer = false});
  if (!r) {
    const APIError* a = As<APIError>(r.error());
    // Treating 404 as success makes the deletion repeatable, including when an earlier attempt
    // worked but its answer was lost.
    if (a && a->Status == 404) return Ok();  // already gone
    return Fail(r.error());
  }
  return Ok();
}

// Overwrites title and body, clears the labels and then deletes every comment, whoever wrote it.
// Each step can be repeated, so a run that stopped halfway is finished by calling it again.
Status Client::scrub(const Context& ctx, int number, std::string_view title) {
  KORVEL_TRY(checkNumber(number));
  boost::json::object o{{"title", title}, {"body", kRemovedBody}, {"labels", boost::json::array()}};
  Result<std::string> r = call(ctx, {.method = "PATCH",
                                     .path = fmt::format("/repos/{}/issues/{}", fullName(), number),
                                     .retried = true,
                                     .body = jsonText(o),
                                     .answer = false});
  if (!r) {
    const APIError* a = As<APIError>(r.error());
    if (a && a->Status == 410) return Ok();  // the issue was deleted
    return Fail(r.error());
  }
  // All comments are listed before the first is deleted. Deleting between pages would move later
  // comments forward and some would be skipped.
  std::vector<github::Comment> cs = KORVEL_TRY(Comments(ctx, number));
  for (const github::Comment& c : cs) KORVEL_TRY(DeleteComment(ctx, c.ID));
  return Ok();
}

Status Client::Scrub(const Context& ctx, int number) { return scrub(ctx, number, "Removed"); }

// Wipes an issue only after proving that it is the App's filing of this report, so a wrong number
// can't erase someone else's issue. An issue that answers 410 counts as removed.
Status Client::RemoveFiled(const Context& ctx, std::string_view report_id, int number) {
  if (!reportIDOK(report_id))
    return Fail(checkError(fmt::format("report id {}", Quote(report_id))));
  KORVEL_TRY(checkNumber(number));
  Result<std::string> a = call(ctx, {.method = "GET",
                                     .path = fmt::format("/repos/{}/issues/{}", fullName(), number),
                                     .retried = true});
  if (!a) {
    const APIError* e = As<APIError>(a.error());
    if (e && e->Status == 410) return Ok();  // already gone
    return Fail(a.error());
  }
  std::string me = KORVEL_TRY(slug(ctx));
  Result<boost::json::value> v = json::Parse(*a);
  const boost::json::object* o = v ? Obj(&*v) : nullptr;
  Fields f{o}, u{Member(o, "user")};
  std::string login = u.str("login"), type = u.str("type");
  const std::string prefix = std::string(report_id) + ": ";
  // All conditions must hold together: the number, not a pull request, the App as author and the
  // report's title prefix. A null o is tested first, though the Fields reads would cope with it.
  if (!o || f.num("number") != number || f.present("pull_request") ||
      !byApp(u.has_str("login") ? &login : nullptr, u.has_str("type") ? &type : nullptr, me) ||
      !f.str("title").starts_with(prefix))
    return Fail(checkError(
        fmt::format("issue #{} isn't the App's filing of {}; not removed", number, report_id)));
  // The new title keeps the report id prefix, so a second RemoveFiled still passes the check above
  // and FindFiled still finds the issue.
  return scrub(ctx, number, prefix + "Removed");
}

}  // namespace korvel::github
