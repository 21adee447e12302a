/*
 * Replaces the home statement kept in a Profile: renew gets an answer from a StatementSource, runs
 * it through accept, and writes p.Statement only from what accept returned. A refusal travels as a
 * StatementRefusedError inside the Error, whether the control answered with one or accept found
 * the key not approved, and renew tells it from other failures by that type alone. StatementDue
 * stands apart: it reads the same kept record, but renew doesn't consult it.
 */
#include "cliprofile/renew.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/home_status.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"

namespace korvel::cliprofile {
namespace renew_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::chrono::seconds kFetchTimeout{10};

struct Answer {
  std::string statement;
  std::string home_trust;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (statement, home_trust))

const std::string& HomeOrg(const Profile& p) { return p.Home ? p.Home->org : p.Org; }

bool Refused(const Error& e) { return As<StatementRefusedError>(e) != nullptr; }

}  // namespace renew_impl

std::string StatementRefusedError::Text() const {
  return fmt::format("your home refused a statement for this computer ({}): {}", Code, Msg);
}

Error StatementRefusedError::AsError() const { return Error::Typed(Text(), *this); }

int64_t boundClip(int64_t ms) { return std::clamp(ms, kClipMinMS, kClipMaxMS); }

// The default is picked before bounding: an unreported 0 gives 600'000, where clamping alone would
// give 120'000.
int64_t clipOf(const Profile& p) { return p.ClipMS <= 0 ? kClipDefaultMS : boundClip(p.ClipMS); }

bool StatementDue(const Profile& p, Time now) {
  if (!p.Statement) return true;
  const int64_t ms = UnixMilli(now);
  // With the default clip, half is 300'000 ms: at an age of 299'000 only the lapse decides, at
  // 300'000 the statement is due however long it stays valid.
  if (ms - p.Statement->iat < clipOf(p) / 2) return ms >= p.Statement->not_after;
  return true;
}

Result<Carried> accept(const Profile& p, std::string_view statement, std::string_view trust,
                       std::string_view kid, Time now) {
  std::optional<Bytes> raw = B64UrlDecode(statement);
  if (!raw) return Fail("your home's answer isn't a statement (not base64url)");
  Result<protocol::Envelope> env = protocol::ParseEnvelope(*raw, protocol::kRequestLimit);
  // The purpose is checked before the body is read, so an envelope sealed for another use never
  // reaches ParseHomeStatement.
  if (!env || env->p != "home-statement") return Fail("your home's answer isn't a home statement");
  Bytes body = KORVEL_TRY(env->Body());
  protocol::HomeStatement st = KORVEL_TRY(protocol::ParseHomeStatement(AsText(body)));
  const std::string& home = renew_impl::HomeOrg(p);
  if (st.home != home)
    return Fail(fmt::format("the statement is from {}, not your home {}", st.home, home));
  const protocol::HomeStatementKey* key = nullptr;
  for (const protocol::HomeStatementKey& k : st.keys) {
    if (k.kid == kid) {
      key = &k;
      break;
    }
  }
  if (key == nullptr)
    return Fail(fmt::format("the statement doesn't list this computer's key {}", kid));
  // The home's status text becomes the refusal's Code, so renew drops the kept statement for a
  // pending or revoked key.
  if (ParseEnum<HomeStatus>(key->status) != HomeStatus::kApproved)
    return Fail(StatementRefusedError{
        key->status, "your home doesn't approve this computer's key (" + key->status + ")"}
                    .AsError());
  // Comes after the status check: a lapsed statement that lists the key as revoked still counts as
  // a refusal. The instant not_after itself is already too late.
  if (UnixMilli(now) >= st.not_after)
    return Fail("the statement has already lapsed (is this computer's clock right?)");
  KORVEL_TRY(checkTrust(trust));
  return Carried{std::string(statement), st.iat, st.not_after, std::string(trust)};
}

Status renew(Profile& p, const Context& ctx, StatementSource& source, std::string_view kid,
             Time now) {
  Result<FetchedStatement> got = source.FetchStatement(ctx);
  if (!got) {
    if (renew_impl::Refused(got.error())) p.Statement.reset();
    return Fail(got.error());
  }
  Result<Carried> c = accept(p, got->statement, got->trust, kid, now);
  if (!c) {
    if (renew_impl::Refused(c.error())) p.Statement.reset();
    return Fail(c.error());
  }
  p.Statement = std::move(*c);
  return Ok();
}

Result<FetchedStatement> adminStatements::FetchStatement(const Context& parent) {
  Context ctx = parent.WithTimeout(renew_impl::kFetchTimeout);
  adminclient::Request req;
  req.args["org"] = json::RawJson{json::Marshal(org_)};
  adminclient::Answer a = KORVEL_TRY(client_.Call(ctx, "home", "statement", req));
  const adminclient::Response& r = a.resp;
  if (r.ok) {
    renew_impl::Answer ans;
    if (r.result.text.empty() || !json::Unmarshal(r.result.text, &ans) || ans.statement.empty())
      return Fail("your home's answer has no statement");
    return FetchedStatement{std::move(ans.statement), std::move(ans.home_trust)};
  }
  // Only these two codes become the typed refusal; a code such as internal stays a plain failure,
  // and renew then leaves the kept statement alone.
  if (r.code == "statement_refused" || r.code == "refused")
    return Fail(StatementRefusedError{r.code, r.error}.AsError());
  return Fail(fmt::format("your home's statement: {} ({})", r.error, r.code));
}

}  // namespace korvel::cliprofile
