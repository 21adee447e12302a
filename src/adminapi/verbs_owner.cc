/*
 * Carries out the verbs that remove, rotate or bind an org's Owner and those that manage an
 * Owner's emergency key. Removing and rotating take two calls: the first files a request and gives
 * an approval id, the second brings that id back to finish; bind has the finishing call only.
 * Verbs that change or use an emergency key first pass ownerStepUp, which wants the caller's own
 * Owner passkey. Changes are announced through the alarm helpers after the core has accepted them,
 * and ownerFills ties each function to its verb.
 */
#include "adminapi/verbs_owner.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <string>
#include <utility>

#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "base/encoding.h"
#include "core/access/owner_bind.h"
#include "core/access/owner_rotate.h"
#include "core/access/owner_unbind.h"
#include "core/core.h"
#include "core/people/emergency.h"
#include "core/ports/integrations.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Str;

namespace verbs_owner {

// The text is passed as an argument to a fixed "{}" format, so braces inside it are printed as
// they are and not read as placeholders.
RunAnswer refused(std::string_view text) { return {.err = Fail(core::Refusef("{}", text))}; }

// The raw JSON text of a json argument; empty when absent, null or "".
std::string rawArg(const Args& a, std::string_view name) {
  // An absent argument, an empty text, a JSON null and an empty JSON string all count as not
  // given. The comparison is with the exact text, so anything else, an empty object for instance,
  // is returned as a value.
  auto it = a.find(name);
  if (it == a.end()) return "";
  const std::string& t = it->second.text;
  if (t.empty() || t == "null" || t == R"("")") return "";
  return t;
}

// Turns the core's pair of answer and status into the dispatcher's form. The status is true when
// the call succeeded, so !r.err is the failure, and in that case the answer is dropped and the
// error alone goes back.
template <class T>
RunAnswer finished(const core::Answered<T>& r) {
  if (!r.err) return {.err = r.err};
  return {.answer = toJSON(r.answer), .err = Ok()};
}

}  // namespace verbs_owner

// Accepts base64url with or without its padding: "AQ==" is cut to "AQ" and gives the single byte
// 1. Text that doesn't decode gives no value, so callers must test for that before they use the
// bytes.
std::optional<Bytes> b64urlArg(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return B64UrlDecode(text);
}

// Finds which passkey made a WebAuthn assertion by reading its rawId, or its id when rawId is
// missing, empty or not a string. Whatever goes wrong, from bad JSON to bad base64url, ends in
// empty bytes, which ownerStepUp treats as no credential named.
Bytes assertionCredential(std::string_view assertion) {
  Result<boost::json::value> v = json::Parse(assertion);
  if (!v || !v->is_object()) return {};
  auto member = [&](std::string_view name) -> std::string {
    const boost::json::value* m = v->as_object().if_contains(name);
    return m && m->is_string() ? std::string(m->as_string()) : "";
  };
  std::string id = member("rawId");
  if (id.empty()) id = member("id");
  return b64urlArg(id).value_or(Bytes{});
}

// Lets a call through only when its step-up was made with a passkey that the core knows as this
// user's Owner credential in this org. Another passkey of the same person is refused. It looks at
// the credential's id and verifies no signature itself.
Status ownerStepUp(const Context& ctx, Server& s, const OrgID& org, const Principal& p) {
  // Has to come first: p.StepUp is dereferenced right after it. The operator is turned away here
  // as well, step-up or not.
  if (p.Operator || !p.StepUp)
    return Fail(core::Refusef(
        "an emergency-key act is the Owner's own, with a step-up from their Owner passkey"));
  Bytes cred = assertionCredential(p.StepUp->assertion.text);
  if (cred.empty()) return Fail(core::Refusef("the step-up names no credential"));
  bool owner = KORVEL_TRY(core::OwnerCredential(s.core(), ctx, org, p.User, cred));
  if (!owner)
    return Fail(core::Refusef(
        "an emergency-key act needs a step-up from your Owner passkey, not another passkey of "
        "yours"));
  return Ok();
}

