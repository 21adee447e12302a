#include "cliprofile/handoff.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "cliprofile/renew.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"
#include "protocol/trust.h"

extern char** environ;

namespace korvel::cliprofile {
namespace handoff_impl {

constexpr size_t kMaxLine = 1 << 20;

struct ResultError {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ResultError, (), (message))
struct ResultLine {
  std::string schema;
  std::string kind;
  std::string verb;
  bool ok = false;
  std::optional<ResultError> error;
};
BOOST_DESCRIBE_STRUCT(ResultLine, (), (schema, kind, verb, ok, error))

void Take(std::string_view line, std::optional<ResultLine>& last) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ResultLine r;
  if (!json::Unmarshal(line, &r)) return;
  if (r.schema != "korvel.tech.v1" || r.kind != "result" || r.verb != "statement") return;
  last = std::move(r);
}

// Feeds input to fd_in, then reads fd_out to its end or the deadline; the
// last counting result line. Lines past 1 MiB are skipped whole.
struct Output {
  std::optional<ResultLine> result;
  bool timed_out = false;
};
Output Exchange(const Context& ctx, int fd_in, std::string_view input, int fd_out,
                Context::TimePoint deadline) {
  Output out;
  std::string buf;
  bool skipping = false;
  char chunk[64 * 1024];
  for (;;) {
    auto now = Context::Clock::now();
    if (ctx.Done() || now >= deadline) {
      out.timed_out = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{fd_out, POLLIN, 0}, {fd_in, POLLOUT, 0}};
    const nfds_t n_fds = fd_in >= 0 ? 2 : 1;
    int n = ::poll(p, n_fds, static_cast<int>(std::min<int64_t>(left + 1, 50)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fd_in >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(fd_in, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if (w < 0 && errno != EINTR && errno != EAGAIN) input = {};
      if (input.empty()) {
        ::close(fd_in);
        fd_in = -1;
      }
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fd_out, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!skipping) Take(std::string_view(buf).substr(start, nl - start), out.result);
      skipping = false;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) {
      skipping = true;
      buf.clear();
    }
  }
  if (!out.timed_out && !skipping && !buf.empty()) Take(buf, out.result);
  if (fd_in >= 0) ::close(fd_in);
  return out;
}

}  // namespace handoff_impl

Result<Handoff> handoff(const Profile& p, Time now) {
  if (!p.Statement) return Fail(kErrNoStatement);
  std::optional<Bytes> raw = B64UrlDecode(p.Statement->env);
  if (!raw) return Fail("the kept statement isn't base64url");
  protocol::Envelope env = KORVEL_TRY(protocol::ParseEnvelope(*raw, protocol::kRequestLimit));
  Bytes body = KORVEL_TRY(env.Body());
  protocol::HomeStatement st = KORVEL_TRY(protocol::ParseHomeStatement(AsText(body)));
  bool tech = false;
  for (const protocol::HomeStatementKey& k : st.keys) {
    if (k.status != "approved") continue;
    for (const std::string& kind : k.kinds) tech = tech || kind == "tech";
    if (tech) break;
  }
  if (!tech) return Fail(kErrNoAgentKey);
  if (p.Statement->trust.empty())
    return Fail("your home sent no trust doc with the statement (a home older than v0.9.39)");
  std::optional<Bytes> trust = B64UrlDecode(p.Statement->trust);
  if (!trust) return Fail("the kept trust doc isn't base64url");
  auto trustErr = [](const Error& e) {
    return Fail(Error::Wrapped("your home's trust doc: " + e.text(), e));
  };
  Result<protocol::ParsedTrustDoc> parsed = protocol::ParseTrustDoc(AsText(*trust));
  if (!parsed) return trustErr(parsed.error());
  protocol::TrustState state{.org = p.Org, .pinned_anchor = parsed->doc.anchor.kid};
  Result<protocol::TrustEvaluation> ev = state.Evaluate(AsText(*trust), now);
  if (!ev) return trustErr(ev.error());
  if (ev->doc.controller.id != p.Aud)
    return Fail(
        fmt::format("the trust doc kept with the statement names controller {}, not your "
                    "home's {}",
                    ev->doc.controller.id, p.Aud));
  return Handoff{p.Org, st.sub, p.API, ev->doc.anchor.kid, p.Statement->env, p.Statement->trust};
}

Status HandStatement(const Profile& p, const Context& ctx, StatementHandoff& h, Time now) {
  if (p.Home) return Ok();
  auto notTaken = [](const Error& e) {
    return Fail(Error::Wrapped(kErrStatementNotTaken.text() + ": " + e.text(),
                               Error::Join({kErrStatementNotTaken, e})));
  };
  Result<Handoff> rec = handoff(p, now);
  if (!rec) {
    if (Is(rec.error(), kErrNoAgentKey)) return Ok();
    return notTaken(rec.error());
  }
  Status s = h.HandStatement(ctx, *rec);
  if (s || Is(s.error(), kErrNoAgent)) return Ok();
  return notTaken(s.error());
}

Status AgentStatementHandoff::HandStatement(const Context& parent, const Handoff& h) {
  using namespace handoff_impl;
  const std::string exe = Exe.empty() ? InstalledAgentExe() : Exe;
  std::error_code ec;
  if (exe.empty() || exe[0] != '/' || !std::filesystem::exists(exe, ec)) return Fail(kErrNoAgent);
  Context ctx = parent.WithTimeout(Limit);
  std::vector<std::string> words = {exe,          "tech",     "statement", "--org",
                                    h.Home,       "--user",   h.User,      "--controller",
                                    h.Controller, "--anchor", h.Anchor,    "--json"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(kErrNoAgent);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(kErrNoAgent);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail(kErrNoAgent);
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  const std::string input = h.Statement + "\n" + h.Trust + "\n";
  Context::TimePoint deadline = ctx.Deadline().value_or(Context::Clock::now() + Limit);
  // An agent that stops reading must not end this process: SIGPIPE is held
  // on this thread while writing, and one that came is taken before the
  // mask is put back.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Output o = Exchange(ctx, in[1], input, out[0], deadline);
  timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (o.timed_out) ::kill(pid, SIGKILL);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (o.timed_out || ctx.Done())
    return Fail("the Korvel service didn't take the statement in time");
  if (!o.result) return Fail(kErrNoAgent);
  if (o.result->ok) return Ok();
  std::string msg = o.result->error ? oneLine(o.result->error->message) : "";
  return Fail(msg.empty() ? std::string("the Korvel service didn't take the statement") : msg);
}

Status StatementAtHome(const Context& ctx, const std::string& path, StatementHandoff& h) {
  Profile p = KORVEL_TRY(Load(path));
  if (p.Home) return Ok();
  adminclient::Client c = KORVEL_TRY(p.Client());
  const Time now = Now();
  adminStatements source(c, p.Org);
  Status renewed = renew(p, ctx, source, c.Key->Public().Kid(), now);
  if (renewed) p.Hold.reset();
  if (Status kept = p.Keep(path, c); !kept)
    return Fail(Error::Wrapped("keeping your home's statement and counter: " + kept.error().text(),
                               kept.error()));
  if (!renewed) return renewed;
  return HandStatement(p, ctx, h, now);
}

}  // namespace korvel::cliprofile
