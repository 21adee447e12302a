// An org's statements to the registry: built here chained to the org's
// head in the held copy, approved by an Owner's passkey, signed by the
// signer with the org's anchor key and submitted one by one. Free functions
// over Core. Signing and submitting run outside any database transaction;
// only the final state change runs in one org transaction.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/registry/approval.h"
#include "registry/state.h"
#include "signer/issue/records.h"

namespace korvel::core {

// The detail of a registry approval: the unsigned envelopes, in order.
struct pendingStatements {
  std::vector<Bytes> envelopes;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(pendingStatements, (), (envelopes, purpose))

// Where an org's chain stands in the held copy.
struct ChainHead {
  int64_t oseq = -1;      // -1 when the registry doesn't hold the org
  std::string last_hash;  // empty then
  std::optional<registry::OrgState> org;
};

// The org's head in the folded held copy (RegistryState's errors).
Result<ChainHead> orgChainHead(Core& c, const Context& ctx, const OrgID& org_id);

// The unsigned envelope of the org's next statement from the running pair
// (oseq, prev): with prev empty the org's first (oseq 0, oprev null), else
// oseq + 1 after prev. The pair moves on to this statement, so statements
// built in a row form a chain. payload_json is the payload's JSON text; ts
// is written in RFC 3339 to the second.
Bytes nextStatement(const OrgID& org_id, std::string_view type, std::string payload_json,
                    int64_t& oseq, std::string& prev, Time ts);

// Files the Owner approval of the org's registration: its org, allocation,
// CA, controller and zone statements, and a nat-allocation statement when
// those are on and the registry proposes a free /64. Sets the zone row to
// "pending".
Result<OwnerApprovalReq> RegisterOrg(Core& c, const Context& ctx, const OrgID& org_id,
                                     std::string_view actor);

// Files the Owner approval of a zone statement carrying the zone's DS
// records as the Korvel DNS publisher gives them.
Result<OwnerApprovalReq> ZoneDS(Core& c, const Context& ctx, const OrgID& org_id,
                                std::string_view actor);

// Moves the org from "unregistered" to "pending" and files the Owner
// approval of the envelopes' bodies for purpose.
Result<OwnerApprovalReq> requestStatements(Core& c, const Context& ctx, const OrgID& org_id,
                                           std::string_view actor, std::string_view purpose,
                                           const std::vector<Bytes>& envelopes);

// Has the signer sign each statement under the Owner's approval and submits
// them in order. One the held copy already lists for the org is skipped,
// and each signed envelope is kept in the approval's detail (member
// detail_key, same place) before its submit, so a repeat after a partial
// failure submits none twice and never asks the signer to sign a body again
// (it signs a body once per approval). `refused` makes the error of a
// signer refusal. *submitted (when given) receives how many of them the
// registry holds so far, on every path.
Status signAndSubmit(Core& c, const Context& ctx, const OrgID& org_id,
                     const auth::OwnerApproval& owner, const std::vector<Bytes>& envelopes,
                     std::string_view detail_key, const std::function<Error(const Error&)>& refused,
                     int64_t* submitted = nullptr);

// Signs and submits the statements of an approved registry approval; the
// number submitted. On every path *submitted (when given) receives how
// many went to the registry before a failure stopped the rest.
Result<int64_t> FinishStatements(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view approval_id, std::string_view actor,
                                 int64_t* submitted = nullptr);
// detail_key: the member of the approval's detail that holds the envelopes.
Result<int64_t> submitApproved(Core& c, const Context& ctx, const OrgID& org_id,
                               std::string_view approval_id, std::string_view actor,
                               const auth::OwnerApproval& owner,
                               const std::vector<Bytes>& envelopes, int64_t* submitted = nullptr,
                               std::string_view detail_key = "envelopes");

// The "ca" statement of a new CA, or the "ca-retire" statement of a CA,
// chained from the org's head; none when the instance has no registry or
// the registry doesn't hold the org.
Result<std::optional<Bytes>> caStatement(Core& c, const Context& ctx, const OrgID& org_id,
                                         const signer::CreateCAResp& ca);
Result<std::optional<Bytes>> caRetireStatement(Core& c, const Context& ctx, const OrgID& org_id,
                                               std::string_view ca_sha);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::pendingStatements);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::pendingStatements);
