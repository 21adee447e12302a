// Grants library internal: the home federation client of the grants
// engine: questions to a person's home org (approvals, first visits, first
// uses) sent, retried, verified and kept; carried home statements checked;
// the home's side of those questions answered; and the home's notices sent
// and taken in. Only the grants library and its tests include it; callers
// use grants/engine.h.
//
// Threads: the verifier and the home signer (and, in tests, the back-off
// wait) are set before the first call. Every member function
// may run on any task at once; the flights, alarms, renewals, first-use
// locks and budgets and the kept policies each sit behind their lock. No
// lock is held across a network call. The destructor waits for the
// background renewals.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/sleeper.h"
#include "grants/federation.h"
#include "store/db/homeapproval.h"

namespace korvel::core {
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

namespace korvel::grants {

// Who signs the home org's approvals, first-use notes and notices. The
// client's default is the core's signer, which signs them when its list of
// operations names SignHomeApproval.
class HomeApprovalSigner {
 public:
  virtual ~HomeApprovalSigner() = default;
  // True iff Sign is worth asking now; when false, the home answers that
  // its signer doesn't sign home approvals.
  virtual bool Signs(const Context& ctx) = 0;
  // The signed approval envelope, or the signer's error.
  virtual Result<Bytes> Sign(const Context& ctx, const signer::SignHomeApprovalReq& req) = 0;
};

class HomeClient {
 public:
  explicit HomeClient(Federation& fed);
  // Waits for the background renewals still running (each at most 45 s).
  ~HomeClient();
  HomeClient(const HomeClient&) = delete;
  HomeClient& operator=(const HomeClient&) = delete;

  // Who verifies a home's signed answer (null: the NoHomeVerifier default,
  // as at construction, and every question answers
  // kErrSignedHomeUnavailable). The engine's home_federation option sets
  // a SharedHomeVerifier.
  void SetVerifier(std::shared_ptr<const HomeVerifier> verifier);
  // Who signs the home's approvals (null: the core's signer again, as at
  // construction).
  void SetHomeSigner(std::shared_ptr<HomeApprovalSigner> signer);

  // --- asking a home org ---
  // The home's word on a key: a kept answer that holds, else one question
  // shared by the simultaneous identical asks.
  Result<core::HomeAnswer> HomeApproval(const Context& ctx, const core::HomeAsk& ask)
      EXCLUDES(home_mu_);
  Result<HomeBody> VerifyHomeShared(const Context& ctx, const HomeCheck& c);
  // The policy of the newest kept answer from home that still holds (of
  // the eight newest); else "%w: no answer from %s kept here" on
  // core::kErrNoHomeAnswer.
  Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, const OrgID& org,
                                                  const OrgID& home);
  // Ok when org is registered with a controller and, when held here, its
  // trust document anchors and names a controller key valid now.
  Status HomeAskable(const Context& ctx, const OrgID& org);
  // A carried home statement checked for ask's key: the key's status, until
  // when it holds and the home's policy; an approved key's first work here
  // is acknowledged by the home first (unless ask.Listing).
  Result<core::CarriedAnswer> HomeCarried(const Context& ctx, const core::HomeAsk& ask,
                                          std::span<const uint8_t> statement,
                                          std::span<const uint8_t> trust);
  // A home's visit voucher checked for a first visit to org: against the
  // home's registry entry and the given trust document (none given and the
  // home held here: its own current one), above org's seen epoch of home.
  // Both as the visit named them (home an id or a handle): the registry's
  // and the trust document's checks of home answer before org's floor is
  // read, and the store refuses an org text not of its form.
  Result<protocol::HomeVisitVoucher> HomeVoucher(const Context& ctx, const NamedOrg& org,
                                                 const NamedOrg& home,
                                                 std::span<const uint8_t> voucher,
                                                 std::span<const uint8_t> trust,
                                                 const core::VoucherAsk& ask);
  // The home's word on a first visit's key: the question's form checked
  // before anything is sent ("%w: not a first visit's question" on
  // core::kErrNoHomeAnswer), then asked through retryHome; the home's
  // verdicts (kErrHomeVerdict) aren't tried again.
  Result<core::HomeAnswer> HomeVisit(const Context& ctx, const core::HomeVisitAsk& ask);

  // --- notices, as the home org ---
  // The notices of the pairs of kid and user (none: any).
  void SendHomeNotices(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                       const std::optional<PersonID>& user);
  Status SendPurgeNotices(const Context& ctx, const OrgID& home);
  void resendHomeNotices(const Context& ctx, const OrgID& home, Time t);

