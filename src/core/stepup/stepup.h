// Step-up tickets for single admin writes and what every step-up path
// shares: the ticket and its challenge, issuing and verifying it, the sweep
// of expired step-up rows and the voiding of a batch ticket. The fresh SSO
// check each step-up adds for a person who signs in with SSO is
// core/people/sso_roles.h. Nothing is kept in memory: safe from any
// thread; each call runs its own short transactions.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/role.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "protocol/stepup.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// A ticket as the admin API answers it. Batch tickets (verb "batch") also
// list their items and run-until; other tickets leave both out.
struct StepUpTicket {
  std::string Ticket;     // "stu_" and 26 base32 characters
  std::string Challenge;  // unpadded base64url of the 32-byte challenge
  Time ExpiresAt{};       // issue + 120 s, whole seconds, UTC
  std::string Org;
  std::string Verb;      // noun and verb joined by one blank
  std::string ArgsHash;  // compared as an opaque text
  bool SSO = false;      // advice: the proof must add a fresh SSO token
  std::string Summary;   // shown before the passkey prompt
  std::vector<protocol::StepUpItem> Items;
  std::optional<Time> RunUntil;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kJsonKeys{{
      {"Ticket", "ticket"},
      {"Challenge", "challenge"},
      {"ExpiresAt", "expires_at"},
      {"Org", "org"},
      {"Verb", "verb"},
      {"ArgsHash", "args_hash"},
      {"SSO", "sso"},
      {"Summary", "summary"},
      {"Items", "items"},
      {"RunUntil", "run_until"},
  }};
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"items", "run_until"};
};
BOOST_DESCRIBE_STRUCT(StepUpTicket, (),
                      (Ticket, Challenge, ExpiresAt, Org, Verb, ArgsHash, SSO, Summary, Items,
                       RunUntil))

// The proof a stepped-up write carries (shared with the admin client).
using StepUpProof = protocol::StepUpProof;

inline constexpr std::chrono::seconds kStepUpTTL{120};

// The one write a ticket is for: its verb (noun and verb joined by one
// blank) and the hash of its arguments, an opaque text. Views, read during
// the call only.
struct StepUpWrite {
  std::string_view verb;
  std::string_view args_hash;
};

// SHA-256 over nine length-prefixed fields: "korvel/1/stepup", the ticket
// id, the raw nonce, the session id (hex), the kid, the org, the verb, the
// args hash and the expiry as RFC 3339 in UTC without fraction. What the
// passkey signs for a single write.
Digest StepUpChallenge(std::string_view ticket, std::span<const uint8_t> nonce,
                       std::string_view session_id, const KeyID& kid, const OrgID& org,
                       const StepUpWrite& write, Time expires_at);

// In the caller's unscoped transaction: the purge every ticket issue runs
// first, then the ticket's row (t's id, verb, args hash and expiry; org is
// t's org as the caller holds it).
Status storeTicket(Core& c, const Context& ctx, store::Tx& tx, const StepUpTicket& t,
                   std::span<const uint8_t> nonce, std::string_view session_id, const KeyID& kid,
                   const OrgID& org);

// Issues a ticket for one write of verb with args_hash in org, bound to the
// session of token and its key. "bug submit" while bug reports are off is
// kErrBugsOff before anything else. Writes no audit line.
Result<StepUpTicket> IssueStepUp(Core& c, const Context& ctx, std::string_view token,
                                 const KeyID& kid, const OrgID& org, const StepUpWrite& write,
                                 std::string_view summary);

// Checks a write's proof and answers the person's roles in org as the SSO
// re-check leaves them (the admin API checks the verb's role against
// these). No proof or no ticket matches kErrStepUpRequired; a proof with an
// index goes to the batch path. The first presentation burns the ticket,
// whatever follows; the "stepup" audit line and the window stamp are their
// own transactions after it, and their failure fails the call.
Result<std::vector<Role>> VerifyStepUp(Core& c, const Context& ctx, std::string_view token,
                                       const KeyID& kid, const OrgID& org, std::string_view verb,
                                       std::string_view args_hash, const StepUpProof* proof);

// Inside the caller's unscoped transaction: deletes the tickets whose expiry
// and the batch rows whose run-until lie before now.
Status purgeStepUps(Core& c, const Context& ctx, store::Tx& tx);

// Inside the caller's unscoped transaction: deletes a batch ticket (only a
// row of verb "batch") and every item, open and done row of it.
Status voidBatch(const Context& ctx, store::Tx& tx, std::string_view ticket);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::StepUpTicket);