// Sends one text two ways: as an alarm under the given kind, and as a notice under the fixed kind
// admin-change. Callers leave it out on a dry run, as it doesn't look at that itself.
void ownerAlarm(const Context& ctx, Server& s, const OrgID& org, std::string_view kind,
                std::string_view text) {
  s.core().Integrations->Alarm(ctx, org, kind, text);
  s.core().Integrations->Notify(ctx, org, "admin-change", text);
}

void emergencyAlarm(const Context& ctx, Server& s, const OrgID& org, std::string_view kind,
                    std::string_view text) {
  core::emergencyAlarm(s.core(), ctx, org, kind, text);
}

// Approves the admin device the caller is using, on the strength of a signature by their emergency
// key. The device isn't an argument: its key id comes from the session, so a caller can't name
// some other device. The emergency key is spent by a success.
RunAnswer recoverDevice(const Context& ctx, Server& s, Principal p, const Args& a,
                        const OrgID& org) {
  using namespace verbs_owner;
  if (Status st = ownerStepUp(ctx, s, org, p); !st) return {.err = st};
  std::optional<Bytes> sig = b64urlArg(Str(a, "signature"));
  if (!sig) return refused("--signature isn't base64url");
  std::string actor = Actor(p);
  Result<PersonID> user = PersonOf(p);
  if (!user) return {.err = Fail(user.error())};
  Result<SessionKey> key = SessionKeyOf(p);
  if (!key) return {.err = Fail(key.error())};
  Result<std::string> set =
      core::RecoverOwnerDevice(s.core(), ctx, org, *user, key->Kid, *sig, actor);
  if (!set) {
    // Only a failure of the emergency key itself raises the alarm. Other errors go back to the
    // caller quietly, so the alarm stays a sign that someone tried a key that wasn't accepted.
    if (Is(set.error(), core::kErrEmergencyKey))
      emergencyAlarm(ctx, s, org, "owner-emergency-refused",
                     fmt::format("{}'s emergency-key approval of device {} was refused: {}", actor,
                                 key->Kid, set.error().text()));
    return {.err = Fail(set.error())};
  }
  emergencyAlarm(ctx, s, org, "owner-emergency-recover",
                 fmt::format("{} approved their device {} with their emergency key (set {}): the "
                             "key is spent",
                             actor, key->Kid, *set));
  return {.answer = boost::json::object{{"kid", key->Kid},
                                        {"status", "approved"},
                                        {"set_id", *set},
                                        {"next",
                                         "your emergency key is used up: make a new one (korvel "
                                         "owner emergency-key new), and revoke any lost device "
                                         "(korvel admin-device revoke)"}},
          .err = Ok()};
}

RunAnswer ownerUnbind(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  using namespace verbs_owner;
  std::string user = Str(a, "user"), approval = Str(a, "approval");
  // The two tests are equal when both arguments are empty or both are given, so exactly one gets
  // through. The lines below can then take a non-empty user as the asking call and anything else
  // as the finishing one.
  if (user.empty() == approval.empty())
    return refused("owner unbind takes --user (to ask) or --approval (to finish)");
  if (!user.empty()) return requestOwnerUnbind(ctx, s, org, user, p);
  std::string actor = Actor(p);
  core::Answered<core::UnbindResult> r =
      core::FinishOwnerUnbind(s.core(), ctx, org, approval, actor);
  // r.err is true on success. A dry run can succeed too, but it has removed nobody, so it must not
  // announce a removal.
  if (r.err && !store::IsDryRun(ctx))
    ownerAlarm(ctx, s, org, "owner-unbind",
               fmt::format("{} finished removing Owner {} (approval {}, {}): {} passkeys deleted, "
                           "{} sessions and {} admin devices revoked, {} approvals denied",
                           actor, r.answer.user, approval, r.answer.removed_by,
                           r.answer.passkeys_deleted, r.answer.sessions_revoked,
                           r.answer.devices_revoked, r.answer.approvals_denied));
  return finished(r);
}

