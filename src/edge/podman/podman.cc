/*
 * Talks to Podman over HTTP on a local socket and turns its JSON answers into the header's
 * records. Do adds the path prefix, sends the request and makes a typed Error of a status of 300
 * or more; its callers use StatusOf to pick out the statuses that are a normal result for them.
 * Pull sends its own request, because a pull's outcome stands in the body and not only in the
 * status. The readers of answers are free functions that need no connection, so they can be run on
 * plain text.
 */
#include "edge/podman/podman.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "base/ip.h"
#include "base/json_impl.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::edge::podman::Network);
KORVEL_JSON_LOCAL(korvel::edge::podman::Spec);

namespace korvel::edge::podman {
namespace {

constexpr std::string_view kPrefix = "/v4.0.0/libpod";
// 64 << 20 is 67,108,864, which still fits the int it is computed in. Do applies the limit; Pull
// does not.
constexpr size_t kAnswerLimit = 64 << 20;

}  // namespace

// Takes the message member when it is a string that is not empty, else the trimmed body. An object
// such as {"message":""} therefore shows up whole in the text, so the reader still sees what
// Podman sent.
korvel::Error ErrorOf(int status, const std::string& body) {
  std::string message;
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (auto* m = v->as_object().if_contains("message"); m && m->is_string())
      message = std::string(m->as_string());
  }
  if (message.empty()) {
    // For "  conflict here\n" b is 2 and e is 14, which gives 13 characters. A blank or empty body
    // leaves b at npos, and the test on the next line keeps substr from being called with it.
    size_t b = body.find_first_not_of(" \t\r\n"), e = body.find_last_not_of(" \t\r\n");
    message = b == std::string::npos ? "" : body.substr(b, e - b + 1);
  }
  // The text is for people, the record for StatusOf. Unqualified, Error means this namespace's
  // record here, so the general error type has to be written korvel::Error.
  return korvel::Error::Typed("podman: " + std::to_string(status) + ": " + message,
                              Error{status, message});
}

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The map's order fixes the order of the pairs, so equal queries give equal text: {t: 5, force:
// true} becomes force=true&t=5. Keys and values are both escaped, so an & or = inside a value
// cannot split it.
std::string EncodeQuery(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += EscapePath(k) + "=" + EscapePath(v);
  }
  return out;
}

// The subnets in masked form, sorted, joined by blanks.
std::string SubnetSet(const std::vector<Subnet>& subnets) {
  std::vector<std::string> out;
  for (const Subnet& s : subnets) {
    Result<IPPrefix> p = IPPrefix::Parse(s.subnet);
    out.push_back(p ? p->Masked().String() : s.subnet);
  }
  // The order is that of the text, not of the addresses, which is enough for comparing two sets.
  // Duplicates stay, so a subnet listed twice differs from the same one listed once.
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& s : out) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

// Member names here are the JSON keys, hence their capitals. StartedAt is text in an inspect
// answer, while a list entry gives it as a count of seconds.
struct InspectState {
  std::string Status;
  bool Running = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string StartedAt;
};
BOOST_DESCRIBE_STRUCT(InspectState, (), (Status, Running, Pid, ExitCode, StartedAt))
struct InspectConfig {
  std::map<std::string, std::string> Labels;
};
BOOST_DESCRIBE_STRUCT(InspectConfig, (), (Labels))
struct InspectAnswer {
  std::string Id, Name;
  InspectState State;
  InspectConfig Config;
};
BOOST_DESCRIBE_STRUCT(InspectAnswer, (), (Id, Name, State, Config))

struct ListEntry {
  // Flatter than the inspect answer: State is a bare word instead of an object, Labels stand at
  // the top level, and a container can have several Names.
  std::string Id;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  std::string State;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  int64_t StartedAt = 0;
  int64_t Restarts = 0;
};
BOOST_DESCRIBE_STRUCT(ListEntry, (), (Id, Names, Labels, State, Pid, ExitCode, StartedAt, Restarts))

struct CreateAnswer {
  std::string Id;
};
BOOST_DESCRIBE_STRUCT(CreateAnswer, (), (Id))

}  // namespace

int StatusOf(const korvel::Error& err) {
  // A failure to reach Podman carries no such record and gives 0, so it cannot pass for the 404
  // that callers read as "not there".
  const Error* e = As<Error>(err);
  return e ? e->Status : 0;
}

// A slash is escaped too, so an image reference stays one path segment: localhost/none:1 becomes
// localhost%2Fnone%3A1.
std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char is undefined for isalnum, and its shifted value
  // would index before kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The host in base_url only completes the URL, as connections go to socket_path. 600'000 ms are
