// The Owner approval check shared by every operation that uses an org's
// anchor on an Owner's behalf: the approval names the exact body, is fresh,
// was made by a passkey bound as one of the org's Owner credentials, and
// signs each of its bodies at most once. Single use rests on the signer
// audit: a body counts as signed by an approval only through the audit row
// that carries the approval's id and the body's hash. Thread-safe: every
// call reads the database afresh.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/approval.h"
#include "base/context.h"
#include "base/error.h"
#include "signer/custody/errors.h"
#include "signer/service.h"
#include "store/db/models_access.h"
#include "store/store.h"

namespace korvel::signer {

// The limit on the body of an Owner binding, removal, rotation or deletion.
inline constexpr size_t kOwnerBodyLimit = 65536;

// kErrOwnerApprovalRefused wrapped with the formatted detail.
template <class... A>
Error ownerRefuse(fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(kErrOwnerApprovalRefused, fmt::format(f, std::forward<A>(args)...));
}

// The approving Owner's user id once the approval proves body; every
// refusal wraps kErrOwnerApprovalRefused. Stores the approving credential's
// new sign count in a transaction of its own before it answers.
Result<std::string> verifyOwner(const Service& s, const Context& ctx, const OrgID& org,
                                const std::optional<auth::OwnerApproval>& a,
                                std::span<const uint8_t> body);

// Whether this approval already signed this body, and, when it did and a
// credential id is given, the org's Owner credential row with that id.
struct AlreadyDone {
  bool used = false;
  std::optional<store::db::OwnerCredential> row;
};
Result<AlreadyDone> alreadyDone(const Service& s, const Context& ctx, const OrgID& org,
                                std::string_view approval_id, std::string_view body_hash,
                                const std::optional<Bytes>& credential_id);

// The number of the org's Owner credential rows.
Result<int64_t> countOwners(const Service& s, const Context& ctx, const OrgID& org);

// Takes the per-org "owner-bind:" lock inside tx: binding, removal and
// rotation of one org's Owners run one at a time.
Status lockOwners(const Context& ctx, store::Tx& tx, const OrgID& org);

}  // namespace korvel::signer
