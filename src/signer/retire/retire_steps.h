// The steps the three retirement operations share: the refusal form, the
// body parse, the proof and its single use, and the deletion record read
// under its row lock. Internal to the retire library.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/org_retire_state.h"
#include "signer/custody/errors.h"
#include "signer/retire/retire.h"
#include "store/store.h"

namespace korvel::signer {

// The span from a deletion request to the earliest key destruction.
inline constexpr std::chrono::seconds kRetireWait{14 * 24 * 3600};

// kErrOrgRetireRefused wrapped with the formatted detail.
template <class... A>
Error retireRefuse(fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(kErrOrgRetireRefused, fmt::format(f, std::forward<A>(args)...));
}

// Held across each retirement transaction. The Owner check under the row
// lock takes a second pooled connection; one retirement at a time per
// process keeps that to two connections however many requests wait, so
// requests blocked on the row lock can't starve the holder of its second.
// It serialises; it guards no member.
Mutex& retireMu();

// The decoded body, checked against the request's org and the op.
Result<OrgRetireBody> parseRetire(const std::optional<OrgID>& org, std::span<const uint8_t> body,
                                  std::string_view op);

struct retireProof {
  std::string name;      // "owner-approval:<id>" or "pim:<request id>"
  std::string key;       // what serves once: the name, with ":<body hash>" for an approval
  std::string approval;  // an Owner approval's id
  std::string hash;      // and the body hash it approved
};

// The proof of one step: the Owner approval for class "owner", the operator
// request for "operator" and "legal".
Result<retireProof> proveRetire(const Service& s, const Context& ctx, const OrgRetireBody& b,
                                const OrgID& org, std::span<const uint8_t> body,
                                const std::optional<auth::OwnerApproval>& owner,
                                std::string_view operator_request);

// Records the proof as used inside tx; "proof %s was already used" when the
// org used it before.
Status useProof(const Context& ctx, store::Tx& tx, const Service& s, const OrgID& org,
                std::string_view op, const retireProof& p, std::string_view deletion);

struct retireRow {
  std::string deletion;
  std::string class_;
  std::string proof;
  OrgRetireState state{};
  Time requestedAt{};
  std::vector<std::string> destroyed;

  OrgRetireResp resp(const OrgID& org) const;
};

// The org's deletion record under its row lock; none without a record.
Result<std::optional<retireRow>> readRetire(const Context& ctx, store::Tx& tx, const OrgID& org);

}  // namespace korvel::signer
