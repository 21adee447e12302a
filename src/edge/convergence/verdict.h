// A convergence verdict: the state of one document of an edge node, from
// what the node last reported applying (its receipt) against the
// fingerprint control renders now. Pure functions; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/converge_state.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::edge::convergence {

// Any of ConvergeState's but RENDER-FAILED, which is the convergence job's.
using State = ConvergeState;

// What the node reported; every member may be absent.
struct Receipt {
  std::string LastRun;  // a time text (parseTime)
  std::optional<std::string> NftResult, NftFP;
  std::optional<std::string> ConfigResult, ConfigFP;
};

// The evidence of a state; its keys are the field names.
struct Detail {
  std::string AppliedFP, LiveFP, LastRun;
  int64_t AgeS = 0;
  std::string Result;
  bool operator==(const Detail&) const = default;
};
BOOST_DESCRIBE_STRUCT(Detail, (), (AppliedFP, LiveFP, LastRun, AgeS, Result))

// First match wins: no live fingerprint, no (or an empty) receipt, a
// configuration never applied, a receipt older than interval × multiplier
// (0: 15 min and 3), a failed apply, equal fingerprints, else drift. doc
// "config" judges the configuration side, anything else (empty: "nft") the
// ruleset side.
std::pair<State, Detail> Verdict(const Receipt* receipt, const std::string* live, Time now,
                                 Duration interval, int64_t multiplier, std::string_view doc);

// The time of an RFC 3339 text (a trailing "Z" read as +00:00), the same
// with a blank for "T", either without a zone (UTC), or a bare date
// (midnight UTC); none when nothing parses.
std::optional<Time> parseTime(std::string_view s);

// The text trimmed of white space, then of double quotes at both ends;
// none gives "".
std::string bare(const std::string* s);

}  // namespace korvel::edge::convergence

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::edge::convergence::Detail);