// Replaces the caller's Owner passkey in two calls. The first takes the new credential's id and
// files an approval, to be given with the current passkey; the second takes that approval and an
// assertion made by the new one.
RunAnswer ownerRotate(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  using namespace verbs_owner;
  std::string credential = Str(a, "credential"), approval = Str(a, "approval");
  if (credential.empty() == approval.empty())
    return refused(
        "owner rotate takes --credential (to ask) or --approval with --new-assertion (to finish)");
  std::string actor = Actor(p);
  if (!credential.empty()) {
    std::optional<Bytes> id = b64urlArg(credential);
    // A credential made only of "=" signs passes the test for empty above and is stripped to
    // nothing by the decoder, so empty bytes are refused here along with undecodable text.
    if (!id || id->empty()) return refused("--credential isn't a base64url credential id");
    Result<core::PendingBind> filed =
        core::RequestOwnerRotate(s.core(), ctx, org, p.User, actor, *id);
    if (!filed) return {.err = Fail(filed.error())};
    const std::string& aid = filed->approval_id;
    // Returns an answer and an error together. The request was filed, but nothing has been rotated
    // yet, so the call reports a pending approval, and the answer still carries what was filed.
    // The error text spells out the finishing command with the approval id filled in.
    return {.answer = toJSON(*filed),
            .err = Fail(Error::Wrap(
                core::kErrPendingApproval,
                fmt::format("approve with your current Owner passkey (approval {}), then finish "
                            "with your new one: korvel owner rotate --org {} --approval {} "
                            "--new-assertion <assertion>",
                            aid, org, aid)))};
  }
  // The assertion is kept as raw JSON text and handed to the core unchanged. A null or an empty
  // string counts as missing and gets the refusal below.
  std::string assertion = rawArg(a, "new_assertion");
  if (assertion.empty())
    return refused(
        "finishing a rotation needs --new-assertion: the new passkey's assertion over the "
        "approval's challenge");
  // The caller's own session and device go along with the approval, and the alarm below counts the
  // other admin devices that were revoked.
  core::Answered<core::RotateResult> r = core::FinishOwnerRotate(
      s.core(), ctx, org, {.approval_id = approval, .new_assertion = assertion}, p.Session,
      p.Device, actor);
  if (r.err && !store::IsDryRun(ctx))
    ownerAlarm(ctx, s, org, "owner-rotate",
               fmt::format("{} rotated their Owner passkey (approval {}): {} other admin devices "
                           "and {} sessions revoked, {} approvals denied",
                           actor, approval, r.answer.devices_revoked, r.answer.sessions_revoked,
                           r.answer.approvals_denied));
  return finished(r);
}

// The finishing half of a binding only, so the approval is a required argument and there is no
// choice to make here. Who was bound, and by whom, is taken from the answer and not from the
// caller's arguments.
RunAnswer ownerBind(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  using namespace verbs_owner;
  std::string approval = Str(a, "approval"), actor = Actor(p);
  core::Answered<signer::BindOwnerResp> r =
      core::FinishOwnerBind(s.core(), ctx, org, approval, actor);
  if (r.err && !store::IsDryRun(ctx))
    ownerAlarm(ctx, s, org, "owner-bind",
               fmt::format("{} finished binding {} as an Owner (approval {}, {})", actor,
                           r.answer.user, approval, r.answer.bound_by));
  return finished(r);
}

