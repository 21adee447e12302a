// BindOwner: an org's first Owner, bound without approval within 15 minutes
// of its anchor key's creation, then further Owners, each bound by an
// existing Owner's approval. Writes the Owner credential table and the
// signer audit; signs nothing. Thread-safe; bindings of one org serialise
// on the "owner-bind:" lock.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "signer/service.h"
#include "signer/trust/bind_owner_records.h"

namespace korvel::signer {

Result<BindOwnerResp> BindOwner(const Service& s, const Context& ctx, const BindOwnerReq& req);

}  // namespace korvel::signer
