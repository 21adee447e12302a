// Grants library internal: the federation transport the grants engine's
// two parts share (grant documents in docs.h, the home federation client in
// home_client.h): the registry lookups, this org's trust document and its
// anchoring, the sealed requests under /v1/fed/ and their verification, the
// HTTP client, and the records the parts pass each other. Only the grants
// library and its tests include it; callers use grants/engine.h.
//
// Threads: the configuration (HTTP, Now, LocalURL) is set before the first
// call and only read afterwards (tests change it between calls). Every
// member function may run on any task at once; the nonce cache and the
// registry sync throttle sit behind their own locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/grant_state.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/ports/home_federation.h"
#include "grants/doc.h"
#include "grants/fed.h"
#include "grants/records.h"
#include "protocol/home_approval.h"
#include "protocol/keys.h"
#include "protocol/replay.h"
#include "protocol/trust.h"
#include "registry/trust_name.h"
#include "store/db/models_fed.h"

namespace korvel::core {
struct Core;
}  // namespace korvel::core
namespace korvel::net {
class HttpClient;
}
namespace korvel::registry {
struct State;
struct OrgState;
}  // namespace korvel::registry
namespace korvel::store {
class Tx;
}

namespace korvel::grants {

// The shown state at t: a live stored state past its not_after is "expired".
GrantState ShownState(Time t, const store::db::Grant& g);
// The offer's ends_at, or none.
std::optional<Time> EndsOf(const store::db::Grant& g);
// The names the grant shares, with their fqdn when the grantor zone is known.
std::vector<SharedName> sharedNames(const store::db::Grant& g);
// The row's Info at t (peer, doc, peer CAs and history left empty).
Info infoOf(Time t, const store::db::Grant& g);

// The delivery text of a deliver outcome.
struct Sent;
std::string deliveryOf(const Sent& s);

// A deliver outcome: no error (delivered), an error without answer (the
// peer couldn't be reached or the request not made), or an error with the
// peer's answer (a refusal).
struct Sent {
  std::optional<FedResp> answer;
  Status err;
};

// The grantee's own reason in an intake refusal text.
std::string intakeReason(std::string_view text);

// An org's grant_intake mode from its settings: "off", "allowed" or "anyone".
std::string IntakeMode(const std::map<std::string, std::string, std::less<>>& settings);

// The pending-offer caps and the hourly rate.
inline constexpr int64_t kPendingPerGrantor = 10;
inline constexpr int64_t kPendingAll = 50;
inline constexpr size_t kOffersPerHour = 10;
// A catch-up re-sends at most this many documents.
inline constexpr size_t kCatchUpMax = 32;

// A registry entry and the folded state that holds it.
struct RegOrg {
  std::shared_ptr<const registry::State> state;
  const registry::OrgState* org = nullptr;
};

// True when the grant must be re-signed at t: its newest document isn't a
// young (under 20 h) offer or refresh carrying these endpoints, names and zone.
bool refreshDue(Time t, const std::vector<Endpoint>& endpoints, const std::vector<Name>& names,
                const store::db::Grant& g, std::string_view zone);
// The tags sorted and without repeats, or the built-in tag refusal.
Result<std::vector<std::string>> useTags(const std::vector<std::string>& tags);
Status noBuiltIn(const std::vector<std::string>& tags);

// The grantor's endpoints, shared names and zone.
struct Extras {
  std::vector<Endpoint> endpoints;
  std::vector<Name> names;
  std::string zone;
};

// A held chain with the grant row it was built from.
struct Held {
  Chain chain;
  store::db::Grant row;
};

// Runs inside the recording transaction on the grant row as read again
// and locked.
using FollowUp = std::function<Status(const Context&, store::Tx&, const store::db::Grant&)>;

// The question a HomeVerifier answers: a home's signed answer and what it
// must name.
struct HomeCheck {
  std::string Home;
  std::string Aud;
  std::string Sub;
  std::string Kid;
  std::string Kind;
  std::string Req;
  Bytes Envelope;
  Bytes Trust;
  const registry::OrgState* Org = nullptr;
  std::shared_ptr<const registry::State> State;
  Time Now{};
  Duration TTL{};
  int64_t SeenEpoch = 0;
  int64_t RevFloor = 0;
  bool Fresh = false;
  std::optional<protocol::HomeIdentity> Idp;
  std::optional<protocol::PublicKey> Key;
};

// A verified home answer.
struct HomeBody {
  HomeStatus Status = HomeStatus::kNone;
  int64_t Rev = 0;
  int64_t Epoch = 0;
  Time Iat{};
  Time NotAfter{};
  std::string By;
  std::string KeyKind;
  std::optional<protocol::HomeApprovalPolicy> Policy;
};

// Verifies a home's signed answer for the home client. May be called from
// any task at once.
class HomeVerifier {
 public:
  virtual ~HomeVerifier() = default;
  // Ok when home answers are verified here at all; without it the home
  // client asks nothing and answers this error.
  virtual Status Usable() const = 0;
  virtual Result<HomeBody> Verify(const Context& ctx, const HomeCheck& check) const = 0;
};

// The default, an instance without home federation: both answer
// core::kErrSignedHomeUnavailable.
class NoHomeVerifier final : public HomeVerifier {
 public:
  Status Usable() const override;
  Result<HomeBody> Verify(const Context& ctx, const HomeCheck& check) const override;
};

// Re-sends an org's home notices, from the daily pass. May be called from
// any task at once.
class HomeNotices {
 public:
  virtual ~HomeNotices() = default;
  virtual void Resend(const Context& ctx, const OrgID& org, Time t) const = 0;
};

// The default, an instance without home notices: the first call logs
// "grants: home notices aren't built in this build", every call does
// nothing else.
class NoHomeNotices final : public HomeNotices {
 public:
  void Resend(const Context& ctx, const OrgID& org, Time t) const override;

