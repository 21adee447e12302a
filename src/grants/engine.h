// The grants engine: one per control process, made at start-up and kept
// for the process's life. It writes, records, delivers and takes in grant
// documents, and serves the federation routes (Handler) that the device API
// mounts under /v1/fed/.
//
// Threads: the configuration members (Core, HTTP, Now, LocalURL) are set
// before the first call and only read afterwards. Every operation may run
// on any task at once; the in-memory state (the nonce cache, the intake
// rate limiter and the registry sync throttle) sits behind its own locks.
// All lasting state is in the store, each step in its own org transaction;
// no lock is held across a network call.
#pragma once

#include <boost/describe.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/ports/home_federation.h"
#include "grants/doc.h"
#include "grants/fed.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/home_approval.h"
#include "protocol/keys.h"
#include "protocol/replay.h"
#include "protocol/trust.h"
#include "registry/trust_name.h"
#include "store/db/homeapproval.h"
#include "store/db/models_fed.h"

namespace korvel::core {
struct Core;
struct RevokedGrants;
struct HomeAsk;
struct HomeAnswer;
struct VoucherAsk;
}  // namespace korvel::core
namespace korvel::protocol {
struct HomeVisitVoucher;
}
namespace korvel::signer {
struct SignHomeApprovalReq;
}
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

// The tags a grant never serves and never uses.
inline constexpr std::array<std::string_view, 7> kBuiltInTags = {
    "tech", "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "korvel-probe"};
bool BuiltInTag(std::string_view tag);

struct SharedName {
  std::string label;
  std::string state;
  std::string fqdn;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"fqdn"};
  bool operator==(const SharedName&) const = default;
};
BOOST_DESCRIBE_STRUCT(SharedName, (), (label, state, fqdn))

// One document of a grant's history.
struct Event {
  int64_t seq = 0;
  std::string kind;
  std::string author;
  Time at{};
  std::string actor;
  std::string actor_name;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"actor", "actor_name"};
  bool operator==(const Event&) const = default;
};
BOOST_DESCRIBE_STRUCT(Event, (), (seq, kind, author, at, actor, actor_name))

// One grant as every grant verb answers it.
struct Info {
  std::string id;
  std::string role;
  std::string state;
  std::string grantor;
  std::string grantee;
  int64_t seq = 0;
  Time not_after{};
  std::optional<Time> ends_at;
  std::vector<std::string> grantee_ca_shas;
  Resources resources;
  std::vector<Port> ports;
  std::vector<std::string> grantee_groups;
  bool partner_picks = false;
  std::vector<std::string> use_groups;
  std::string delivery;
  std::optional<registry::TrustNameView> peer;
  std::optional<grants::Doc> doc;
  std::vector<SharedName> names;
  std::vector<std::string> peer_ca_shas;
  std::vector<Event> history;

  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "grantee_ca_shas", "use_groups", "delivery", "peer", "doc", "peer_ca_shas", "history"};
};
BOOST_DESCRIBE_STRUCT(Info, (),
                      (id, role, state, grantor, grantee, seq, not_after, ends_at, grantee_ca_shas,
                       resources, ports, grantee_groups, partner_picks, use_groups, delivery, peer,
                       doc, names, peer_ca_shas, history))

// One grant as the show verb answers it: the row's own facts, then the
// peer's name (when known) and the peer CAs this org admitted.
struct ShownGrant {
  std::string id;
  std::string role;
  std::string state;
  std::string grantor;
  std::string grantee;
  Time not_after{};
  std::optional<Time> ends_at;
  int64_t seq = 0;
  std::vector<std::string> grantee_groups;
  bool partner_picks = false;
  std::vector<std::string> use_groups;
  std::vector<std::string> grantee_ca_shas;
  json::RawJson resources;
  json::RawJson ports;
  std::string delivery;
  std::vector<SharedName> names;
  std::optional<registry::TrustNameView> peer;
  std::vector<std::string> peer_ca_shas;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"peer"};
};
BOOST_DESCRIBE_STRUCT(ShownGrant, (),
                      (id, role, state, grantor, grantee, not_after, ends_at, seq, grantee_groups,
                       partner_picks, use_groups, grantee_ca_shas, resources, ports, delivery,
                       names, peer, peer_ca_shas))

