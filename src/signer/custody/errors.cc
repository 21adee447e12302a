/*
 * Defines the signer's fixed errors once for every unit that includes the header, whose extern
 * declarations give these const objects the external linkage they would otherwise lack.
 */
#include "signer/custody/errors.h"

namespace korvel::signer {

// The config tests compare this text in full, followed by a colon and the detail, so rewording it
// breaks them.
const Error kErrCustodyFloor = NewError("signer: custody floor not met");
const Error kErrNoSuchKey = NewError("signer: no such key");
const Error kErrEscrowExists = NewError("escrow: object already exists (create-only)");
const Error kErrBridgeTechRefused = NewError("signer: bridge-tech refused");
const Error kErrHomeApprovalRefused = NewError("signer: home approval refused");
const Error kErrImportRefused = NewError("signer: import refused");
const Error kErrOwnerApprovalRefused = NewError("signer: owner approval refused");
const Error kErrProbeCertRefused = NewError("probe cert refused");
const Error kErrNoRegistryRoot = NewError("signer: no registry root is configured");
const Error kErrOrgRetireRefused = NewError("signer: org retire refused");
const Error kErrTechMintRefused = NewError("signer: tech mint refused");
// Unlike the refusals above, this one tells the operator how to continue.
const Error kErrRestorePending = NewError(
    "signer: restore pending: the import request is printed; make the bundles offline and run "
    "init --restore again with them");

}  // namespace korvel::signer