  // --- answering as the home org: the home routes under /v1/fed/{org}/ ---
  struct HomeReply {
    int status = 0;
    Bytes signed_;
    Bytes trust;
    std::string error;
  };
  HomeReply answerHomeApproval(const Context& ctx, const OrgID& org, std::string_view body)
      EXCLUDES(home_mu_);
  // The home side of a first-use note.
  HomeReply answerHomeFirstUse(const Context& ctx, const OrgID& org, std::string_view body);
  HomeReply receiveHomeNotice(const Context& ctx, const OrgID& org, std::string_view body);
  // The answer of the home route (its last path segment) posted under a
  // path whose org text isn't of an org's form: what the route's own checks
  // answer (VerifyFed's, the notice's), their refusals repeating the text as
  // the path gave it, else the answer of an org the store refuses.
  HomeReply answerMisaddressed(const Context& ctx, std::string_view route,
                               std::string_view path_text, std::string_view body);

 private:
  friend class HomeClientProbe;  // the library's tests (test_home_client_probe.h)

  // The form of a verified question to the home org: the refusal of the
  // first rule it breaks, none when it may be signed. (A question arrives in
  // an envelope of at most 64 KiB, so the 64 KiB caps on its proofs are a
  // second line.)
  static std::optional<HomeReply> questionRefusal(const OrgID& org, const FedReq& q);
  // The approval a signed answer carries; its signature isn't checked.
  static Result<protocol::HomeApproval> homeBodyOf(std::span<const uint8_t> signed_answer);

  // --- the steps under the operations ---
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
                                     const core::HomeAsk& ask) EXCLUDES(home_mu_);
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
  // The kept answer of ask that still holds at now, or none.
  Result<std::optional<Kept>> cachedHome(const Context& ctx, const core::HomeAsk& ask);
  Result<core::HomeAnswer> askHomeOnce(const Context& ctx, const core::HomeAsk& ask);
  Result<core::HomeAnswer> askVisitOnce(const Context& ctx, const core::HomeVisitAsk& ask);
  // Simultaneous asks joined (for tests: the flights running).
  size_t homeFlights() EXCLUDES(home_mu_);
  // The (asking org, home org) pairs alarmed within the last hour, as kept.
  size_t alarmedPairs() EXCLUDES(home_mu_);
  // The first-use locks held or waited on (tests).
  size_t firstUseLocks() EXCLUDES(first_use_mu_);
  // The home's hourly budget of first-use notes: 10 per (asking org, key)
  // and 1000 per asking org in any sliding hour. Lists with no time in the
  // last hour are swept whenever a note is counted. The note's texts are
  // counted as sent: the budget answers before the note is checked further.
  class firstUseState {
   public:
    bool allow(std::string_view from, std::string_view kid, Time t) EXCLUDES(mu_);
    void refund(std::string_view from, std::string_view kid, Time t) EXCLUDES(mu_);
    size_t keys() EXCLUDES(mu_);

   private:
    // Drops key's times an hour old or more; true when fewer than cap remain.
    bool room(const std::string& key, size_t cap, Time t) REQUIRES(mu_);

    Mutex mu_;
    std::map<std::string, std::vector<Time>, std::less<>> hits_ GUARDED_BY(mu_);
  };
  // The budget this home keeps (tests read it).
  firstUseState& firstUse() { return first_use_; }

  // Waits d for a home question's back-off (Ok), or less when ctx ends
  // first (its error). SleepFor unless a test sets its own.
  Sleeper home_after_;
  // Logs the failure and raises the "home-approval-ask-failed" alarm, at
  // most once an hour per (asking org, home org).
  void homeAskFailed(const Context& ctx, const Error& err, const core::HomeAsk& ask)
      EXCLUDES(home_mu_);
  void refreshHome(const Context& ctx, core::HomeAsk ask) EXCLUDES(home_mu_);
  Result<core::HomeAnswer> askHomeShared(const Context& ctx, const core::HomeAsk& ask)
      EXCLUDES(home_mu_);
  // The asking org's settings and its seen floor of home (zeros for none).
  struct Floor {
    std::map<std::string, std::string, std::less<>> settings;
    store::db::GetHomeSeenRow seen;
  };
  Result<Floor> homeFloor(const Context& ctx, const OrgID& org, const std::optional<OrgID>& home);
  // The answer of a home route to a request VerifyFed refused (401 when it
  // isn't authenticated, else 403 with the reason); none when it passed.
  static std::optional<HomeReply> fedRefusal(const Result<FedReq>& req);
  Result<Bytes> signHome(const Context& ctx, const signer::SignHomeApprovalReq& req) {
    return home_signer_->Sign(ctx, req);
  }
  // The default home signer: the core's signer, when it offers the op.
  class coreHomeSigner final : public HomeApprovalSigner {
   public:
    explicit coreHomeSigner(HomeClient& home);
    bool Signs(const Context& ctx) override;
    Result<Bytes> Sign(const Context& ctx, const signer::SignHomeApprovalReq& req) override;

