// The Owner runs of the access verbs: an Owner's recovery of a device with
// their emergency key, the two-step removal and passkey rotation of
// Owners, the finish of a later Owner's binding and the emergency keys;
// the check that an emergency-key act was stepped up with the caller's own
// Owner passkey, and the alarm every change to an org's Owners raises.
// Stateless; safe from any request task.
#pragma once

#include <string>
#include <string_view>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"

namespace korvel::adminapi {

class Server;

// Nothing when the request was stepped up with one of the caller's Owner
// passkeys in org; else the refusal (the operator and a request without a
// proof, a proof naming no credential, another passkey of the caller's).
Status ownerStepUp(const Context& ctx, Server& s, const OrgID& org, const Principal& p);

// The Alarm hook, then an "admin-change" notice, with one text (each only
// when installed).
void ownerAlarm(const Context& ctx, Server& s, const OrgID& org, std::string_view kind,
                std::string_view text);
// ownerAlarm, except on a dry run.
void emergencyAlarm(const Context& ctx, Server& s, const OrgID& org, std::string_view kind,
                    std::string_view text);

// The credential id a WebAuthn assertion's JSON names ("rawId", else
// "id"; trailing "=" dropped, unpadded base64url); empty when it names
// none or doesn't decode.
Bytes assertionCredential(std::string_view assertion);
// The argument text with trailing "=" dropped, decoded as unpadded
// base64url; none when it doesn't decode.
std::optional<Bytes> b64urlArg(std::string_view text);

// The runs, in the form withOrg wraps.
RunAnswer recoverDevice(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                        const OrgID& org);
RunAnswer ownerUnbind(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                      const OrgID& org);
RunAnswer ownerRotate(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                      const OrgID& org);
RunAnswer ownerBind(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                    const OrgID& org);
RunAnswer emergencyKeyNew(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                          const OrgID& org);
RunAnswer emergencyKeyRetire(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                             const OrgID& org);
RunAnswer emergencyKeyShow(const Context& ctx, Server& s, Principal p, const adminclient::Args& a,
                           const OrgID& org);

}  // namespace korvel::adminapi