// One document of the shown chain, with when and by whom it was recorded
// when its history line is found.
struct ChainLink {
  int64_t seq = 0;
  std::string kind;
  std::string author;
  std::optional<Time> at;
  std::string actor;
  std::string actor_name;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"at", "actor", "actor_name"};
};
BOOST_DESCRIBE_STRUCT(ChainLink, (), (seq, kind, author, at, actor, actor_name))

// The show verb's answer: the grant and its chain in seq order.
struct Shown {
  ShownGrant grant;
  std::vector<ChainLink> chain;
};
BOOST_DESCRIBE_STRUCT(Shown, (), (grant, chain))

// The shown state at t: a live stored state past its not_after is "expired".
std::string ShownState(Time t, const store::db::Grant& g);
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

// The rolling hour of new offers per (receiving org, offering org).
class intakeRate {
 public:
  // True when a slot was taken at t.
  bool take(const std::string& org, const std::string& from, Time t);
  size_t pairs() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<Time>> seen_;
};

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

// The detail of a denial.
struct Denied {
  std::string id;
  std::string grantor;
  bool denied = true;
  int64_t partner_cas_dropped = 0;
};
BOOST_DESCRIBE_STRUCT(Denied, (), (id, grantor, denied, partner_cas_dropped))

// One entry of the intake allow list, and what the intake verbs answer.
struct IntakeEntry {
  std::string org;
  std::string handle;
  std::string added_by;
  Time added_at{};
};
BOOST_DESCRIBE_STRUCT(IntakeEntry, (), (org, handle, added_by, added_at))

struct IntakeInfo {
  std::string mode;
  std::vector<IntakeEntry> allowed;  // by peer org id
};
BOOST_DESCRIBE_STRUCT(IntakeInfo, (), (mode, allowed))

// An offer request of the offer verb.
struct OfferReq {
  std::string Grantor;
  std::string Grantee;  // by id or by handle
  grants::Resources Resources;
  std::vector<std::string> GranteeGroups;  // must be empty
  std::vector<Port> Ports;
  std::vector<std::string> Names;
  Duration TTL{0};  // zero: until revoked
  std::string Visibility;
  std::string Actor;
};

// An answer that may carry the grant's Info, an error, or both (a change
// made here whose delivery to the peer failed).
struct InfoAnswer {
  std::optional<Info> info;
  Status err;
};

// revoke's answer with the delivery text of the revoke.
struct RevokeAnswer {
  std::optional<Info> info;
  std::string delivery;  // empty when nothing was recorded
  Status err;
};

// A count with the error that ended the work (the count is what was done).
struct Counted {
  int64_t n = 0;
  Status err;
};

// Runs inside the recording transaction on the grant row as read again
// and locked.
using FollowUp = std::function<Status(const Context&, store::Tx&, const store::db::Grant&)>;

// The question the HomeVerify hook answers: a home's signed answer and
// what it must name.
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
  std::string Status;
  int64_t Rev = 0;
  int64_t Epoch = 0;
  Time Iat{};
  Time NotAfter{};
  std::string By;
  std::string KeyKind;
  std::optional<protocol::HomeApprovalPolicy> Policy;
};

// A kept answer and whether its renewal is due.
struct Kept {
  core::HomeAnswer answer;
  bool refresh = false;
};

class Engine {
 public:
  Engine();
  // Waits for the background renewals still running (each at most 45 s).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  core::Core* Core = nullptr;                   // required
  std::shared_ptr<const net::HttpClient> HTTP;  // none: a 30 s client
  std::function<Time()> Now;                    // none: the core's clock
  std::string LocalURL;                         // this instance's own federation base URL
  // Waits d for a home question's back-off (Ok), or less when ctx ends
  // first (its error). None: SleepFor.
  std::function<Status(const Context&, Duration)> HomeAfter;

  // The routes under /v1/fed/, as one handler.
  net::Handler Handler();

