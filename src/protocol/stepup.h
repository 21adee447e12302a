// What a stepped-up admin write carries and what a batch step-up signs: the
// items of a batch as the client lists them, the proof sent beside a write,
// and the batch hash both sides compute over the items. Plain records and
// pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvel::protocol {

// One write of a batch: its noun and verb joined by one blank, the hash of
// its exact arguments, and the line shown to the person (never hashed).
struct StepUpItem {
  std::string verb;
  std::string args_hash;
  std::string summary;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"summary"};
  bool operator==(const StepUpItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(StepUpItem, (), (verb, args_hash, summary))

// The proof of a stepped-up write: the ticket, the WebAuthn assertion over
// its challenge, a fresh SSO access token where the ticket asks for one,
// and for a batch the item's index (1 to 20; only item 1 carries the
// assertion). idx 0 is a single write.
struct StepUpProof {
  std::string ticket;
  json::RawJson assertion;
  std::string sso_token;
  int64_t idx = 0;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"sso_token", "idx"};
  bool operator==(const StepUpProof&) const = default;
};
BOOST_DESCRIBE_STRUCT(StepUpProof, (), (ticket, assertion, sso_token, idx))

// Lower-case hex SHA-256 over the length-prefixed label
// "korvel/1/stepup-batch", the item count in decimal, then per item the raw
// SHA-256 of the length-prefixed label "korvel/1/stepup-item", its 1-based
// index in decimal, its verb and its args hash. Order matters; summaries
// don't.
std::string BatchHash(std::span<const StepUpItem> items);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::StepUpProof);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::StepUpItem);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::StepUpProof);
