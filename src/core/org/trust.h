// The org's trust documents as the org lifecycle makes them: the current
// document, the builder of a document body for any epoch, and the request
// step that files the next epoch for an Owner's approval. Functions keep no
// state; safe from any thread.
#pragma once

#include <array>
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
#include "core/core.h"
#include "protocol/trust.h"

namespace korvel::core {

// A filed Owner approval of a new trust document epoch.
struct PendingAnchor {
  std::string approval_id;
  int64_t epoch = 0;
  std::string summary;
  auth::OwnerApproval approval;
  std::string challenge;  // unpadded base64url
  std::string next;       // the commands that finish it
};
BOOST_DESCRIBE_STRUCT(PendingAnchor, (), (approval_id, epoch, summary, approval, challenge, next))

// The request kept as the detail of a trust document's Owner approval.
struct pendingTrust {
  Bytes body;
  std::vector<Bytes> statements;
  int64_t epoch = 0;
  std::string purpose;
  std::string controller;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"statements"};
};
BOOST_DESCRIBE_STRUCT(pendingTrust, (), (body, statements, epoch, purpose, controller))

struct CurrentTrust {
  Bytes envelope;
  protocol::TrustDoc doc;
};

// The org's current document (tx is the org's), parsed without checking
// its signature; no current document: the store's no-rows error.
Result<CurrentTrust> currentTrust(const Context& ctx, store::Tx& tx);
// The same, read in the org's own transaction.
Result<CurrentTrust> CurrentTrustOf(Core& c, const Context& ctx, const OrgID& org_id);

using TrustDocEdit = std::function<void(protocol::TrustDoc&)>;

// The body of the org's trust document of an epoch: the signer's anchor and
// controller keys, this controller (or the one given), the CA list, prev
// from the previous envelope (none at epoch 0) with its admitted list
// carried over, not_before 60 s before the service clock in whole seconds;
// the edit function last.
Result<Bytes> trustDocBody(Core& c, const Context& ctx, const OrgID& org, int64_t epoch,
                           const std::optional<Bytes>& prev,
                           const std::vector<protocol::TrustCA>& cas,
                           const std::optional<protocol::TrustController>& controller,
                           const TrustDocEdit& edit);
inline Result<Bytes> TrustDocBody(Core& c, const Context& ctx, const OrgID& org, int64_t epoch,
                                  const std::optional<Bytes>& prev,
                                  const std::vector<protocol::TrustCA>& cas,
                                  const std::optional<protocol::TrustController>& controller) {
  return trustDocBody(c, ctx, org, epoch, prev, cas, controller, nullptr);
}

// Builds the next epoch (the highest stored one + 1) on the current
// document and files its Owner approval (purpose "trust:" + purpose) over
// the body and then each non-empty statement's body.
Result<PendingAnchor> requestTrustDocWith(
    Core& c, const Context& ctx, const OrgID& org, std::string_view purpose, std::string_view actor,
    const std::vector<protocol::TrustCA>& cas,
    const std::optional<protocol::TrustController>& controller, const TrustDocEdit& edit,
    const std::vector<Bytes>& statements);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::pendingTrust);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::pendingTrust);
