/*
 * Wraps a device operation so that a home statement found in the request body reaches it through a
 * derived context, then adjusts the outcome by the verdict recorded in that same context. A
 * success can gain a larger clip and an earlier check-in. A failure can have its error replaced by
 * the statement's refusal, or its clip raised. A request without a statement skips the adjustment.
 */
#include "deviceapi/carried.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/identity/carried.h"
#include "core/service/errors.h"
#include "protocol/answers.h"

namespace korvel::deviceapi {

namespace carried_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The carried members of any request body.
struct carriedPair {
  std::string home_statement;
  std::string home_trust;
};
BOOST_DESCRIBE_STRUCT(carriedPair, (), (home_statement, home_trust))

// Whether the operation's refusal is one a refused statement explains.
bool statementExplains(const Error& err) {
  if (Is(err, core::kErrRefused)) return true;
  const protocol::ProtoError* pe = As<protocol::ProtoError>(err);
  return pe && (pe->Code == protocol::kCodePolicyDenied || pe->Code == "not_home_approved");
}

// Brings next forward so that the device checks in within a third of the
// time the verdict stands here.
void clipNext(protocol::Next& next, int64_t clip_s) {
  // Jitter is capped at a quarter of the allowed third, so interval plus jitter still fits: a 600
  // s clip turns 900 and 90 into 150 and 50.
  int64_t jitter = std::min(next.jitter_s, clip_s / 12);
  if (clip_s / 3 < next.checkin_s + jitter) {
    // A clip under 3 s divides to 0, so the floor keeps the interval at 1 s.
    next.checkin_s = std::max<int64_t>(clip_s / 3 - jitter, 1);
    next.jitter_s = jitter;
  }
}

}  // namespace carried_detail

OpAnswer carriedAnswer(const Context& ctx, OpAnswer out) {
  core::CarriedOutcome verdict = core::CarriedVerdict(ctx);
  int64_t clip_ms = std::chrono::duration_cast<std::chrono::milliseconds>(verdict.Clip).count();
  if (out.err) {
    out.answer.home_clip_ms = std::max(out.answer.home_clip_ms, clip_ms);
    if (out.answer.next && verdict.Clip > Duration::zero())
      carried_detail::clipNext(
          *out.answer.next, std::chrono::duration_cast<std::chrono::seconds>(verdict.Clip).count());
    return out;
  }
  const Error& err = out.err.error();
  if (verdict.Refusal && carried_detail::statementExplains(err)) {
    protocol::ProtoError pe{
        {std::string(Is(*verdict.Refusal, core::kErrStatementTooOld) ? "statement_too_old"
                                                                     : "statement_refused"),
         verdict.Refusal->text()},
        {}};
    pe.Resp.home_clip_ms = clip_ms;
    // The operation's own answer is dropped along with its error.
    return {.answer = {}, .err = Fail(pe.AsError())};
  }
  if (const protocol::ProtoError* pe = As<protocol::ProtoError>(err);
      pe && clip_ms > pe->Resp.home_clip_ms) {
    // A copy, because pe points into the error that out.err is about to replace.
    protocol::ProtoError raised = *pe;
    raised.Resp.home_clip_ms = clip_ms;
    out.err = Fail(raised.AsError());
  }
  return out;
}

opFunc withCarried(opFunc op) {
  return [op = std::move(op)](Server& s, const Context& ctx, const protocol::Verified& v,
                              const net::Request& r) -> OpAnswer {
    carried_detail::carriedPair carried;
    // A failed decode counts as no statement, and the reset clears any member already filled.
    if (!json::Unmarshal(AsText(v.Body), &carried)) carried = {};
    if (carried.home_statement.empty()) return op(s, ctx, v, r);
    Context cctx = core::WithHomeStatement(ctx, carried.home_statement, carried.home_trust);
    // The operation runs while the arguments are evaluated, so its verdict is in cctx before
    // carriedAnswer reads it.
    return carriedAnswer(cctx, op(s, cctx, v, r));
  };
}

}  // namespace korvel::deviceapi
