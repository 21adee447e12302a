// The planning step of `korvel org standup`: from a predecessor read, the
// org as control reports it and the cutover probe, the admin writes still
// missing, the conflicts a person must clear first, the join-code commands
// for the cutover window and the hostnames several addresses share. Only
// what control lacks or holds differently is planned, so planning again
// after the writes gives none. Pure: no input, output, clock or call;
// safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "cli/flagset.h"
#include "core/netpolicy/groups_list.h"
#include "core/netpolicy/reservations.h"
#include "core/org/orgs.h"
#include "v0read/diff.h"
#include "v0read/read.h"

namespace korvel::cli {

inline constexpr std::string_view kProbeTag = "cutover-probe";
inline constexpr std::string_view kProbeICMP = "cutover-probe-icmp";
inline constexpr std::string_view kProbeTCP = "cutover-probe-tcp";

// One profile as `profile list` answers it.
struct standupProfile {
  std::optional<std::string> org_id;
  std::string name;
  std::vector<boost::json::value> ports;
};
BOOST_DESCRIBE_STRUCT(standupProfile, (), (org_id, name, ports))

// One firewall rule as `rule list` answers it.
struct standupRule {
  std::string id, direction, ports, proto, from_ca;
  std::vector<std::string> from_groups;
  std::optional<std::string> to_zone;
  json::RawJson to_selector;
};
BOOST_DESCRIBE_STRUCT(standupRule, (),
                      (id, direction, ports, proto, from_ca, from_groups, to_zone, to_selector))

// The org as control reports it, filled from the admin reads.
struct standupState {
  core::OrgInfo Org;
  core::GroupList Groups;
  std::vector<standupProfile> Profiles;
  std::vector<standupRule> Rules;
  std::vector<core::ReservationView> Reservations;
};

// Writes is not part of the JSON form; the rest is, in this order, each an
// empty list rather than null when nothing is in it.
struct standupPlan {
  std::vector<Words> Writes;
  std::vector<std::string> writes;  // each write as the command a person types
  std::vector<std::string> conflicts;
  std::vector<std::string> cutover_codes;
  std::vector<std::string> shared_hostnames;
};
BOOST_DESCRIBE_STRUCT(standupPlan, (), (writes, conflicts, cutover_codes, shared_hostnames))

// One reservation the read wants.
struct wantReservation {
  std::string Hostname;  // folded
  IPAddr V4;
  std::string Zone;
  std::vector<std::string> Groups;
  std::vector<std::string> Profiles;

  // "reservation add --hostname h --v4 a --zone z [--groups g,..] [--profiles p,..]".
  Words args() const;
};

// Never fails: everything wrong is a conflict.
standupPlan planStandup(const v0read::Read& read, const standupState& state,
                        const v0read::Probe& probe);

// A profile's ports as control returned them: numbers as decimal integers
// (fraction dropped), texts as they stand, other values as JSON; joined ",".
std::string portsString(const std::vector<boost::json::value>& ports);
// A read profile's ports in their JSON form without quotes, joined ",".
std::string readPortsString(const std::vector<v0read::Port>& ports);
// Each word bare, or double-quoted with escapes when it is empty or holds
// a blank, a tab or a quote.
Words quoteArgs(const Words& words);
// The line shown before batch i of n.
std::string standupPasskeyLine(int i, int n);

}  // namespace korvel::cli

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::cli::standupPlan);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::cli::standupProfile>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::cli::standupRule>);
