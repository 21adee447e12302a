// The grants engine: one per control process, made at start-up and kept
// for the process's life. It writes, records, delivers and takes in grant
// documents, asks and answers home orgs, and serves the federation routes
// (Handler) that the device API mounts under /v1/fed/. This is its facade:
// the operations the admin verbs, the job runner and the control role call.
// Behind it stand two parts over one federation transport (federation.h):
// the grant-document operations (docs.h) and the home federation client
// (home_client.h), which only the grants library and its tests reach.
//
// Threads: made before the first call. Every operation may run on any task
// at once; the in-memory state of the parts sits behind their own locks.
// All lasting state is in the store, each step in its own org transaction;
// no lock is held across a network call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "grants/records.h"
#include "net/server.h"
#include "registry/trust_name.h"

namespace korvel::core {
struct Core;
struct RevokedGrants;
}  // namespace korvel::core

namespace korvel::grants {

class Federation;
class Docs;
class HomeClient;

struct EngineOptions {
  std::string local_url;  // this instance's own federation base URL
  // The control role's home federation: home answers are checked by the
  // engine's own verifier and the daily pass re-sends the home notices.
  // Off, HomeApproval answers kErrSignedHomeUnavailable and the pass logs
  // once that home notices aren't built.
  bool home_federation = false;
};

class Engine {
 public:
  explicit Engine(core::Core& core, EngineOptions opts = {});
  // Waits for the background home renewals still running (each at most 45 s).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The routes under /v1/fed/, as one handler.
  net::Handler Handler();

  // --- offers, accepts, use and revokes ---
  InfoAnswer Offer(const Context& ctx, const OfferReq& req);
  InfoAnswer Accept(const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view ca_sha, const std::vector<std::string>& tags,
                    std::string_view actor);
  InfoAnswer Use(const Context& ctx, const OrgID& org, std::string_view id, std::string_view actor,
                 const std::vector<std::string>& tags);
  // The grant after its revoke, with the revoke's delivery text.
  RevokeAnswer Revoke(const Context& ctx, const OrgID& org, std::string_view id,
                      std::string_view actor);
  Result<Denied> Deny(const Context& ctx, const OrgID& org, std::string_view id,
                      std::string_view actor);

  // --- the daily pass and leaving ---
  // The grants re-signed, and the error that ended the pass.
  Counted Refresh(const Context& ctx, const OrgID& org);
  // Revokes every offered, accepted and active grant of the org and re-sends
  // its unacknowledged revokes. An error after some revokes carries the
  // RevokedGrants so far as its payload.
  Result<core::RevokedGrants> Leave(const Context& ctx, const OrgID& org);

  // --- listings ---
  Result<std::vector<Info>> List(const Context& ctx, const OrgID& org);
  // One grant of org with its chain of documents, the peer's name and CAs,
  // and the chain's history.
  Result<Shown> Show(const Context& ctx, const OrgID& org, std::string_view id);
  Result<int64_t> PendingIncoming(const Context& ctx, const OrgID& org);
  // The partners' names as this org holds them from their trust documents,
  // else as the registry names them; none for a partner neither names. The
  // registry is synced first; an empty map when it can't be read.
  std::map<std::string, std::optional<registry::TrustNameView>> PartnerNames(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& peers);

  // --- intake ---
  Result<IntakeInfo> Intake(const Context& ctx, const OrgID& org);
  // The answer after the change and the mode before it.
  Result<std::pair<IntakeInfo, std::string>> SetIntakeMode(const Context& ctx, const OrgID& org,
                                                           std::string_view mode,
                                                           std::string_view version,
                                                           std::string_view actor);
  Result<IntakeInfo> AllowIntake(const Context& ctx, const OrgID& org, std::string_view partner,
                                 std::string_view actor);
  Result<IntakeInfo> RemoveIntake(const Context& ctx, const OrgID& org, std::string_view partner,
                                  std::string_view actor);

  // The parts, for the grants library's own code (the home federation
  // port) and its tests; their headers are the library's own.
  Federation& fed() { return *fed_; }
  Docs& docs() { return *docs_; }
  HomeClient& home() { return *home_; }

 private:
  // Declared in the order they are made: the parts use the transport, and
  // the home client's renewals end before the transport goes.
  std::unique_ptr<Federation> fed_;
  std::unique_ptr<HomeClient> home_;
  std::unique_ptr<Docs> docs_;
};

}  // namespace korvel::grants
