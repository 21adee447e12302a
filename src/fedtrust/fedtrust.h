// Whether another org really signed a message, with keys it still owns, and
// whether the message says what the caller asked. An org's trust document
// must be anchored in the owner key the folded registry records for it; a
// signed envelope must verify under a controller key of that document; the
// signed body must answer the caller's own question (home approvals and
// notices, home statements, visit vouchers, or any purpose through
// VerifySigned). Pure: reads no clock and keeps no state; every function may
// be called from any number of tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "protocol/home_approval.h"
#include "protocol/home_statement.h"
#include "protocol/keys.h"
#include "protocol/trust.h"
#include "registry/state.h"

namespace korvel::fedtrust {

// Refusals, matched by identity; one with a detail reads as the sentinel's
// text, a colon, a blank and the detail. The statement and voucher checks
// reuse the approval sentinels.
extern const Error kErrNotRegistered;
extern const Error kErrNoController;
extern const Error kErrNotAnchored;
extern const Error kErrAnchorSignature;
extern const Error kErrBelowRegistryEpoch;
extern const Error kErrBelowSeenEpoch;
extern const Error kErrNotController;
extern const Error kErrBadSignature;
extern const Error kErrAskIncomplete;
extern const Error kErrOtherOrg;
extern const Error kErrOtherHome;
extern const Error kErrOtherPerson;
extern const Error kErrOtherKey;
extern const Error kErrOtherKind;
extern const Error kErrOtherRequest;
extern const Error kErrOtherIdentity;
extern const Error kErrNoFirstVisit;
extern const Error kErrFutureDated;
extern const Error kErrPastCap;
extern const Error kErrLapsed;
extern const Error kErrNotFresh;
extern const Error kErrBelowRevFloor;
extern const Error kErrNotApproved;
extern const Error kErrKeyNotListed;
extern const Error kErrKindNotListed;
extern const Error kErrVoucherMismatch;

// The largest signed answer read, in bytes.
inline constexpr size_t kAnswerLimit = 65536;

struct Answer {
  protocol::HomeApproval Body;
  protocol::TrustDoc Trust;  // the home's accepted trust document
  Time Until{};              // up to when the answer counts here
};

struct Notice {
  protocol::HomeApproval Body;
  protocol::TrustDoc Trust;
};

struct Statement {
  protocol::HomeStatement Body;
  protocol::HomeStatementKey Key;  // the entry that matched the asked key
  protocol::TrustDoc Trust;
  Time Until{};
};

struct Voucher {
  protocol::HomeVisitVoucher Body;
  protocol::TrustDoc Trust;
};

struct Signed {
  Bytes Body;  // the verified body
  protocol::TrustDoc Trust;
};

// The caller's own side of a home approval.
struct ApprovalAsk {
  std::string Aud;   // the asking org
  std::string Home;  // the person's home org
  std::string Sub;   // the person's user id at the home
  protocol::PublicKey Key;
  std::string Kind;  // "admin" or "tech"
  std::string Req;   // hash of the question's own request
  Duration TTL{};    // how long an answer may count here; above zero
  int64_t SeenEpoch = 0;
  int64_t RevFloor = 0;
  bool Fresh = false;                         // issued at most 120 s ago
  std::optional<protocol::HomeIdentity> Idp;  // set only for a first visit
  Time Now{};
};

struct StatementAsk {
  std::string Home;
  std::string Sub;
  protocol::PublicKey Key;
  std::string Kind;
  Duration TTL{};
  int64_t SeenEpoch = 0;
  int64_t RevFloor = 0;
  bool Fresh = false;
  Time Now{};
};

struct VoucherAsk {
  NamedOrg Org;  // the asking org
  std::string Home;
  protocol::HomeIdentity Idp;
  NamedKey Kid;         // the visiting device key's id
  std::string Passkey;  // names the passkey being made for the asking org
  std::string Nonce;    // the home proof's nonce
  int64_t SeenEpoch = 0;
};

// Ok when the org is present, allocated and not broken; else kErrNotRegistered.
Status Registered(const registry::OrgState* org);

// The org's trust document when it is the org's own and signed by the owner
// key the registry records.
Result<protocol::TrustDoc> AnchoredTrust(const registry::OrgState& org, std::string_view org_id,
                                         std::string_view trust);

// The document's epoch against the registered controller's and the one seen.
Status EpochFloor(const registry::OrgState& org, const protocol::TrustDoc& doc, int64_t seen);

// The body of an envelope of purpose signed by a controller key of the org's
// anchored trust document.
Result<Signed> VerifySigned(const registry::OrgState* org, std::string_view org_id,
                            std::string_view purpose, std::string_view envelope, int64_t seen_epoch,
                            std::string_view trust, Time now);

// A home approval that answers ask. A refusal matching kErrNotApproved still
// carries the Answer: As<Answer>(error).
Result<Answer> VerifyHomeApproval(const registry::OrgState* home, std::string_view envelope,
                                  std::string_view trust, const ApprovalAsk& ask);

// A home approval the home pushed unasked, whatever its status.
Result<Notice> VerifyHomeNotice(const registry::OrgState* home, std::string_view envelope,
                                std::string_view trust, std::string_view aud,
                                std::string_view home_org, int64_t seen_epoch, int64_t rev_floor,
                                Time now);

// A home statement listing ask's key for ask's kind. A refusal matching
// kErrNotApproved still carries the Statement: As<Statement>(error).
Result<Statement> VerifyHomeStatement(const registry::OrgState* home, std::string_view envelope,
                                      std::string_view trust, const StatementAsk& ask);

// A visit voucher for exactly this visit, at most 120 s old.
Result<Voucher> VerifyHomeVisitVoucher(const registry::OrgState* home, std::string_view envelope,
                                       std::string_view trust, const VoucherAsk& ask, Time now);

// The instant up to which a signed answer issued at iat and valid to
// not_after (Unix milliseconds) counts here with ttl.
Result<Time> timesOf(int64_t iat, int64_t not_after, Duration ttl, Time now);

}  // namespace korvel::fedtrust
