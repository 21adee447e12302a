// SignTrustDoc: seals an org's trust document under its anchor key. The
// chain starts at epoch 0 with no prev and no approval; after that epochs
// rise, prev is the hash of the current envelope, and an Owner approves
// each document. The body is sealed byte for byte as it came. Thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"
#include "signer/trust/trust_doc_records.h"

namespace korvel::signer {

Result<EnvelopeResp> SignTrustDoc(const Service& s, const Context& ctx, const SignTrustDocReq& req);

}  // namespace korvel::signer
