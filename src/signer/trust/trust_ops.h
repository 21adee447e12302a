// The table entries of the controller signatures, trust documents,
// statements, public keys and the Owner operations.
#pragma once

#include "signer/rpc/ops.h"
#include "signer/service.h"

namespace korvel::signer {

// Puts SignResponse, SignDoc, SignDiscovery, SignGrant, SignFedReq,
// SignFedResp, SignDNSReq, SignTrustDoc, SignStatement, PublicKeys,
// BindOwner, UnbindOwner and RotateOwner into control, replacing entries
// of the same names. s must outlive the table.
void AddTrustOps(Service& s, OpTable& control);

}  // namespace korvel::signer
