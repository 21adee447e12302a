// The person and device checks of a tech mint, after the passkey proved who
// the person is: whether they still exist here, their home org and what it
// says, their SSO identity, the computer's standing here or at home, and
// their role. Only reads, in short transactions of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/tech_device_state.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "signer/mint/records.h"
#include "signer/mint/refused_row.h"
#include "signer/mint/visitor.h"
#include "signer/service.h"

namespace korvel::signer {

// What the mint's audit row records of the checks.
struct PersonChecks {
  std::string home_org;     // the org whose approval let the device pass; empty: this org's
  std::string home_source;  // "carried", "signed", "db" or empty
  std::string home_issuer;  // "visitor", "answer", "unchecked" or empty
  bool operator==(const PersonChecks&) const = default;
};

// The checks for `user`, whose request key `key` signed `body`. Every
// refusal, and any failure of the home's word, goes through `refused` (the
// mint's refused row) where it is made; store failures and those of
// homeTechDevice come back without a row.
Result<PersonChecks> personChecks(Service& s, const Context& ctx, const IssueTechCertReq& req,
                                  const protocol::PublicKey& key, const protocol::TechMintReq& body,
                                  std::string_view user, Time now, const MintRefusals& refused);

// What the device decision weighs.
struct DeviceFacts {
  OrgID org;
  std::string kid;
  std::string person;
  std::optional<std::string> home;         // the person's home org
  std::optional<TechDeviceStatus> status;  // the device here; none when not registered
  bool outside_local = false;              // approved here for an outside person's device
  bool account = false;                    // a visiting account
  bool expected = false;                   // a home word is expected
};

// The org whose approval lets the device pass (empty: this org's), or the
// refusal; homeTechDevice's failure as it is.
Result<std::string> deviceDecision(const Service& s, const Context& ctx, const DeviceFacts& d,
                                   const HomeWord& word);

}  // namespace korvel::signer
