// An org's CAs and the trust document epochs that announce them. A new
// epoch is filed as an Owner approval (requestTrustDocWith, core/org/trust.h)
// and made current by FinishTrustDoc once an Owner's passkey approved it.
// CA rotation runs in three moves: rotateCA stages a new CA and files the
// epoch that anchors it, FlipCA makes it active and the old one retiring,
// RetireCA retires the retiring ones once no live certificate from them
// remains and files the epoch that leaves them out. Handoff names another
// controller, InsertForeignTrustDoc records a document signed elsewhere and
// AdmitUnregistered is the Owner's override for a partner CA the registry
// doesn't list.
//
// Signer calls run outside any transaction; every database step is one org
// transaction. Functions keep no state; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "core/org/trust.h"
#include "protocol/trust.h"
#include "store/db/models_fed.h"
#include "store/db/models_pki.h"

namespace korvel::core {

struct Core;

// The org's CAs the filter keeps, in not_before order, each as its sha and
// row state; one org transaction.
Result<std::vector<protocol::TrustCA>> casList(
    Core& c, const Context& ctx, const OrgID& org,
    const std::function<bool(const store::db::Ca&)>& keep);

// Has the signer sign the approved body and makes it the org's current
// document; the epoch. The approval must be approved with the Owner's
// assertion (else the pending error of OwnerApprovalFor). A detail that
// isn't a trust document request is refused; a signer failure other than
// a cancelled context is a refusal carrying the signer's text. Statements
// the request carries are signed and submitted next (submitApproved).
// The sealed envelope is kept in the approval's detail, so a finish that
// failed after the signing is repeated without the signer (which signs a
// body once per approval); it is stored only while its epoch is above
// every stored one and its prev is the current document.
Result<int64_t> FinishTrustDoc(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view approval_id, std::string_view actor);

// Stages a new CA from the signer (carrying v4 when given, which the new
// CA must then list exactly) and files the epoch that anchors it beside
// the live ones, with the registry's "ca" statement when the org has a
// registry chain.
Result<PendingAnchor> rotateCA(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view actor, std::optional<IPPrefix> v4);
inline Result<PendingAnchor> RotateCA(Core& c, const Context& ctx, const OrgID& org,
                                      std::string_view actor) {
  return rotateCA(c, ctx, org, actor, std::nullopt);
}

// In the policy frame ("ca.flip"): the staged CA, once the current document
// anchors it, becomes active after the active one became retiring (the
// database allows one active CA per org); takeStagedV4 first.
Status FlipCA(Core& c, const Context& ctx, const OrgID& org, std::string_view actor);

// In the policy frame ("ca.retire"): every retiring CA becomes retired, or
// none does when one still has a staged or live unexpired certificate.
// After the commit files the epoch without them, with one "ca-retire"
// statement per retired CA chained one after another from the org's
// registry head (each on the sequence and hash the one before left).
Result<PendingAnchor> RetireCA(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view actor);

// Files the epoch naming target as the org's controller: purpose "rollback"
// when target is this controller, else "handoff".
Result<PendingAnchor> Handoff(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                              const protocol::TrustController& target);

// Records a document signed for this org elsewhere as the current one, if
// it chains from the current one under the pinned anchor (anchor_next when
// the current document names one).
Status InsertForeignTrustDoc(Core& c, const Context& ctx, const OrgID& org, const Bytes& envelope,
                             std::string_view actor);

// The Owner's override for a partner CA without a registry record: judged
// by the admission check with the override on, audited, and filed as an
// epoch whose admitted_unregistered list holds it once.
Result<PendingAnchor> AdmitUnregistered(Core& c, const Context& ctx, const OrgID& org,
                                        std::string_view pem, std::string_view actor);

// The org's admitted partner CAs, as stored.
Result<std::vector<store::db::PartnerCa>> PartnerCAs(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