   private:
    HomeClient& home_;
  };
  bool signerHasOp(const Context& ctx, std::string_view op) EXCLUDES(home_mu_);
  // The ask's ids are at's: a carried statement is checked for all four.
  Status firstUseAck(const Context& ctx, const RegOrg& home, std::span<const uint8_t> statement,
                     const core::HomeAsk& ask, const core::HomeAskIDs& at);
  // The (key, person, asking org, kind) pairs this home answered, for one
  // key and/or person when given.
  Result<std::vector<store::db::HomeApprovalsIssued>> issuedPairsErr(
      const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
      const std::optional<PersonID>& user);
  std::vector<store::db::HomeApprovalsIssued> issuedPairs(const Context& ctx, const OrgID& home,
                                                          const std::optional<KeyID>& kid,
                                                          const std::optional<PersonID>& user);
  // Signs the home's current answer for the pair and posts it to the asking
  // org (a re-send posts only answers that aren't "approved"); the answer's
  // status (none when the signed answer can't be read).
  Result<std::optional<HomeStatus>> sendHomeNotice(const Context& ctx, bool resend,
                                                   const store::db::HomeApprovalsIssued& pair);
  Status postHomeNotice(const Context& ctx, std::string_view url, std::string_view body);
  // The highest revision and epoch org has seen of home (zeros before any).
  Result<store::db::GetHomeSeenRow> homeSeen(const Context& ctx, const OrgID& org,
                                             const OrgID& home);
  // As the home: a first visit's question (id given), signed by SignHomeVisit.
  HomeReply answerHomeVisit(const Context& ctx, const OrgID& org, std::string_view body,
                            const FedReq& q);
  // What each try of a question from org to home starts from (shared with
  // approvals): the home's registry entry, where it is reached, and the
  // request with this try's clock, a new nonce and org's current trust
  // document. org and home stay text, as the asks hold them: the registry's
  // answer for home comes before org is read. kid none: none asked about.
  struct HomeStart {
    RegOrg reg;
    HomeBase base;
    FedReq req;
  };
  Result<HomeStart> startHomeTry(const Context& ctx, const NamedOrg& org, const NamedOrg& home,
                                 const std::optional<KeyID>& kid, HomeAskKind kind);
  // The verifier's check of the answer posted for start, read at t against
  // floor (Fresh, Idp and Key left to the caller).
  HomeCheck homeCheck(const HomeStart& start, const HomePosted& posted, const Floor& floor,
                      std::string_view sub, Time t) const;
  std::optional<protocol::HomeApprovalPolicy> keptPolicyOf(const std::string& key,
                                                           const Bytes& envelope)
      EXCLUDES(kept_mu_);

  Federation& fed_;
  core::Core* const Core;
  std::shared_ptr<const HomeVerifier> verifier_ = std::make_shared<NoHomeVerifier>();
  std::shared_ptr<HomeApprovalSigner> home_signer_;  // never null once constructed
  firstUseState first_use_;
  // The last alarm of each (asking org, home org) within the hour; older
  // entries are swept when a new alarm is counted. The flights of
  // simultaneous asks, the renewals running, and the signer's operations
  // as last looked up.
  Mutex home_mu_;
  std::map<std::string, Time> alarmed_ GUARDED_BY(home_mu_);
  struct homeFlight;
  std::map<std::string, std::shared_ptr<homeFlight>> flights_ GUARDED_BY(home_mu_);
  int renewing_ GUARDED_BY(home_mu_) = 0;
  CondVar renewed_;
  std::vector<std::string> ops_ GUARDED_BY(home_mu_);
  std::optional<Time> op_looked_ GUARDED_BY(home_mu_);
  // The first-use locks by (org, kid, kind), each counted by its users and
  // dropped when the last one leaves.
  struct firstUseLockEntry;
  Mutex first_use_mu_;
  std::map<std::string, std::shared_ptr<firstUseLockEntry>, std::less<>> first_use_locks_
      GUARDED_BY(first_use_mu_);
  friend class firstUseHold;
  // The policy of the kept envelope last read per ask key: a kept answer
  // serves many requests, and reading its envelope each time costs more than
  // the store reads do. Full at kKeptPolicies, it starts over.
  static constexpr size_t kKeptPolicies = 4096;
  Mutex kept_mu_;
  std::map<std::string, std::pair<Bytes, std::optional<protocol::HomeApprovalPolicy>>, std::less<>>
      kept_policies_ GUARDED_BY(kept_mu_);
};

// The verifier of the home_federation option: the client's own
// VerifyHomeShared. The client must outlive it.
class SharedHomeVerifier final : public HomeVerifier {
 public:
  explicit SharedHomeVerifier(HomeClient& home) : home_(home) {}
  Status Usable() const override { return Ok(); }
  Result<HomeBody> Verify(const Context& ctx, const HomeCheck& check) const override {
    return home_.VerifyHomeShared(ctx, check);
  }

 private:
  HomeClient& home_;
};

// The home notices of the home_federation option: the client's own
// re-sending. The client must outlive it.
class ResentHomeNotices final : public HomeNotices {
 public:
  explicit ResentHomeNotices(HomeClient& home) : home_(home) {}
  void Resend(const Context& ctx, const OrgID& org, Time t) const override {
    home_.resendHomeNotices(ctx, org, t);
  }

 private:
  HomeClient& home_;
};

}  // namespace korvel::grants
