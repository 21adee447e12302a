// Grants library internal: the grant-document operations of the grants
// engine: offers, accepts, use and revokes, recording, delivery to the
// peer and intake of the peer's documents, denials, the intake rules, the
// daily pass and the listings. Only the grants library and its tests
// include it; callers use grants/engine.h.
//
// Threads: every operation may run on any task at once; the intake rate
// limiter sits behind its own lock. All lasting state is in the store, each
// step in its own org transaction; no lock is held across a network call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "grants/federation.h"
#include "net/http.h"

namespace korvel::core {
struct RevokedGrants;
}

namespace korvel::grants {

// The rolling hour of new offers per (receiving org, offering org).
class intakeRate {
 public:
  // True when a slot was taken at t.
  bool take(const OrgID& org, const std::string& from, Time t) EXCLUDES(mu_);
  size_t pairs() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<Time>> seen_ GUARDED_BY(mu_);
};

// Told inside each recording transaction once the held chain is read,
// before anything is written, so a test can hold one recording there until
// a rival has begun. Called from every recording thread at once.
class RecordingWatch {
 public:
  virtual ~RecordingWatch() = default;
  virtual void ChainRead(const OrgID& org, const Doc& d) = 0;
};

class NoRecordingWatch final : public RecordingWatch {
 public:
  void ChainRead(const OrgID&, const Doc&) override {}
};

class Docs {
 public:
  explicit Docs(Federation& fed);
  Docs(const Docs&) = delete;
  Docs& operator=(const Docs&) = delete;

  // Who re-sends this org's home notices from the daily pass (null: the
  // NoHomeNotices default, as at construction). Set before the first pass.
  void SetHomeNotices(std::shared_ptr<const HomeNotices> notices);
  // Set before the first recording.
  std::shared_ptr<RecordingWatch> Recording = std::make_shared<NoRecordingWatch>();

  // --- offers, accepts, use and revokes ---
  InfoAnswer Offer(const Context& ctx, const OfferReq& req);
  InfoAnswer Accept(const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view ca_sha, const std::vector<std::string>& tags,
                    std::string_view actor);
  InfoAnswer Use(const Context& ctx, const OrgID& org, std::string_view id, std::string_view actor,
                 const std::vector<std::string>& tags);
  InfoAnswer Revoke(const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view actor);
  RevokeAnswer revoke(const Context& ctx, const OrgID& org, std::string_view id,
                      std::string_view actor);

  // --- the daily pass and leaving ---
  // The grants re-signed, and the error that ended the pass.
  Counted Refresh(const Context& ctx, const OrgID& org);
  // Refresh of every org of the instance in handle order, the failures
  // joined ("<org>: <error>"): the body of the "grant-refresh" job.
  Status RefreshAll(const Context& ctx);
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
  std::map<std::string, std::optional<registry::TrustNameView>> PartnerNames(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& peers);

  // --- denials and intake ---
  Result<Denied> Deny(const Context& ctx, const OrgID& org, std::string_view id,
                      std::string_view actor);
  void pruneDenied(const Context& ctx, const OrgID& org, Time t);
  Status intakeCheck(const Context& ctx, const OrgID& org, std::string_view from, const Parsed& d);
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

  // --- the steps under the operations (the library's tests drive them) ---
  Result<Parsed> sign(const Context& ctx, Doc d);
  Result<std::optional<Held>> loadChain(const Context& ctx, store::Tx& tx, std::string_view id);
  Result<Chain> recordThen(const Context& ctx, const OrgID& org, const Parsed& d,
                           std::string_view actor, const FollowUp& follow = nullptr);
  Status NotePeer(const Context& ctx, const OrgID& org, const FedReq& req);
  Sent deliver(const Context& ctx, const OrgID& org, std::string_view peer, const Parsed& d);
  Sent deliverDoc(const Context& ctx, const OrgID& org, std::string_view peer, const Parsed& d);
  Sent deliverRevoke(const Context& ctx, const OrgID& org, std::string_view peer, const Parsed& d);
  void redeliverOffers(const Context& ctx, const OrgID& org, Time t,
                       std::set<std::string>& unreachable);
  Status dropRefused(const Context& ctx, const OrgID& org, std::string_view id,
                     std::string_view actor, std::string_view refusal);
  Result<FedResp> receive(const Context& ctx, const OrgID& org, std::string_view sender,
                          const Parsed& d, const std::optional<Bytes>& trust);

  // The routes of grant documents under /v1/fed/{org}/, for the org the
  // path names (the router answers a text not of its form).
  net::Response serveGrants(const net::Request& r, const OrgID& org);
  net::Response serveBundle(const net::Request& r, const OrgID& org);

 private:
  Status korvelProfile(const Context& ctx, store::Tx& tx);
  Result<Extras> grantorExtras(const Context& ctx, store::Tx& tx,
                               const std::vector<std::string>& labels);
  Status setUse(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view id,
                std::string_view actor, const store::db::Grant& row,
                const std::vector<std::string>& tags);
  InfoAnswer info(const Context& ctx, const OrgID& org, std::string_view id, Status pass);
  std::optional<registry::TrustNameView> PeerName(const Context& ctx, const OrgID& org,
                                                  std::string_view peer);
  std::map<std::string, std::optional<registry::TrustNameView>> PeerNames(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& peers);
  std::map<std::string, std::optional<registry::TrustNameView>> names(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& peers, bool partners);
  Result<std::map<std::string, std::vector<Event>>> History(const Context& ctx, const OrgID& org,
                                                            const std::vector<std::string>& ids,
                                                            const std::vector<std::string>& kinds);
  Result<std::vector<std::string>> PeerCAShas(const Context& ctx, const OrgID& org,
                                              std::string_view peer);
  // None when no denial record handles the document.
  std::optional<Result<FedResp>> deniedDoor(const Context& ctx, const OrgID& org,
                                            std::string_view sender, const Parsed& d,
                                            const std::optional<Bytes>& trust);
  static Result<FedResp> deniedAnswer(const Parsed& d, Time t, const store::db::GrantDenied& r);
  static Result<std::string> capReason(const Context& ctx, store::Tx& tx, const OrgID& org,
                                       std::string_view grantor, Time t);
  void auditRefusal(const Context& ctx, const OrgID& org, std::string_view from,
                    std::string_view reason, Time t);
  std::string handleOf(const Context& ctx, const OrgID& org);
  Result<std::string> peerURL(const Context& ctx, std::string_view peer);
  // The signed refusal and this org's trust document; none when either
  // can't be made (the refusal then goes out unsigned).
  std::optional<std::pair<Bytes, Bytes>> signedRefusal(const Context& ctx, const OrgID& org,
                                                       const FedReq& req, std::string_view body,
                                                       std::string_view grant,
                                                       std::string_view reason);
  Status verifyRefusal(const Context& ctx, const OrgID& org, std::string_view peer,
                       std::string_view grant, std::span<const uint8_t> body, FedResp& answer);
  void setDelivery(const Context& ctx, const OrgID& org, std::string_view id,
                   std::string_view text);
  void redeliverRevokes(const Context& ctx, const OrgID& org, Time t,
                        std::set<std::string>& unreachable);
  Status verifyDocSigner(const Context& ctx, std::string_view author,
                         std::span<const uint8_t> trust, const Parsed& d);
  Status admitPartner(const Context& ctx, const OrgID& org, std::string_view partner,
                      std::string_view ca_sha);

  Federation& fed_;
  core::Core* const Core;
  intakeRate rate_;
  std::shared_ptr<const HomeNotices> home_notices_ = std::make_shared<NoHomeNotices>();
};

}  // namespace korvel::grants
