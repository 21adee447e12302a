// Whether a machine needs a new overlay certificate, and the signer call
// that issues it. DecideIssue is the fleet's renewal policy, read at every
// check-in of an active machine; Issue runs the signer's IssueCert outside
// any control transaction and then moves an approved host key. The helpers
// below are the decision's reads; a gateway's site prefixes, which the
// egress gate reads too, are core/device/site_prefixes.h. Functions keep no
// state; a Tx is its runner's thread's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "signer/issue/records.h"
#include "store/db/models_devices.h"
#include "store/db/models_fed.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct IssueDecision {
  bool Need = false;
  std::string Path;  // the issuance path the signer checks
  Bytes HostPub;     // the host key the new certificate carries
  std::string Why;   // empty when Need is false
};

// The decision for the device row as the caller loaded it. A device that is
// not active, and any edge host, gets Need false without a transaction;
// otherwise one org transaction (joining a shared one of the org). On error
// the decision is not to be used.
Result<IssueDecision> DecideIssue(Core& c, const Context& ctx, const OrgID& org,
                                  const store::db::Device& device);

// Has the signer issue the decided certificate (recorded there as staged)
// and, when the decision carries another host key than the device's, sets
// that key in a transaction of its own. The signer's error is returned as
// it is and nothing is written; a failed host-key write is returned with
// the certificate already issued.
Result<signer::IssueCertResp> Issue(Core& c, const Context& ctx, const OrgID& org,
                                    const store::db::Device& device, const IssueDecision& decision);

// What a machine is answered when Issue failed: database trouble, of
// control's or of the signer's (which reaches here as the store's
// unavailable error), and a call the signer didn't answer, unchanged, so
// that the machine is told to come back; any other failure, a refusal the
// signer gave among them, refused "policy_denied", "issue: <error>".
Error IssueFailure(const Error& err);

// The share labels a device's certificate carries: "korvel:share:<grant>"
// for each partner-picks grant (a well-formed grant id) whose use groups
// meet the device's tags other than system names; sorted.
std::vector<std::string> ShareLabels(const std::vector<store::db::Grant>& grants,
                                     const std::vector<std::string>& tags);

// Brings the device's share labels in step with the grants the org holds
// as grantee at now; the device to decide on (re-read under a row lock and
// rewritten when its labels differ).
Result<store::db::Device> syncShareLabels(const Context& ctx, store::Tx& tx, Time now,
                                          const store::db::Device& device);

// The issuance path of a machine's first certificate.
std::string firstPath(const Context& ctx, store::Tx& tx, const store::db::Device& device);

// The overlay networks the device's certificate must carry; empty when the
// org row can't be read.
std::vector<IPPrefix> wantNets(const Context& ctx, store::Tx& tx, const OrgID& org,
                               const store::db::Device& device);
// The org's certificates carry no IPv6 network (a v0compat org on a CA
// imported from the predecessor system); false on any read failure.
bool v4only(const Context& ctx, store::Tx& tx, const OrgID& org);

// The same tags in any order (repeats count).
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// have holds each wanted prefix once and nothing else; never for an empty want.
bool sameNets(const std::vector<IPPrefix>& have, const std::vector<IPPrefix>& want);

}  // namespace korvel::core
