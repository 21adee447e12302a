/*
 * Compares what a predecessor read wants with what the org holds and turns the differences into
 * commands or conflicts. planStandup fills one plan in eight steps: the early ones add to Writes
 * and conflicts, and the tallies taken while reservations are gathered feed the shared hostnames
 * and the join codes. The printable commands are built from Writes, so that step comes last.
 * Profile ports are compared as text, so portsString and readPortsString must render equal ports
 * alike or a profile would be planned again on each run.
 */
#include "cli/standup_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <map>
#include <set>

#include "base/gotext.h"
#include "core/netpolicy/groups.h"

namespace korvel::cli {
namespace standup_plan {

// The words joined with sep.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: {web, db, web}
// becomes {db, web}. The sorted result also gives the planned writes a stable order.
std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The groups list of a rule's to_selector; none when it is no such object.
std::vector<std::string> selectorGroups(const json::RawJson& selector) {
  std::vector<std::string> out;
  Result<boost::json::value> v = json::Parse(selector.text);
  // An empty list can't equal the one-tag list the probe's rules need, so an unreadable selector
  // on such a rule ends as a conflict, not an error.
  if (!v || !v->is_object()) return out;
  const boost::json::value* g = v->as_object().if_contains("groups");
  if (!g || !g->is_array()) return out;
  for (const boost::json::value& e : g->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

}  // namespace standup_plan

using standup_plan::join;

Words wantReservation::args() const {
  // The zone is passed even when it is empty, whereas an empty group or profile list drops its
  // flag altogether.
  Words w{"reservation", "add", "--hostname", Hostname, "--v4", V4.String(), "--zone", Zone};
  if (!Groups.empty()) w.insert(w.end(), {"--groups", join(Groups, ",")});
  if (!Profiles.empty()) w.insert(w.end(), {"--profiles", join(Profiles, ",")});
  return w;
}

std::string portsString(const std::vector<boost::json::value>& ports) {
  std::vector<std::string> parts;
  for (const boost::json::value& p : ports) {
    // Boost.JSON holds signed, unsigned and floating numbers as separate kinds, and an accessor
    // for the wrong kind throws, so each kind is tested before it is read.
    if (p.is_int64()) {
      parts.push_back(std::to_string(p.as_int64()));
    } else if (p.is_uint64()) {
      parts.push_back(std::to_string(p.as_uint64()));
    } else if (p.is_double()) {
      // The cast cuts toward zero: 443.9 gives "443", and 80.0 gives "80", which then equals a
      // read port of 80.
      parts.push_back(std::to_string(static_cast<int64_t>(p.as_double())));
    } else if (p.is_string()) {
      parts.emplace_back(p.as_string());
    } else if (p.is_bool()) {
      parts.push_back(p.as_bool() ? "true" : "false");
    } else if (p.is_null()) {
      parts.push_back("<nil>");
    } else {
      parts.push_back(boost::json::serialize(p));
    }
  }
  return join(parts, ",");
}

std::string readPortsString(const std::vector<v0read::Port>& ports) {
  std::vector<std::string> parts;
  for (const v0read::Port& p : ports) {
    json::Writer w;
    v0read::JsonWrite(w, p);
    std::string text = w.Take();
    // Only a text form is wrapped in quotes: "8000-8080" loses them, a bare 22 stays. The size
    // test keeps substr from being handed a lone quote as both ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
      text = text.substr(1, text.size() - 2);
    parts.push_back(std::move(text));
  }
  return join(parts, ",");
}

Words quoteArgs(const Words& words) {
  Words out;
  out.reserve(words.size());
  for (const std::string& w : words) {
    // An empty word left bare would vanish from the joined line, and the flag before it would
    // swallow the next word.
    bool quote = w.empty() || w.find_first_of(" \t\"'") != std::string::npos;
    out.push_back(quote ? Quote(w) : w);
  }
  return out;
}

std::string standupPasskeyLine(int i, int n) {
  // i counts from 1, so batch 1 of 3 leaves 2 and batch n is the last.
  std::string left = i < n ? fmt::format("{} more after this one", n - i) : "the last one";
  return fmt::format("Passkey {} of {} ({}); if no prompt shows, look for it behind other windows.",
                     i, n, left);
}

standupPlan planStandup(const v0read::Read& read, const standupState& state,
                        const v0read::Probe& probe) {
  using standup_plan::sortedUnique;
  standupPlan plan;
  const v0read::RoleGroups& roles = read.org.groups;
  std::vector<v0read::Device> migrating = read.Migrating();

  // 1. The range.
  std::string readRange = read.org.prefix.String();
  // A missing range conflicts just as a different one does. Planning goes on either way, so one
  // run shows the other problems too.
  if (!state.Org.v4_prefix || state.Org.v4_prefix->String() != readRange)
    plan.conflicts.push_back(fmt::format(
        "the org's IPv4 range is {}, the read's {}: stand up a MIGORG org with the read's range",
        state.Org.v4_prefix ? state.Org.v4_prefix->String() : "<nil>", readRange));

  // 2. Profiles: every name a migrating device or a NAT row uses, set where
  // control's ports differ from the read's.
  std::map<std::string, std::string> existing;
  for (const standupProfile& p : state.Profiles) existing[p.name] = portsString(p.ports);
  std::vector<std::string> names;
  for (const v0read::Device& d : migrating)
    names.insert(names.end(), d.profiles.begin(), d.profiles.end());
  for (const v0read::NATRow& n : read.Infra().nat)
    if (n.profiles) names.insert(names.end(), n.profiles->begin(), n.profiles->end());
  for (const std::string& name : sortedUnique(std::move(names))) {
    auto def = read.org.profiles.find(name);
    // An undefined name wants "" and an absent profile counts as "", so the two match and nothing
    // is written. Undefined in the read but held at control differs, and the write clears the
    // ports.
    std::string want = def == read.org.profiles.end() ? "" : readPortsString(def->second.ports);
    auto have = existing.find(name);
    if (want != (have == existing.end() ? "" : have->second))
      plan.Writes.push_back({"profile", "set", "--name", name, "--ports", want});
  }

  // 3. Tags.
  std::set<std::string> listed;
  // A group that is in use but not listed doesn't count as existing, so its tag still gets a
  // create.
  for (const core::GroupUse& g : state.Groups.groups)
    if (g.listed) listed.insert(g.name);
  // Role groups are filtered out before the checks below, so they are neither created nor held to
  // the naming rule.
  auto role = [&](const std::string& t) {
    return t == roles.client || t == roles.techs || t == roles.external;
  };
  // Seeding the list with the probe's tag gets it planned even when no device migrates.
  std::vector<std::string> tags{std::string(kProbeTag)};
  for (const v0read::Device& d : migrating)
    for (const std::string& t : d.cert_groups)
      if (!role(t)) tags.push_back(t);
  for (const std::string& t : sortedUnique(std::move(tags))) {
    // The name checks run before the lookup in listed, so a bad tag is a conflict even if control
    // already lists it.
    if (core::BuiltInGroup(t)) {
      plan.conflicts.push_back(
          fmt::format("tag {} is a built-in group: a device's v0 group can't be one", Quote(t)));
    } else if (!core::GroupNameOK(t)) {
      plan.conflicts.push_back(fmt::format(
          "tag {} fails the naming rule (lowercase letters, digits and dashes, starting with a "
          "letter, 1-32 characters; decision 442): rename it in v0 and read again",
          Quote(t)));
    } else if (!listed.contains(t)) {
      plan.Writes.push_back({"group", "create", "--name", t});
    }
  }

  // 4. The probe's two rules.
  std::string tcpPort = std::to_string(probe.port);
  bool haveICMP = false, haveTCP = false;
  for (const standupRule& r : state.Rules) {
    // Rules are matched by id alone. One with the right id but other content still sets its flag,
    // so it yields a conflict and no add under an id already taken.
    bool icmp = r.id == kProbeICMP, tcp = r.id == kProbeTCP;
    if (!icmp && !tcp) continue;
    (icmp ? haveICMP : haveTCP) = true;
    std::string ports = icmp ? "any" : tcpPort, proto = icmp ? "icmp" : "tcp";
    bool ours = r.ports == ports && r.proto == proto && r.from_ca == "own" &&
                r.from_groups.empty() && !r.to_zone &&
                standup_plan::selectorGroups(r.to_selector) ==
                    std::vector<std::string>{std::string(kProbeTag)} &&
                r.direction == "inbound";
    if (!ours)
      plan.conflicts.push_back(fmt::format(
          "rule {} isn't the probe's (ports {}, proto {}, to {}): remove it, then run again", r.id,
          r.ports, r.proto, json::Marshal(r.to_selector)));
  }
  if (!haveICMP)
    plan.Writes.push_back({"rule", "add", "--id", std::string(kProbeICMP), "--ports", "any",
                           "--proto", "icmp", "--to_groups", std::string(kProbeTag)});
  if (!haveTCP)
    plan.Writes.push_back({"rule", "add", "--id", std::string(kProbeTCP), "--ports", tcpPort,
                           "--proto", "tcp", "--to_groups", std::string(kProbeTag)});

  // 5. Reservations: one per migrating device, then the probe's.
  std::map<IPAddr, const core::ReservationView*> byAddr;
  // The pointers lead into state.Reservations, which stays unchanged for the whole call.
  for (const core::ReservationView& r : state.Reservations) byAddr[r.v4_addr] = &r;
  std::vector<wantReservation> wants;
  std::map<std::string, int> tagSets;
  for (const v0read::Device& d : migrating) {
    wantReservation w{.Hostname = core::FoldHostname(d.hostname),
                      .V4 = d.addr,
                      .Zone = read.Zone(d),
                      .Groups = read.Tags(d),
                      .Profiles = d.profiles};
    // The count becomes the code's --cap. The key keeps the tag order, so "a,b" and "b,a" are two
    // sets. It must be taken before w is moved away.
    ++tagSets[join(w.Groups, ",")];
    wants.push_back(std::move(w));
  }
  // The probe joins after the tally, so no fleet code counts it; it gets a device code of its own.
  wants.push_back({.Hostname = core::FoldHostname(probe.hostname),
                   .V4 = probe.v4,
                   .Zone = v0read::MapZone(read.org.default_zone),
                   .Groups = {std::string(kProbeTag)},
                   .Profiles = {}});
  std::map<std::string, int> hostnames;
  for (const wantReservation& w : wants) {
    // Counted before the early exits below, so a shared hostname is reported even when its
    // reservations already exist.
    ++hostnames[w.Hostname];
    auto at = byAddr.find(w.V4);
    if (at == byAddr.end()) {
      plan.Writes.push_back(w.args());
      continue;
    }
    const core::ReservationView& r = *at->second;
    // The address picks the reservation; then all four fields must be equal, the lists in the same
    // order too.
    if (r.hostname == w.Hostname && r.zone == w.Zone && r.groups == w.Groups &&
        r.profiles == w.Profiles)
      continue;
    std::string addr = w.V4.String();
    plan.conflicts.push_back(fmt::format(
        "reservation {} is {} {} {} {}, the read wants {} {} {} {}: `reservation release --v4 {} "
        "--remove` (an open one), then run again",
        addr, Quote(r.hostname), r.zone, FormatList(r.groups), FormatList(r.profiles),
        Quote(w.Hostname), w.Zone, FormatList(w.Groups), FormatList(w.Profiles), addr));
  }

  // 6. Hostnames several addresses share (the map keeps them sorted).
  for (const auto& [h, n] : hostnames)
    if (n > 1) plan.shared_hostnames.push_back(h);

  // 7. The codes to mint at the window, one fleet code per tag set.
  for (const auto& [key, n] : tagSets) {
    std::string code = fmt::format(
        "korvel code create --kind fleet --claims_reservations --cap {} --ttl <the window + 7 "
        "days> --ring <ring>",
        n);
    if (!key.empty()) code += " --groups " + key;
    plan.cutover_codes.push_back(std::move(code));
  }
  plan.cutover_codes.push_back(
      "korvel code create --kind device --claims_reservations --groups cutover-probe (the "
      "probe's)");

  // 8. What a person would type.
  for (const Words& w : plan.Writes) plan.writes.push_back("korvel " + join(quoteArgs(w), " "));
  return plan;
}

}  // namespace korvel::cli