  // --- common pieces ---
  Time now() const;
  // Syncs the registry (no registry configured is no error) and finds the
  // org by id or handle.
  Result<RegOrg> registryOrg(const Context& ctx, std::string_view org);
  // The held registry's entry when it holds the org; else at most one sync
  // in flight and none within kSyncSpacing of the last, then the entry.
  Result<RegOrg> heldRegistryOrg(const Context& ctx, std::string_view org);
  Status korvelProfile(const Context& ctx, store::Tx& tx);
  Result<Parsed> sign(const Context& ctx, Doc d);
  Result<Extras> grantorExtras(const Context& ctx, store::Tx& tx,
                               const std::vector<std::string>& labels);

  // Re-sends this org's home notices from the daily pass. None: the pass
  // logs once that home notices aren't built.
  std::function<void(const Context&, std::string_view org, Time t)> ResendHomeNotices;

  // --- offers, accepts, use and revokes ---
  InfoAnswer Offer(const Context& ctx, const OfferReq& req);
  InfoAnswer Accept(const Context& ctx, std::string_view org, std::string_view id,
                    std::string_view ca_sha, const std::vector<std::string>& tags,
                    std::string_view actor);
  InfoAnswer Use(const Context& ctx, std::string_view org, std::string_view id,
                 std::string_view actor, const std::vector<std::string>& tags);
  InfoAnswer Revoke(const Context& ctx, std::string_view org, std::string_view id,
                    std::string_view actor);
  RevokeAnswer revoke(const Context& ctx, std::string_view org, std::string_view id,
                      std::string_view actor);
  Status setUse(const Context& ctx, store::Tx& tx, std::string_view org, std::string_view id,
                std::string_view actor, const store::db::Grant& row,
                const std::vector<std::string>& tags);

  // --- the daily pass and leaving ---
  // The grants re-signed, and the error that ended the pass.
  Counted Refresh(const Context& ctx, std::string_view org);
  // Refresh of every org of the instance in handle order, the failures
  // joined ("<org>: <error>"): the body of the "grant-refresh" job.
  Status RefreshAll(const Context& ctx);
  // Revokes every offered, accepted and active grant of the org and re-sends
  // its unacknowledged revokes. An error after some revokes carries the
  // RevokedGrants so far as its payload.
  Result<core::RevokedGrants> Leave(const Context& ctx, std::string_view org);

  // --- listings ---
  InfoAnswer info(const Context& ctx, std::string_view org, std::string_view id, Status pass);
  Result<std::vector<Info>> List(const Context& ctx, std::string_view org);
  // One grant of org with its chain of documents, the peer's name and CAs,
  // and the chain's history.
  Result<Shown> Show(const Context& ctx, std::string_view org, std::string_view id);
  Result<int64_t> PendingIncoming(const Context& ctx, std::string_view org);
  std::optional<registry::TrustNameView> PeerName(const Context& ctx, std::string_view org,
                                                  std::string_view peer);
  std::map<std::string, std::optional<registry::TrustNameView>> PeerNames(
      const Context& ctx, std::string_view org, const std::vector<std::string>& peers);
  std::map<std::string, std::optional<registry::TrustNameView>> PartnerNames(
      const Context& ctx, std::string_view org, const std::vector<std::string>& peers);
  Result<std::map<std::string, std::vector<Event>>> History(const Context& ctx,
                                                            std::string_view org,
                                                            const std::vector<std::string>& ids,
                                                            const std::vector<std::string>& kinds);
  Result<std::vector<std::string>> PeerCAShas(const Context& ctx, std::string_view org,
                                              std::string_view peer);

  // --- recording ---
  Result<std::optional<Held>> loadChain(const Context& ctx, store::Tx& tx, std::string_view id);
  Result<Chain> recordThen(const Context& ctx, std::string_view org, const Parsed& d,
                           std::string_view actor, const FollowUp& follow = nullptr);
  // Tests only: called inside each recording transaction once the held
  // chain is read, before anything is written, so a test can hold one
  // recording there until a rival has begun. None: nothing is called.
  std::function<void(std::string_view org, const Doc& d)> ChainRead;

