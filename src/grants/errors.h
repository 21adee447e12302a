// The grants engine's fixed errors. The admin API matches kErrDocRefused
// (answered as a conflict); the federation route tells intake refusals from
// other failures by kErrIntakeRefused.
#pragma once

#include "base/error.h"

namespace korvel::grants {

// A grant document refused by the chain rule or by a check of a received
// document; every such refusal reads "grants: doc refused: <reason>".
inline const Error kErrDocRefused = NewError("grants: doc refused");
// A new offer refused by the receiving org's intake rules.
inline const Error kErrIntakeRefused = NewError("grants: refused by the grantee's intake");
// A revoke of a grant id the receiving org never held; answered quietly.
inline const Error kErrRevokeNeverHeld = NewError("a revoke of an id never held");

// The home's controller answered, but not with a signed answer.
inline const Error kErrHomeReplied = NewError("the home replied");
// The home's own final word: another try can't change it.
inline const Error kErrHomeVerdict = NewError("the home's verdict");
// A home answer this org can't take over what it already holds.
inline const Error kErrAnswerBeforeRevoke =
    NewError("the answer is from before a revoke this org already saw");
inline const Error kErrAnswerOlder =
    NewError("the answer is older than the home's word already kept here");

// The home's signer gave no answer for a notice.
inline const Error kErrHomeSignerNoNotice = NewError("the home's signer gave no notice");

}  // namespace korvel::grants
