// An org's status as a value: the texts of the orgs table's status column,
// read once where a row is read (an unknown text is an error there) and
// written back as the same text wherever the record goes out (rows, JSON
// answers, audit details, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where an org stands: waiting for its first Owner, in service, suspended,
// on its way out (its deletion window), or gone (a tombstone row).
enum class OrgStatus : uint8_t {
  kPending,
  kActive,
  kSuspended,
  kLeaving,
  kDeleted,
};

// Pending, leaving or deleted: an org that takes no change, which machines
// and its peers see as closed.
constexpr bool OrgClosed(OrgStatus s) {
  return s == OrgStatus::kPending || s == OrgStatus::kLeaving || s == OrgStatus::kDeleted;
}

inline const Error kErrUnknownOrgStatus = NewError("unknown org status");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<OrgStatus> {
  static constexpr auto kList =
      std::to_array<EnumText<OrgStatus>>({{OrgStatus::kPending, "pending"},
                                          {OrgStatus::kActive, "active"},
                                          {OrgStatus::kSuspended, "suspended"},
                                          {OrgStatus::kLeaving, "leaving"},
                                          {OrgStatus::kDeleted, "deleted"}});
  static const Error& Unknown() { return kErrUnknownOrgStatus; }
};

}  // namespace korvel