  // --- denials ---
  Result<Denied> Deny(const Context& ctx, std::string_view org, std::string_view id,
                      std::string_view actor);
  // None when no denial record handles the document.
  std::optional<Result<FedResp>> deniedDoor(const Context& ctx, std::string_view org,
                                            std::string_view sender, const Parsed& d,
                                            const std::optional<Bytes>& trust);
  static Result<FedResp> deniedAnswer(const Parsed& d, Time t, const store::db::GrantDenied& r);
  void pruneDenied(const Context& ctx, std::string_view org, Time t);

  // --- intake ---
  Status intakeCheck(const Context& ctx, std::string_view org, std::string_view from,
                     const Parsed& d);
  static Result<std::string> capReason(const Context& ctx, store::Tx& tx, std::string_view org,
                                       std::string_view grantor, Time t);
  void auditRefusal(const Context& ctx, std::string_view org, std::string_view from,
                    std::string_view reason, Time t);
  std::string handleOf(const Context& ctx, std::string_view org);
  Result<IntakeInfo> Intake(const Context& ctx, std::string_view org);
  // The answer after the change and the mode before it.
  Result<std::pair<IntakeInfo, std::string>> SetIntakeMode(const Context& ctx, std::string_view org,
                                                           std::string_view mode,
                                                           std::string_view version,
                                                           std::string_view actor);
  Result<IntakeInfo> AllowIntake(const Context& ctx, std::string_view org, std::string_view partner,
                                 std::string_view actor);
  Result<IntakeInfo> RemoveIntake(const Context& ctx, std::string_view org,
                                  std::string_view partner, std::string_view actor);

  // --- transport ---
  Result<FedReq> VerifyFed(const Context& ctx, std::string_view org, std::string_view body);
  Status NotePeer(const Context& ctx, std::string_view org, const FedReq& req);
  // The sealed envelope's JSON and the FedReq body it carries.
  Result<std::pair<std::string, Bytes>> fedEnvelope(const Context& ctx, std::string_view from,
                                                    std::string_view to, std::string_view op,
                                                    const Bytes& doc);
  Result<std::string> peerURL(const Context& ctx, std::string_view peer);
  Sent deliver(const Context& ctx, std::string_view org, std::string_view peer, const Parsed& d);
  Result<Bytes> currentTrust(const Context& ctx, std::string_view org);
  Result<protocol::TrustDoc> anchoredTrust(const Context& ctx, std::string_view org,
                                           std::span<const uint8_t> trust);
  static Result<protocol::TrustDoc> anchoredIn(const registry::OrgState& entry,
                                               std::string_view org,
                                               std::span<const uint8_t> trust);
  // The signed refusal and this org's trust document; none when either
  // can't be made (the refusal then goes out unsigned).
  std::optional<std::pair<Bytes, Bytes>> signedRefusal(const Context& ctx, std::string_view org,
                                                       const FedReq& req, std::string_view body,
                                                       std::string_view grant,
                                                       std::string_view reason);
  Status verifyRefusal(const Context& ctx, std::string_view org, std::string_view peer,
                       std::string_view grant, std::span<const uint8_t> body, FedResp& answer);

  // --- delivery and intake of peers' documents ---
  void setDelivery(const Context& ctx, std::string_view org, std::string_view id,
                   std::string_view text);
  Sent deliverDoc(const Context& ctx, std::string_view org, std::string_view peer, const Parsed& d);
  Sent deliverRevoke(const Context& ctx, std::string_view org, std::string_view peer,
                     const Parsed& d);
  void redeliverOffers(const Context& ctx, std::string_view org, Time t,
                       std::set<std::string>& unreachable);
  void redeliverRevokes(const Context& ctx, std::string_view org, Time t,
                        std::set<std::string>& unreachable);
  Status dropRefused(const Context& ctx, std::string_view org, std::string_view id,
                     std::string_view actor, std::string_view refusal);
  Result<FedResp> receive(const Context& ctx, std::string_view org, std::string_view sender,
                          const Parsed& d, const std::optional<Bytes>& trust);
  Result<FedResp> Receive(const Context& ctx, std::string_view org, std::string_view sender,
                          const Parsed& d, const std::optional<Bytes>& trust) {
    return receive(ctx, org, sender, d, trust);
  }
  Status verifyDocSigner(const Context& ctx, std::string_view author,
                         std::span<const uint8_t> trust, const Parsed& d);
  Status admitPartner(const Context& ctx, std::string_view org, std::string_view partner,
                      std::string_view ca_sha);

