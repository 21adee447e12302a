// The edge placement's answers as the core's ports give them: a rollout
// and its progress, an org's hosted instances, and what a placement pass,
// a re-place and a restart did. The admin verbs encode them with the JSON
// encoder, members in declaration order. Values; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/records.h"

namespace korvel::core {

// One edge image rollout.
struct Rollout {
  int64_t id = 0;
  std::string digest;
  std::string state;
  int64_t batch = 0;
  std::string started_by;
  std::string detail;
  Time started{};
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
};
BOOST_DESCRIBE_STRUCT(Rollout, (), (id, digest, state, batch, started_by, detail, started))

// Counts over every placement of the instance for one digest.
struct Progress {
  int64_t done = 0;
  int64_t total = 0;
  int64_t in_flight = 0;
  Duration Oldest{0};  // not serialised
};
BOOST_DESCRIBE_STRUCT(Progress, (), (done, total, in_flight))

// One placement of a rollout's status.
struct StatusPlacement {
  std::string placement, org, kind, host;
  std::optional<Time> moved_at;
  int64_t age_s = 0;
  std::string state;
  bool on_digest = false;
  std::string why;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"moved_at", "age_s", "state",
                                                                  "why"};
};
BOOST_DESCRIBE_STRUCT(StatusPlacement, (),
                      (placement, org, kind, host, moved_at, age_s, state, on_digest, why))

// One rollout judged at a time.
struct RolloutStatus {
  Rollout rollout;
  int64_t elapsed_s = 0;
  Progress progress;
  int64_t oldest_s = 0;
  std::optional<int64_t> eta_s;
  std::vector<StatusPlacement> in_flight, held, failed;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"eta_s"};
};
BOOST_DESCRIBE_STRUCT(RolloutStatus, (),
                      (rollout, elapsed_s, progress, oldest_s, eta_s, in_flight, held, failed))

// One hosted edge instance of an org, with its host's report of it.
struct PlacementView {
  std::string id, host, kind, name;
  int64_t port = 0;
  std::string addr;
  std::vector<std::string> underlay;
  std::string image, rollout, device;
  bool pending = false;
  int64_t restart_seq = 0;
  std::optional<protocol::EdgeInstanceInfo> instance;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"device", "instance"};
};
BOOST_DESCRIBE_STRUCT(PlacementView, (),
                      (id, host, kind, name, port, addr, underlay, image, rollout, device, pending,
                       restart_seq, instance))

// The outcome of one placement pass; each list's key is left out when it
// is empty.
struct PlacementReport {
  std::vector<std::string> placed, removed, replaced, reminted, refused, rolled, recovered, live,
      alarms;
  static constexpr std::array<std::string_view, 9> kJsonOmitEmpty{
      "placed", "removed",   "replaced", "reminted", "refused",
      "rolled", "recovered", "live",     "alarms"};
};
BOOST_DESCRIBE_STRUCT(PlacementReport, (),
                      (placed, removed, replaced, reminted, refused, rolled, recovered, live,
                       alarms))

// What a re-place and a restart did.
struct ReplaceResult {
  OrgID org;
  std::string device, kind, placement;
  bool replaced = false;
};
BOOST_DESCRIBE_STRUCT(ReplaceResult, (), (org, device, kind, placement, replaced))
struct RestartResult {
  OrgID org;
  std::string device, kind, placement;
  int64_t seq = 0;
  bool restarted = false;
};
BOOST_DESCRIBE_STRUCT(RestartResult, (), (org, device, kind, placement, seq, restarted))

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::Rollout);
KORVEL_JSON_EXTERN(Marshal, std::optional<std::vector<korvel::core::Rollout>>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RolloutStatus);
KORVEL_JSON_EXTERN(Marshal, korvel::core::PlacementView);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::PlacementView>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::PlacementReport);
KORVEL_JSON_EXTERN(Marshal, std::optional<korvel::core::PlacementReport>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReplaceResult);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RestartResult);
