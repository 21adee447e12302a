// The signer's fixed errors. Callers match them with Is() through any
// wrapping, never by their words.
#pragma once

#include "base/error.h"

namespace korvel::signer {

extern const Error kErrCustodyFloor;          // "signer: custody floor not met"
extern const Error kErrNoSuchKey;             // "signer: no such key"
extern const Error kErrEscrowExists;          // "escrow: object already exists (create-only)"
extern const Error kErrBridgeTechRefused;     // "signer: bridge-tech refused"
extern const Error kErrHomeApprovalRefused;   // "signer: home approval refused"
extern const Error kErrImportRefused;         // "signer: import refused"
extern const Error kErrOwnerApprovalRefused;  // "signer: owner approval refused"
extern const Error kErrProbeCertRefused;      // "probe cert refused"
extern const Error kErrNoRegistryRoot;        // "signer: no registry root is configured"
extern const Error kErrOrgRetireRefused;      // "signer: org retire refused"
extern const Error kErrTechMintRefused;       // "signer: tech mint refused"
extern const Error kErrRestorePending;        // "signer: restore pending: ..."

// "signer: custody floor not met: <detail>".
inline Error CustodyFloor(std::string_view detail) { return Error::Wrap(kErrCustodyFloor, detail); }

}  // namespace korvel::signer