// ten minutes, long enough to cover a slow pull and shared by the short calls.
Client::Client(const std::string& socket_path)
    : http_(std::make_unique<net::HttpClient>(net::ClientOptions{
          .base_url = "http://podman",
          .unix_socket = socket_path,
          .timeout = std::chrono::milliseconds(600'000),
          .no_proxy = true,
      })) {}

Result<std::string> Client::Do(const Context& ctx, const std::string& method,
                               const std::string& path, const Query& query,
                               const std::optional<std::string>& body) const {
  net::ClientRequest req{.method = method, .path = std::string(kPrefix) + path};
  if (!query.empty()) req.path += "?" + EncodeQuery(query);
  // No body and an empty body differ: only a body that is present brings the JSON content type
  // with it.
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  req.read_at_most = kAnswerLimit;
  net::Response resp = KORVEL_TRY(http_->Do(ctx, req));
  // 304 counts as an error at this point too; Start turns it back into success.
  if (resp.status >= 300) return Fail(ErrorOf(resp.status, resp.body));
  // A member of a local is not moved by a plain return, so the move avoids copying a large answer.
  return std::move(resp.body);
}

Status Client::Ping(const Context& ctx) const {
  KORVEL_TRY(Do(ctx, "GET", "/_ping", {}, std::nullopt));
  return Ok();
}

Status Client::EnsureNetwork(const Context& ctx, const Network& wanted) const {
  Result<std::string> got =
      Do(ctx, "GET", "/networks/" + EscapePath(wanted.name) + "/json", {}, std::nullopt);
  if (!got) {
    // Only a 404 means that the network is missing. With another status, or no answer at all,
    // creating one would act on a guess.
    if (StatusOf(got.error()) != 404) return Fail(got.error());
    KORVEL_TRY(Do(ctx, "POST", "/networks/create", {}, json::Marshal(wanted)));
    return Ok();
  }
  // Only the subnets are compared. A different driver, label or gateway does not count as a
  // mismatch.
  Network have = KORVEL_TRY(NetworkOf(*got));
  std::string a = SubnetSet(have.subnets), b = SubnetSet(wanted.subnets);
  if (a == b) return Ok();
  return Fail("network " + wanted.name + " exists with subnets [" + a + "], want [" + b +
              "]: remove it, or set the subnets to match");
}

// Three outcomes: a status under 300 is yes, 404 is no, and the rest is an error, so a Podman that
// cannot be reached is not reported as a missing image.
Result<bool> Client::ImageExists(const Context& ctx, const std::string& ref) const {
  Result<std::string> got =
      Do(ctx, "GET", "/images/" + EscapePath(ref) + "/exists", {}, std::nullopt);
  if (got) return true;
  if (StatusOf(got.error()) == 404) return false;
  return Fail(got.error());
}

Status Client::Pull(const Context& ctx, const std::string& ref) const {
  // The answer is a stream of progress objects; it is read whole, bounded
  // only by the client's time-out.
  net::ClientRequest req{.method = "POST",
                         .path = std::string(kPrefix) + "/images/pull?" +
                                 EncodeQuery({{"quiet", "true"}, {"reference", ref}})};
  // Do is bypassed so that an answer of 300 or more also reaches PullOutcome, which looks for an
  // error object in the body before it falls back on the status.
  net::Response resp = KORVEL_TRY(http_->Do(ctx, req));
  return PullOutcome(resp.status, resp.body, ref);
}

// Reads JSON values one after another from the same text, with or without white space between
// them. An error object ends the reading at once; an image name is only noted, since an error may
// still follow it.
Status PullOutcome(int status, std::string_view body, const std::string& ref) {
  std::string_view rest = body;
  bool produced = false;
  boost::json::stream_parser p;
  for (;;) {
    // Without this skip, the newline after the last object would be parsed as one more, incomplete
    // value.
    size_t skip = rest.find_first_not_of(" \t\r\n");
    if (skip == std::string_view::npos) break;
    rest.remove_prefix(skip);
    p.reset();
    boost::system::error_code ec;
    // write_some stops after one complete value and returns the length it used, which is where the
    // next round starts.
    size_t n = p.write_some(rest.data(), rest.size(), ec);
    // The text ended inside a value. finish accepts a number, which has no closing mark, and
    // reports an object that was cut off as incomplete.
    if (!ec && !p.done()) p.finish(ec);
    if (ec)
      return Fail(korvel::Error::Wrapped("podman: pull " + ref + ": " + ec.message(),
                                         korvel::Error::New(ec.message())));
    rest.remove_prefix(n);
    boost::json::value v = p.release();
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    if (auto* e = o.if_contains("error"); e && e->is_string() && !e->as_string().empty())
      return Fail("podman: pull " + ref + ": " + std::string(e->as_string()));
    if (auto* id = o.if_contains("id"); id && id->is_string() && !id->as_string().empty())
      produced = true;
    if (auto* im = o.if_contains("images"); im && im->is_array() && !im->as_array().empty())
      produced = true;
  }
  // Both are needed: a 200 that names no image fails, and so does a 500 that names one.
  if (status < 300 && produced) return Ok();
  return Fail("podman: pull " + ref + ": status " + std::to_string(status));
}

Result<std::string> Client::Create(const Context& ctx, const Spec& spec) const {
  std::string body = KORVEL_TRY(Do(ctx, "POST", "/containers/create", {}, json::Marshal(spec)));
  CreateAnswer a;
  // Empty text is no valid JSON, so it is not decoded; the id is then empty and the call still
  // succeeds.
  if (!body.empty()) KORVEL_TRY(json::Unmarshal(body, &a));
  return a.Id;
}

Status Client::Start(const Context& ctx, const std::string& id) const {
  Result<std::string> got =
      Do(ctx, "POST", "/containers/" + EscapePath(id) + "/start", {}, std::nullopt);
  // Podman answers 304 when the container already runs, so Start can be repeated.
  if (!got && StatusOf(got.error()) != 304) return Fail(got.error());
  return Ok();
}

// Excuses no status, unlike Start and Remove: a missing container is an error here.
Status Client::Restart(const Context& ctx, const std::string& id) const {
  KORVEL_TRY(
      Do(ctx, "POST", "/containers/" + EscapePath(id) + "/restart", {{"t", "10"}}, std::nullopt));
  return Ok();
}

Status Client::Remove(const Context& ctx, const std::string& id) const {
  Result<std::string> got = Do(ctx, "DELETE", "/containers/" + EscapePath(id),
                               {{"force", "true"}, {"t", "5"}, {"v", "true"}}, std::nullopt);
  // A container that is already gone is the result asked for, so Remove can be repeated.
  if (!got && StatusOf(got.error()) != 404) return Fail(got.error());
  return Ok();
}

Result<Network> NetworkOf(std::string_view body) {
  Network n;
  if (!body.empty()) KORVEL_TRY(json::Unmarshal(body, &n));
  return n;
}

Result<Container> InspectOf(std::string_view body) {
  InspectAnswer a;
  if (!body.empty()) KORVEL_TRY(json::Unmarshal(body, &a));
  Container c{.ID = a.Id,
              .Name = a.Name,
              .Labels = a.Config.Labels,
              .Running = a.State.Running,
              .Status = a.State.Status,
              .Pid = a.State.Pid,
              .Exit = a.State.ExitCode};
  if (!a.State.StartedAt.empty()) {
    // A time that cannot be read leaves Started at its default and the rest of the record intact.
    // The cast drops digits below a microsecond: .123456789 becomes .123456.
    Result<NanoTime> t = ParseRFC3339Nano(a.State.StartedAt);
    if (t) c.Started = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
  }
  return c;
}

Result<std::vector<Container>> ListOf(std::string_view body) {
  // A start time past 9999-12-31 (or before 1970) is no time of ours: it
  // reads as unknown, as an unreadable inspect time does.
  constexpr int64_t kLastSecond = 253402300799;
  std::vector<ListEntry> entries;
  if (!body.empty()) KORVEL_TRY(json::Unmarshal(body, &entries));
  std::vector<Container> out;
  // Running is derived from the word State, as a list entry has no flag for it. Of several names
  // the first is kept.
  for (const ListEntry& e : entries)
    out.push_back({.ID = e.Id,
                   .Name = e.Names.empty() ? "" : e.Names.front(),
                   .Labels = e.Labels,
                   .Running = e.State == "running",
                   .Status = e.State,
                   .Pid = e.Pid,
                   .Started = e.StartedAt >= 0 && e.StartedAt <= kLastSecond
                                  ? FromUnixSeconds(e.StartedAt)
                                  : Time{},
                   .Exit = e.ExitCode,
                   .Restarts = e.Restarts});
  return out;
}

Result<Container> Client::Inspect(const Context& ctx, const std::string& id) const {
  std::string body =
      KORVEL_TRY(Do(ctx, "GET", "/containers/" + EscapePath(id) + "/json", {}, std::nullopt));
  return InspectOf(body);
}

Result<std::vector<Container>> Client::List(const Context& ctx, const std::string& key,
                                            const std::string& value) const {
  // Built as JSON, so quotes in key or value are escaped, and percent-encoded afterwards by
  // EncodeQuery. Key korvel.host and value "h 1" give {"label":["korvel.host=h 1"]}.
  boost::json::object filters{
      {"label", boost::json::array{boost::json::string(key + "=" + value)}}};
  std::string body =
      KORVEL_TRY(Do(ctx, "GET", "/containers/json",
                    {{"all", "true"}, {"filters", boost::json::serialize(filters)}}, std::nullopt));
  return ListOf(body);
}

}  // namespace korvel::edge::podman
