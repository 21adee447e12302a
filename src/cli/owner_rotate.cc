/*
 * Replaces an Owner's passkey through four calls to control: file the rotation, list the
 * approvals, approve with the old passkey, finish with the new one. rotateOwnerFlow carries the
 * approval id from the first answer to the last call and returns at the first error or refusal, so
 * a rotation that has already failed prompts for nothing more. ownerRotate supplies provers built
 * from the profile and updates that profile on success. approvalAssertion shares the listing
 * helper but leaves checking and prompting to approvalprompt.
 */
#include "cli/owner_rotate.h"

#include <fmt/format.h>

#include <memory>

#include "adminclient/wire.h"
#include "approvalprompt/prompt.h"
#include "auth/approval.h"
#include "base/json_impl.h"
#include "cli/profile.h"

namespace korvel::cli {
namespace ownerrotate {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The rotation body the anchor signs.
struct rotationBody {
  int64_t pv = 0;
  std::string op;
  std::string org;
  std::string user;
  Bytes old_credential_id;
  Bytes new_credential_id;
  Bytes new_public_key;
};
// The member names double as the JSON keys of the body, so renaming one changes what Unmarshal
// looks for.
BOOST_DESCRIBE_STRUCT(rotationBody, (),
                      (pv, op, org, user, old_credential_id, new_credential_id, new_public_key))

struct rotationDetail {
  // Holds a whole JSON document as bytes, which is why reaching a rotationBody takes a second
  // Unmarshal.
  Bytes body;
};
BOOST_DESCRIBE_STRUCT(rotationDetail, (), (body))

adminclient::Args orgArgs(const NamedOrg& org) {
  adminclient::Args a;
  // Args hold raw JSON, so the text is marshalled into a quoted string first; org_a goes in as
  // "org_a" with its quotes.
  a["org"] = json::RawJson{json::Marshal(org.Text())};
  return a;
}

// The approval list of org, as its result's JSON.
Result<std::string> listApprovals(const Context& ctx, adminclient::Client& client,
                                  const NamedOrg& org) {
  adminclient::Request req{orgArgs(org), "", false, ""};
  adminclient::Answer a = KORVEL_TRY(client.Call(ctx, "approval", "list", req));
  // A refusal arrives as an answer with ok false, not as a failed call. It becomes an error here
  // because the caller gets only the result text.
  if (!a.resp.ok) return Fail(fmt::format("approval list: {}", a.resp.error));
  return a.resp.result.text;
}

Result<adminclient::ProverAnswer> ask(const adminclient::Prover& prover, const Context& ctx,
                                      const std::string& challenge, std::string summary) {
  // pinned can hand back an empty prover, so that case ends as an error before anything is called.
  if (!prover) return Fail("no passkey prover");
  adminclient::StepUpTicket t;
  t.challenge = challenge;
  t.summary = std::move(summary);
  return prover(ctx, t);
}

}  // namespace ownerrotate

Result<adminclient::Answer> rotateOwnerFlow(const Context& ctx, adminclient::Client& client,
                                            const std::string& profileOrg, const NamedOrg& org,
                                            const adminclient::Prover& prover,
                                            const PinnedProver& pinned, const Bytes& credential,
                                            Time now) {
  adminclient::Args first = ownerrotate::orgArgs(org);
  first["credential"] = json::RawJson{json::Marshal(B64UrlEncode(credential))};
  adminclient::Answer filed = KORVEL_TRY(client.CallStepUp(
      ctx, "owner", "rotate", adminclient::Request{first, "", false, ""}, prover));
  // A filed rotation is recognised by its code, since a pending answer has ok false. Any other
  // answer, success or refusal, is final and goes back unchanged.
  if (filed.resp.code != "pending") return filed;
  std::string id;
  if (Result<boost::json::value> v = json::Parse(filed.resp.result.text);
      v && v->is_object() && v->as_object().contains("approval_id") &&
      v->at("approval_id").is_string())
    id = std::string(v->at("approval_id").as_string());
  std::string list = KORVEL_TRY(ownerrotate::listApprovals(ctx, client, org));
  approvalprompt::View view = KORVEL_TRY(approvalprompt::Pending(list, profileOrg, id, now));
  std::string words = KORVEL_TRY(approvalprompt::Words(view));
  auto notThis = [&] {
    return Fail(
        fmt::format("approval {} isn't a rotation to this passkey; refusing to sign it", id));
  };
  ownerrotate::rotationDetail detail;
  ownerrotate::rotationBody body;
  // The order matters: body is decoded from the bytes that the first Unmarshal put in detail. The
  // last test ties the approval to the credential the caller passed, so an approval naming some
  // other new passkey ends here, before either prompt.
  if (view.purpose != "owner-rotate" || !json::Unmarshal(view.detail.text, &detail) ||
      !json::Unmarshal(AsText(detail.body), &body) || body.op != "owner-rotate" ||
      body.new_credential_id != credential)
    return notThis();
  // Both passkeys sign this one challenge, derived from the listed approval, so the two assertions
  // cover the same record.
  std::string challenge = B64UrlEncode(auth::ApprovalChallenge(view.approval));
  // The old key is chosen by the id in the approval's body, not by the profile's PasskeyID.
  Result<adminclient::ProverAnswer> old = ownerrotate::ask(
      pinned(body.old_credential_id), ctx, challenge, "With your CURRENT Owner passkey, " + words);
  if (!old) return Fail(Error::Prefix("the current Owner passkey", old.error()));
  adminclient::Args approve = ownerrotate::orgArgs(org);
  approve["id"] = json::RawJson{json::Marshal(id)};
  approve["assertion"] = old->assertion;
  adminclient::Answer approved = KORVEL_TRY(
      client.Call(ctx, "approval", "approve", adminclient::Request{approve, "", false, ""}));
  // Returning the refusal as it stands keeps the new passkey from being asked for a rotation that
  // was not approved.
  if (!approved.resp.ok) return approved;
  Result<adminclient::ProverAnswer> fresh =
      ownerrotate::ask(prover, ctx, challenge, "With your NEW passkey, " + words);
  if (!fresh) return Fail(Error::Prefix("the new passkey", fresh.error()));
  // The second rotate call names the approval instead of a credential; that is how it differs from
  // the call that filed the rotation.
  adminclient::Args last = ownerrotate::orgArgs(org);
  last["approval"] = json::RawJson{json::Marshal(id)};
  last["new_assertion"] = fresh->assertion;
  return client.CallStepUp(ctx, "owner", "rotate", adminclient::Request{last, "", false, ""},
                           prover);
}

Result<adminclient::Answer> ownerRotate(const Context& ctx, adminclient::Client& client,
                                        cliprofile::Profile& p, const std::string& path,
                                        const NamedOrg& org, const Bytes& credential,
                                        std::FILE* err, Time now) {
  adminclient::Prover prover = proverSource()(p, path, err);
  PinnedProver pinned = [&p, path, err](const Bytes& id) -> adminclient::Prover {
    // The copy lets the id change without touching p. The returned lambda holds the shared
    // pointer, so the copy lives as long as the prover built from it.
    auto copy = std::make_shared<cliprofile::Profile>(p);
    copy->PasskeyID = id;
    adminclient::Prover inner = proverSource()(*copy, path, err);
    if (!inner) return nullptr;
    return
        [copy, inner](const Context& c, const adminclient::StepUpTicket& t) { return inner(c, t); };
  };
  Result<adminclient::Answer> got =
      rotateOwnerFlow(ctx, client, p.Org, org, prover, pinned, credential, now);
  // Both tests are needed, because a refusal is also a value in got. A first answer that is
  // already ok pins the new credential too.
  if (got && got->resp.ok) p.PasskeyID = credential;
  return got;
}

Result<json::RawJson> approvalAssertion(const Context& ctx, adminclient::Client& client,
                                        const NamedOrg& org, const std::string& profileOrg,
                                        const std::string& id, const adminclient::Prover& prover,
                                        Time now) {
  approvalprompt::ListFn list = [&](const Context& c) {
    // An empty org falls back to the profile's own.
    return ownerrotate::listApprovals(c, client, org.empty() ? NamedOrg(profileOrg) : org);
  };
  return approvalprompt::Assert(ctx, list, profileOrg, id, prover, now);
}

}  // namespace korvel::cli
