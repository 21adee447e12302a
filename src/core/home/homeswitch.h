// The instance operator's two home switches: home_approval_source (which
// evidence decides an outside person's device; away from "db" only on a
// build the home-approval audit last ran clean on) and home_old_clients
// (whether outside work from a client without a home statement is served).
// Every change and refused change is written to the instance audit; each
// switch locks the instance row for its transaction, so two operators'
// switches apply one after the other. Safe from any task.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/core.h"

namespace korvel::core {

// The source switch's answer.
struct HomeSourceState {
  std::string build;                 // the running build
  std::string home_approval_source;  // the row's source after the call
  std::string audit_clean;           // the build the audit last ran clean on
  std::string deciding;              // HomeSourceOf of the three
  std::string set;                   // the value this call wrote
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"set"};
};
BOOST_DESCRIBE_STRUCT(HomeSourceState, (),
                      (build, home_approval_source, audit_clean, deciding, set))

// Reads (empty target) or switches the instance's source for the running
// build, by actor. A refused move to "signed" or "carried" keeps its
// committed audit line and returns the refusal without a state.
Result<HomeSourceState> HomeSourceAs(Core& c, const Context& ctx, std::string_view build,
                                     std::string_view target, std::string_view actor);

// Reads (empty target) or switches home_old_clients, by actor:
// {"home_old_clients": value after the call, "set": target when written}.
Result<std::map<std::string, std::string>> HomeOldClientsAs(Core& c, const Context& ctx,
                                                            std::string_view target,
                                                            std::string_view actor);

// The log line and telemetry event of a switch (refusal: none when it went through).
void reportHomeSource(Core& c, const Context& ctx, const HomeSourceState& state,
                      std::string_view target, const std::optional<Error>& refusal);
void reportHomeOldClients(Core& c, const Context& ctx, std::string_view value,
                          std::string_view target, const std::optional<Error>& refusal);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::HomeSourceState);