  // --- home-org questions (hometransport.cc) ---
  // Where the org's controller is reached: its first registry URL (trailing
  // "/" cut), or LocalURL with local set when that URL is one of this
  // instance's own. Refused "org %s has no controller in the registry".
  struct HomeBase {
    std::string url;
    bool local = false;
  };
  Result<HomeBase> homeURL(const registry::OrgState& org) const;
  // One home question tried up to 3 times of 8 s each, 2 s then 4 s apart
  // (a quick ask: once, 5 s). Failures come back wrapping only
  // core::kErrNoHomeAnswer (or kErrHomeUnaskable for a refusal), the try's
  // error as text; kErrSignedHomeUnavailable comes back as it is.
  using HomeTry = std::function<Result<core::HomeAnswer>(const Context&)>;
  Result<core::HomeAnswer> retryHome(const Context& ctx, const HomeTry& attempt,
                                     const core::HomeAsk& ask);
  // Logs the failure and raises the "home-approval-ask-failed" alarm, at
  // most once an hour per (asking org, home org).
  void homeAskFailed(const Context& ctx, const Error& err, const core::HomeAsk& ask);
  Status after(const Context& ctx, Duration d) const;
  // One home question: req sealed as "fed-req" by the controller key and
  // posted to base + "/v1/fed/" + To + "/" + Op. Answers the envelope as
  // sent, the sealed body and the home's answer; a 501 from this instance's
  // own listener is core::kErrSignedHomeUnavailable, any other answer
  // without a signed answer and trust document wraps kErrHomeReplied.
  struct HomePosted {
    std::string envelope;
    Bytes body;
    HomeResp resp;
  };
  Result<HomePosted> postHome(const Context& ctx, std::string_view base, bool local,
                              const FedReq& req);
  // A home's visit voucher checked for a first visit to org: against the
  // home's registry entry and the given trust document (none given and the
  // home held here: its own current one), above org's seen epoch of home.
  Result<protocol::HomeVisitVoucher> HomeVoucher(const Context& ctx, std::string_view org,
                                                 std::string_view home,
                                                 std::span<const uint8_t> voucher,
                                                 std::span<const uint8_t> trust,
                                                 const core::VoucherAsk& ask);
  // --- asking a home org (homeapproval.cc) ---
  // Verifies a home's signed answer; none: HomeApproval answers
  // kErrSignedHomeUnavailable. Control sets it to VerifyHomeShared.
  std::function<Result<HomeBody>(const Context&, const HomeCheck&)> HomeVerify;
  // Renewals run in the caller's task rather than in the background.
  bool HomeRefreshSync = false;
  // Signs a home approval in place of the signer (tests).
  std::function<Result<Bytes>(const Context&, const signer::SignHomeApprovalReq&)> HomeSign;
  // The home's word on a key: a kept answer that holds, else one question
  // shared by the simultaneous identical asks.
  Result<core::HomeAnswer> HomeApproval(const Context& ctx, const core::HomeAsk& ask);
  Result<HomeBody> VerifyHomeShared(const Context& ctx, const HomeCheck& c);
  // The kept answer of ask that still holds at now, or none.
  Result<std::optional<Kept>> cachedHome(const Context& ctx, const core::HomeAsk& ask);
  void refreshHome(const Context& ctx, core::HomeAsk ask);
  Result<core::HomeAnswer> askHomeShared(const Context& ctx, const core::HomeAsk& ask);
  Result<core::HomeAnswer> askHomeOnce(const Context& ctx, const core::HomeAsk& ask);
  // The asking org's settings and its seen floor of the ask's home.
  struct Floor {
    std::map<std::string, std::string, std::less<>> settings;
    store::db::GetHomeSeenRow seen;
  };
  Result<Floor> homeFloor(const Context& ctx, const core::HomeAsk& ask);
  // Simultaneous asks joined (for tests: the flights running).
  size_t homeFlights();

