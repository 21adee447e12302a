// Verification of every signed request that reaches control (device API and
// admin API): envelope form, purpose, signing key, signature, the strict body
// and its common part, then the protocol's refusals in a fixed order. What
// needs the database (key lookup, counter acceptance) stays with the caller.
// Also the start of every answer. Safe from any thread; the only shared
// state touched is the nonce cache, which has its own lock.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "protocol/answers.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/replay.h"

namespace korvel::protocol {

// A request after verification.
struct Verified {
  Envelope Env;
  Bytes Body;  // the decoded body: the request record's JSON
  PublicKey Key;
  ReqCommon Common;
};

// What a server passes for every request; fixed per server.
struct VerifyOptions {
  KeyLookup lookup;   // known keys; an outage is (or wraps) kErrUnavailable
  std::string aud;    // this controller's id
  Duration window{};  // zero: kDefaultWindow
  NonceCache* nonces = nullptr;
  Clock now;                                // default: the system clock
  std::set<std::string, std::less<>> crit;  // supported critical names
  // Operations beyond "enroll" and "tech-register" whose key introduces itself.
  std::set<std::string, std::less<>> self_introducing;
};

// The outcome: `verified` is set once the signature and common part are
// good, also when a later refusal follows; `status` is the first failure.
// Without a record the failure is kErrUnauthenticated, kErrUnavailable or a
// "policy_denied" refusal of the body (answered unsealed).
struct Verification {
  std::optional<Verified> verified;
  Status status;
};

Verification VerifyRequest(std::string_view body, std::string_view op, const VerifyOptions& opts);

// The start of an answer: pv 1, req = BodyHash(body), ts = now.
Resp RespondTo(std::span<const uint8_t> body, Time now);
// The answer for a refusal: its answer fields, then pv, req and ts, error =
// its code and reason = its answer's reason when set, else its Detail.
Resp ErrorResp(std::span<const uint8_t> body, Time now, const ProtoError& refusal);

}  // namespace korvel::protocol