RunAnswer emergencyKeyNew(const Context& ctx, Server& s, Principal p, const Args& a,
                          const OrgID& org) {
  using namespace verbs_owner;
  if (Status st = ownerStepUp(ctx, s, org, p); !st) return {.err = st};
  // Only the encoding is checked at this point. The decoded bytes go on to the core as they are,
  // whatever their length.
  std::optional<Bytes> pub = b64urlArg(Str(a, "public_key"));
  if (!pub) return refused("--public_key isn't base64url");
  std::string set = Str(a, "set_id");
  // Lets the set id be typed in either case: ab12-cd34 becomes AB12-CD34. The lambda takes an
  // unsigned char because toupper is undefined for the negative values a plain char can hold.
  std::transform(set.begin(), set.end(), set.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  std::string actor = Actor(p);
  Result<PersonID> user = PersonOf(p);
  if (!user) return {.err = Fail(user.error())};
  Result<core::EmergencyKey> key =
      core::RegisterEmergencyKey(s.core(), ctx, org, *user, set, *pub, actor);
  if (!key) return {.err = Fail(key.error())};
  // The set id in the alarm is the one the core returned with the stored key, not the argument the
  // caller typed.
  emergencyAlarm(ctx, s, org, "owner-emergency-key",
                 fmt::format("{} made a new emergency key (set {})", actor, key->set_id));
  return {.answer = toJSON(*key), .err = Ok()};
}

// Takes no arguments beyond the org: the key to cancel is found from the caller's own person, so
// nobody can retire another Owner's key with it. The answer names the set that was cancelled.
RunAnswer emergencyKeyRetire(const Context& ctx, Server& s, Principal p, const Args&,
                             const OrgID& org) {
  if (Status st = ownerStepUp(ctx, s, org, p); !st) return {.err = st};
  std::string actor = Actor(p);
  Result<PersonID> user = PersonOf(p);
  if (!user) return {.err = Fail(user.error())};
  Result<std::string> set = core::RetireEmergencyKey(s.core(), ctx, org, *user, actor);
  if (!set) return {.err = Fail(set.error())};
  // Uses the same alarm kind as a new key does, so whoever filters on the kind sees both and has
  // to tell them apart by the text.
  emergencyAlarm(ctx, s, org, "owner-emergency-key",
                 fmt::format("{} cancelled their emergency key (set {})", actor, *set));
  return {.answer = boost::json::object{{"set_id", *set}, {"retired", true}}, .err = Ok()};
}

RunAnswer emergencyKeyShow(const Context& ctx, Server& s, Principal p, const Args&,
                           const OrgID& org) {
  // A read of the caller's own keys, so unlike the other emergency-key verbs it asks for no
  // step-up and raises no alarm.
  return answer(core::EmergencyKeys(s.core(), ctx, org, p.User));
}

namespace verbs_access {

// The Owner verbs' rows: an Owner removed, rotated or bound, and the
// emergency keys.
void ownerFills(Fills& f) {
  // Both arguments are marked optional because each belongs to a different step. That exactly one
  // of them is given is enforced in ownerUnbind, and the same holds for credential and approval in
  // the rotate row below.
  f["owner unbind"] = orgForm({str("user", false, "the Owner to remove (asks for the approval)"),
                               str("approval", false, "the removal's approval id (finishes it)")},
                              ownerUnbind);
  f["owner rotate"] = orgForm(
      {str("credential", false,
           "your new passkey's credential id, base64url (asks for the approval)"),
       str("approval", false, "the rotation's approval id (finishes it)"),
       jsonArg("new_assertion", false,
               "the new passkey's WebAuthn assertion over the approval's challenge (finishes it); "
               "on a profile the CLI runs the whole rotation and asks both passkeys")},
      ownerRotate);
  // The approval is required here, unlike in the two rows above, since this verb has no asking
  // step.
  f["owner bind"] = orgForm({str("approval", true, "the binding's approval id")}, ownerBind);
  f["owner emergency-key new"] =
      orgForm({str("public_key", true, "the key's Ed25519 public key, base64url"),
               str("set_id", true, "the parts' set id (XXXX-XXXX)")},
              emergencyKeyNew);
  // The empty argument list means the org is the only thing to send; retire and show both work out
  // the key from the caller.
  f["owner emergency-key retire"] = orgForm({}, emergencyKeyRetire);
  f["owner emergency-key show"] = orgForm({}, emergencyKeyShow);
}

}  // namespace verbs_access

}  // namespace korvel::adminapi