  // --- answering as the home org (homeanswer.cc) ---
  struct HomeReply {
    int status = 0;
    Bytes signed_;
    Bytes trust;
    std::string error;
  };
  HomeReply answerHomeApproval(const Context& ctx, std::string_view org, std::string_view body);
  // The form of a verified question to the home org: the refusal of the
  // first rule it breaks, none when it may be signed. (A question arrives in
  // an envelope of at most 64 KiB, so the 64 KiB caps on its proofs are a
  // second line.)
  static std::optional<HomeReply> questionRefusal(std::string_view org, const FedReq& q);
  // The answer of a home route to a request VerifyFed refused (401 when it
  // isn't authenticated, else 403 with the reason); none when it passed.
  static std::optional<HomeReply> fedRefusal(const Result<FedReq>& req);
  Result<Bytes> signHome(const Context& ctx, const signer::SignHomeApprovalReq& req);
  bool signerHasOp(const Context& ctx, std::string_view op);

  // --- home policy and askable homes (homeapproval.cc) ---
  // The policy of the newest kept answer from home that still holds (of
  // the eight newest); else "%w: no answer from %s kept here" on
  // core::kErrNoHomeAnswer.
  Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, std::string_view org,
                                                  std::string_view home);
  // Ok when org is registered with a controller and, when held here, its
  // trust document anchors and names a controller key valid now.
  Status HomeAskable(const Context& ctx, std::string_view org);

  // --- carried statements and first uses (homecarried.cc) ---
  // A carried home statement checked for ask's key: the key's status, until
  // when it holds and the home's policy; an approved key's first work here
  // is acknowledged by the home first (unless ask.Listing).
  Result<core::CarriedAnswer> HomeCarried(const Context& ctx, const core::HomeAsk& ask,
                                          std::span<const uint8_t> statement,
                                          std::span<const uint8_t> trust);
  Status firstUseAck(const Context& ctx, const RegOrg& home, std::span<const uint8_t> statement,
                     const core::HomeAsk& ask);
  // The home side of a first-use note.
  HomeReply answerHomeFirstUse(const Context& ctx, std::string_view org, std::string_view body);
  // The first-use locks held or waited on (tests).
  size_t firstUseLocks();
  // The home's hourly budget of first-use notes: 10 per (asking org, key)
  // and 1000 per asking org in any sliding hour. Lists with no time in the
  // last hour are swept whenever a note is counted.
  class firstUseState {
   public:
    bool allow(std::string_view from, std::string_view kid, Time t);
    void refund(std::string_view from, std::string_view kid, Time t);
    size_t keys();

   private:
    std::mutex mu_;
    std::map<std::string, std::vector<Time>, std::less<>> hits_;
  };
  firstUseState firstUse;

  // --- home notices (homenotice.cc) ---
  // The (key, person, asking org, kind) pairs this home answered, for one
  // key and/or person when given.
  Result<std::vector<store::db::HomeApprovalsIssued>> issuedPairsErr(const Context& ctx,
                                                                     std::string_view home,
                                                                     std::string_view kid,
                                                                     std::string_view user);
  std::vector<store::db::HomeApprovalsIssued> issuedPairs(const Context& ctx, std::string_view home,
                                                          std::string_view kid,
                                                          std::string_view user);
  // Signs the home's current answer for the pair and posts it to the asking
  // org (a re-send posts only answers that aren't "approved"); the status.
  Result<std::string> sendHomeNotice(const Context& ctx, bool resend,
                                     const store::db::HomeApprovalsIssued& pair);
  Status postHomeNotice(const Context& ctx, std::string_view url, std::string_view body);
  void SendHomeNotices(const Context& ctx, std::string_view home, std::string_view kid,
                       std::string_view user);
  Status SendPurgeNotices(const Context& ctx, std::string_view home);
  void resendHomeNotices(const Context& ctx, std::string_view home, Time t);
  HomeReply receiveHomeNotice(const Context& ctx, std::string_view org, std::string_view body);

  // The highest revision and epoch org has seen of home (zeros before any).
  Result<store::db::GetHomeSeenRow> homeSeen(const Context& ctx, std::string_view org,
                                             std::string_view home);
  // The (asking org, home org) pairs alarmed within the last hour, as kept.
  size_t alarmedPairs();

  // --- first visits (homevisit.cc; the home's side in homeanswer.cc) ---
  // The home's word on a first visit's key: the question's form checked
  // before anything is sent ("%w: not a first visit's question" on
  // core::kErrNoHomeAnswer), then asked through retryHome; the home's
  // verdicts (kErrHomeVerdict) aren't tried again.
  Result<core::HomeAnswer> HomeVisit(const Context& ctx, const core::HomeVisitAsk& ask);
  Result<core::HomeAnswer> askVisitOnce(const Context& ctx, const core::HomeVisitAsk& ask);
  // As the home: a first visit's question (id given), signed by SignHomeVisit.
  HomeReply answerHomeVisit(const Context& ctx, std::string_view org, std::string_view body,
                            const FedReq& q);
  // The approval a signed answer carries; its signature isn't checked.
  static Result<protocol::HomeApproval> homeBodyOf(std::span<const uint8_t> signed_answer);
  // What each try of a question from org to home starts from (shared with
  // approvals; hometransport.cc): the home's registry entry, where it is
  // reached, and the request with this try's clock, a new nonce and org's
  // current trust document.
  struct HomeStart {
    RegOrg reg;
    HomeBase base;
    FedReq req;
  };
  Result<HomeStart> startHomeTry(const Context& ctx, std::string_view org, std::string_view home,
                                 std::string_view kid, std::string_view kind);
  // The verifier's check of the answer posted for start, read at t against
  // floor (Fresh, Idp and Key left to the caller).
  HomeCheck homeCheck(const HomeStart& start, const HomePosted& posted, const Floor& floor,
                      std::string_view sub, Time t) const;

  // The spacing of registry syncs that an unknown sender may cause.
  static constexpr Duration kSyncSpacing = std::chrono::seconds(30);

  intakeRate rate;

 private:
  net::Response serveGrants(const net::Request& r, std::string_view org);
  net::Response serveBundle(const net::Request& r, std::string_view org);
  const net::HttpClient& client();

  std::shared_ptr<protocol::NonceCache> nonces_;
  std::once_flag client_once_;
  std::shared_ptr<const net::HttpClient> own_client_;
  // The registry sync throttle of heldRegistryOrg.
  std::map<std::string, std::optional<registry::TrustNameView>> names(
      const Context& ctx, std::string_view org, const std::vector<std::string>& peers,
      bool partners);
  std::once_flag home_notices_once_;
  // The last alarm of each (asking org, home org) within the hour; older
  // entries are swept when a new alarm is counted.
  std::mutex home_mu_;
  std::map<std::string, Time> alarmed_;
  struct homeFlight;
  std::map<std::string, std::shared_ptr<homeFlight>> flights_;
  // The first-use locks by (org, kid, kind), each counted by its users and
  // dropped when the last one leaves.
  struct firstUseLockEntry;
  std::mutex first_use_mu_;
  std::map<std::string, std::shared_ptr<firstUseLockEntry>, std::less<>> first_use_locks_;
  friend class firstUseHold;
  // The policy of the kept envelope last read per ask key: a kept answer
  // serves many requests, and reading its envelope each time costs more than
  // the store reads do. Full at kKeptPolicies, it starts over.
  static constexpr size_t kKeptPolicies = 4096;
  std::mutex kept_mu_;
  std::map<std::string, std::pair<Bytes, std::optional<protocol::HomeApprovalPolicy>>, std::less<>>
      kept_policies_;
  std::optional<protocol::HomeApprovalPolicy> keptPolicyOf(const std::string& key,
                                                           const Bytes& envelope);
  std::vector<std::string> ops_;
  std::optional<Time> op_looked_;
  int renewing_ = 0;
  std::condition_variable renewed_;
  std::mutex sync_mu_;
  bool syncing_ = false;
  std::optional<Time> last_sync_;
};

}  // namespace korvel::grants
