// The device API's answer record (Resp) with its sub-records, and ProtoError,
// the coded refusal that travels inside an Error and reaches the wire only
// through a Resp. Plain values; safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/refusal.h"

namespace korvel::protocol {

// Refusal codes made by the protocol itself.
inline constexpr std::string_view kCodeClockSkew = "clock_skew";
inline constexpr std::string_view kCodeReplay = "replay";
inline constexpr std::string_view kCodeUnsupported = "unsupported";
inline constexpr std::string_view kCodePolicyDenied = "policy_denied";
inline constexpr std::string_view kCodeWrongAudience = "wrong_audience";

struct Next {
  int64_t checkin_s = 0;
  int64_t jitter_s = 0;
  bool watch = false;
  bool operator==(const Next&) const = default;
};
BOOST_DESCRIBE_STRUCT(Next, (), (checkin_s, jitter_s, watch))

struct UpdateTarget {
  std::string target;
  std::string manifest_url;
  bool operator==(const UpdateTarget&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpdateTarget, (), (target, manifest_url))

struct Update {
  std::optional<UpdateTarget> agent;
  std::optional<UpdateTarget> dadaze;  // the overlay engine
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"agent", "dadaze"};
  bool operator==(const Update&) const = default;
};
BOOST_DESCRIBE_STRUCT(Update, (), (agent, dadaze))

struct SSOProvider {
  std::string issuer;
  std::string client_id;
  std::string api_scope;
  bool operator==(const SSOProvider&) const = default;
};
BOOST_DESCRIBE_STRUCT(SSOProvider, (), (issuer, client_id, api_scope))

// One answer, sealed as the body of a "ctl-resp" envelope.
struct Resp {
  int64_t pv = 0;
  std::string req;  // BodyHash of the request body answered
  int64_t ts = 0;
  std::string status;
  std::string error;  // the refusal code; empty on success
  std::string reason;
  int64_t server_ts = 0;
  std::string nonce;
  std::optional<uint64_t> hwm;  // absent and 0 differ
  std::string approval;
  int64_t retry_after_s = 0;
  std::vector<int64_t> supported_pv;
  std::string dev;
  std::vector<json::RawJson> docs;  // complete envelopes, byte for byte
  std::optional<protocol::Next> next;
  std::optional<protocol::Update> update;
  std::optional<bool> changed;  // absent and false differ
  int64_t gen = 0;
  int64_t epoch = 0;
  std::vector<SSOProvider> home_sso;
  int64_t home_clip_ms = 0;
  std::string home_statement;
  std::string home_trust;

  static constexpr std::array<std::string_view, 20> kJsonOmitEmpty{
      "status", "error",    "reason",        "server_ts",      "nonce",
      "hwm",    "approval", "retry_after_s", "supported_pv",   "dev",
      "docs",   "next",     "update",        "changed",        "gen",
      "epoch",  "home_sso", "home_clip_ms",  "home_statement", "home_trust"};
  bool operator==(const Resp&) const = default;
};
BOOST_DESCRIBE_STRUCT(Resp, (),
                      (pv, req, ts, status, error, reason, server_ts, nonce, hwm, approval,
                       retry_after_s, supported_pv, dev, docs, next, update, changed, gen, epoch,
                       home_sso, home_clip_ms, home_statement, home_trust))

// A coded refusal of the protocol: the code, the reason as the Refusal's
// Detail, and in Resp the answer fields that go out with it (server_ts,
// nonce, hwm, supported_pv, ...). Its text is the code, or "code: reason".
struct ProtoError : korvel::Refusal {
  protocol::Resp Resp;

  std::string Text() const { return Detail.empty() ? Code : Code + ": " + Detail; }
  // This refusal as an error value wrapping kErrProtocolRefused: As<Refusal>
  // reads its code and reason as any module's refusal, As<ProtoError> reads
  // it whole.
  korvel::Error AsError() const;
};

// A refusal with code and a formatted reason, no answer fields.
template <class... A>
korvel::Error Errf(std::string_view code, fmt::format_string<A...> f, A&&... args) {
  return ProtoError{{std::string(code), fmt::format(f, std::forward<A>(args)...)}, {}}.AsError();
}

// The first name of crit outside supported, as "unsupported" with reason
// "crit field <name>" and supported_pv [1].
Status CheckCrit(const std::vector<std::string>& crit,
                 const std::set<std::string, std::less<>>& supported);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::Resp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::Resp);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::protocol::SSOProvider>);
