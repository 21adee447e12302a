/*
 * Turns the statement a home profile keeps into a record for the device agent and delivers it by
 * running the agent's program. StatementAtHome is the whole path: load the profile, renew, save,
 * then call HandStatement, which has handoff build and check the record before a StatementHandoff
 * receives it. AgentStatementHandoff is the one that starts the program and judges its output
 * lines. A missing agent and a statement without an approved tech key both end as success, so
 * callers can't read Ok as proof of delivery.
 */
#include "cliprofile/handoff.h"

#include <fmt/format.h>

#include <optional>

#include "base/agent_line_kind.h"
#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "cliprofile/agent_run.h"
#include "cliprofile/renew.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"
#include "protocol/trust.h"

namespace korvel::cliprofile {
namespace handoff_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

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

// The last counting result line of the agent's output.
void Take(std::string_view line, std::optional<ResultLine>& last) {
  ResultLine r;
  // Output that doesn't parse as a result line is skipped, so stray text from the agent doesn't
  // fail the handoff.
  if (!json::Unmarshal(line, &r)) return;
  // Lines of any other kind, ones a later agent adds included, are passed over.
  if (r.schema != "korvel.tech.v1" || ParseEnum<AgentLineKind>(r.kind) != AgentLineKind::kResult ||
      r.verb != "statement")
    return;
  // Overwrites any earlier match: a refusal followed by a line with ok true counts as taken.
  last = std::move(r);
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
    // Status and kind must meet in one key. An approved key of another kind plus an unapproved
    // tech key doesn't qualify.
    if (ParseEnum<HomeStatus>(k.status) != HomeStatus::kApproved) continue;
    for (const std::string& kind : k.kinds)
      tech = tech || ParseEnum<HomeAskKind>(kind) == HomeAskKind::kTech;
    if (tech) break;
  }
  // Decided before the trust document is looked at, so a home without such a key ends quietly in
  // HandStatement even if it sent no trust document.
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
  // The anchor pinned here is the one the document itself names, and its kid is also what the
  // agent receives as Anchor.
  protocol::TrustState state{.org = p.Org, .pinned_anchor = parsed->doc.anchor.kid};
  Result<protocol::TrustEvaluation> ev = state.Evaluate(AsText(*trust), now);
  if (!ev) return trustErr(ev.error());
  // Ties the document to this profile: one that evaluates well but names another controller is
  // refused.
  if (ev->doc.controller.id != p.Aud)
    return Fail(
        fmt::format("the trust doc kept with the statement names controller {}, not your "
                    "home's {}",
                    ev->doc.controller.id, p.Aud));
  // Filled by position, and all six fields are strings, so a swapped pair would still compile.
  // Controller takes the API URL, not the controller id compared above.
  return Handoff{p.Org, st.sub, p.API, ev->doc.anchor.kid, p.Statement->env, p.Statement->trust};
}

Status HandStatement(const Profile& p, const Context& ctx, StatementHandoff& h, Time now) {
  if (p.Home) return Ok();
  // Joins both errors, so a caller can match kErrStatementNotTaken or the cause with Is, while the
  // text shows the two in one line.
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
  const std::vector<std::string> args = {"tech",     "statement", "--org",        h.Home,
                                         "--user",   h.User,      "--controller", h.Controller,
                                         "--anchor", h.Anchor,    "--json"};
  std::optional<ResultLine> result;
  // Statement and trust document go in as one line each, in that order; base64url text has no line
  // breaks of its own. Take sees each output line and leaves the last match in result.
  AgentRunEnd end =
      KORVEL_TRY(RunAgent(parent, Exe, args, Limit,
                          {.input = h.Statement + "\n" + h.Trust + "\n", .skip_long_lines = true},
                          [&](std::string_view l) { Take(l, result); }));
  // A timeout outranks a result line that was already read, and so does a run error.
  if (end.timed_out) return Fail("the Korvel service didn't take the statement in time");
  if (end.error) return Fail(*end.error);
  // A run that ends without a matching result line is treated like an absent agent, which
  // HandStatement turns into success.
  if (!result) return Fail(kErrNoAgent);
  if (result->ok) return Ok();
  std::string msg = result->error ? oneLine(result->error->message) : "";
  return Fail(msg.empty() ? std::string("the Korvel service didn't take the statement") : msg);
}

Status StatementAtHome(const Context& ctx, const std::string& path, StatementHandoff& h) {
  Profile p = KORVEL_TRY(Load(path));
  if (p.Home) return Ok();
  adminclient::Client c = KORVEL_TRY(p.Client());
  // One time serves both the renewal and the trust check, so the two can't disagree about what is
  // current.
  const Time now = Now();
  adminStatements source(c, p.Org);
  Status renewed = renew(p, ctx, source, c.Key->Public().Kid(), now);
  // Cleared before Keep, so the saved profile no longer carries the hold; a failed renewal leaves
  // it in place.
  if (renewed) p.Hold.reset();
  // Saves even when the renewal failed, because its requests may have used up counters that the
  // file has to record. If saving fails too, that error is the one returned.
  if (Status kept = p.Keep(path, c); !kept)
    return Fail(Error::Wrapped("keeping your home's statement and counter: " + kept.error().text(),
                               kept.error()));
  if (!renewed) return renewed;
  return HandStatement(p, ctx, h, now);
}

}  // namespace korvel::cliprofile