 private:
  mutable std::once_flag logged_;
};

// A kept answer and whether its renewal is due.
struct Kept {
  core::HomeAnswer answer;
  bool refresh = false;
};

class Federation {
 public:
  explicit Federation(core::Core& core);
  Federation(const Federation&) = delete;
  Federation& operator=(const Federation&) = delete;

  core::Core* const Core;
  std::shared_ptr<const net::HttpClient> HTTP;  // none: a 30 s client
  Clock Now;                                    // by default the core's clock, read at each call
  std::string LocalURL;                         // this instance's own federation base URL

  const net::HttpClient& client();
  // Syncs the registry (no registry configured is no error) and finds the
  // org by id or handle, as named: an operator names a partner by either,
  // and the registry answers for a text it doesn't hold.
  Result<RegOrg> registryOrg(const Context& ctx, const NamedOrg& org);
  // The held registry's entry when it holds the org; else at most one sync
  // in flight and none within kSyncSpacing of the last, then the entry.
  Result<RegOrg> heldRegistryOrg(const Context& ctx, const NamedOrg& org) EXCLUDES(sync_mu_);
  // A sealed request to org.
  Result<FedReq> VerifyFed(const Context& ctx, const OrgID& org, std::string_view body);
  // What VerifyFed's checks answer a request posted under a path whose org
  // text isn't of an org's form: the request's own refusal (unauthenticated,
  // for another org, replayed, ...), else the store's refusal of the text,
  // as the org's floor is read in the store.
  Error misaddressedFed(const Context& ctx, std::string_view path_text, std::string_view body);
  // The sealed envelope's JSON and the FedReq body it carries.
  Result<std::pair<std::string, Bytes>> fedEnvelope(const Context& ctx, const OrgID& from,
                                                    std::string_view to, std::string_view op,
                                                    const Bytes& doc);
  Result<Bytes> currentTrust(const Context& ctx, const OrgID& org);
  // org's trust document anchored in its registry entry; org as the sender
  // or the peer named it (a handle too), the registry's answer coming first.
  Result<protocol::TrustDoc> anchoredTrust(const Context& ctx, const NamedOrg& org,
                                           std::span<const uint8_t> trust);
  static Result<protocol::TrustDoc> anchoredIn(const registry::OrgState& entry, const NamedOrg& org,
                                               std::span<const uint8_t> trust);

  // The spacing of registry syncs that an unknown sender may cause.
  static constexpr Duration kSyncSpacing = std::chrono::seconds(30);

 private:
  // VerifyFed's checks of the request itself and of whom it is for, the
  // addressee as the path names it (the refusal repeats that text), up to
  // the org's floor.
  Result<FedReq> openFed(const Context& ctx, std::string_view to, std::string_view body);

  std::shared_ptr<protocol::NonceCache> nonces_;
  std::once_flag client_once_;
  std::shared_ptr<const net::HttpClient> own_client_;
  // The registry sync throttle of heldRegistryOrg.
  Mutex sync_mu_;
  bool syncing_ GUARDED_BY(sync_mu_) = false;
  std::optional<Time> last_sync_ GUARDED_BY(sync_mu_);
};

}  // namespace korvel::grants
