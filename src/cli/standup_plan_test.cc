// The stand-up planner over reads made in the test and org states built as
// control reports them: what it writes, what it refuses as a conflict, and
// that planning again after its writes gives none.
#include "cli/standup_plan.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "v0read/testing/readfile.h"

namespace korvel::cli {
namespace standup_plan_test {

namespace bj = boost::json;

// EXPECT_TRUE records a failure without ending the test, so an empty read is returned in place of
// reading a result that holds none.
v0read::Read Parsed(const bj::object& file) {
  Result<v0read::Read> r = v0read::Parse(v0read::testing::Text(file));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : v0read::Read{};
}

// The parse result is dereferenced unchecked, so pass only addresses known to be valid.
IPAddr Addr(std::string_view s) { return *IPAddr::Parse(s); }

// The default range equals the one in ValidRead, so the range check passes unless a case changes
// it. Profiles, groups, rules and reservations start empty, which makes the planner ask for
// everything.
standupState Fresh(std::string_view range = "10.1.0.0/16") {
  standupState s;
  s.Org.id = "org_1";
  s.Org.handle = "acme";
  if (!range.empty()) s.Org.v4_prefix = *IPPrefix::Parse(range);
  return s;
}

// The capital and the domain part make the planner fold the name: the expected reservation is for
// "probe".
const v0read::Probe kProbe{.hostname = "Probe.corp", .v4 = Addr("10.1.0.200"), .port = 8080};

// Gives the word after the flag, or "" when the flag is absent, so an omitted flag and an empty
// value look alike here. Writing the bound as i + 1 < size keeps w[i + 1] in range and also holds
// for an empty list, where size() - 1 would wrap.
std::string Value(const Words& w, std::string_view flag) {
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == flag) return w[i + 1];
  return "";
}
bool HasFlag(const Words& w, std::string_view flag) {
  return std::find(w.begin(), w.end(), flag) != w.end();
}
// Empty text must give no parts rather than one empty part: a reservation planned without --groups
// has to come back with an empty list, or planning again would see a difference. "443,8000-8080"
// gives two parts, the last one added after the loop because no comma follows it.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t at = 0;
  for (size_t c; (c = s.find(',', at)) != std::string::npos; at = c + 1)
    out.push_back(s.substr(at, c - at));
  out.push_back(s.substr(at));
  return out;
}

// The org after control applied the writes, as its list verbs report it:
// a single port comes back as a number, a range or "any" as a text.
void Apply(standupState& s, const std::vector<Words>& writes) {
  for (const Words& w : writes) {
    // The first two words name the verb; each write the planner makes has at least those.
    std::string what = w[0] + " " + w[1];
    if (what == "profile set") {
      standupProfile p{.org_id = s.Org.id, .name = Value(w, "--name"), .ports = {}};
      for (const std::string& part : Split(Value(w, "--ports"))) {
        // A part made of digits alone is stored as a number and the rest as text, so
        // "443,8000-8080" comes back as 443 and "8000-8080". portsString must then join both kinds
        // into the same text the read gives.
        if (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos)
          p.ports.emplace_back(std::stoll(part));
        else
          p.ports.emplace_back(part);
      }
      // Setting a profile replaces the one of that name. Without the erase the old entry would
      // stay beside the new one.
      std::erase_if(s.Profiles, [&](const standupProfile& o) { return o.name == p.name; });
      s.Profiles.push_back(std::move(p));
    } else if (what == "group create") {
      // listed must be true, since the planner ignores groups without it and would plan the create
      // again.
      s.Groups.groups.push_back({.name = Value(w, "--name"), .listed = true});
    } else if (what == "rule add") {
      // The command carries no direction or source, so those fields are filled with the values the
      // planner requires of the probe's rules. With others the second plan would report a
      // conflict.
      s.Rules.push_back({.id = Value(w, "--id"),
                         .direction = "inbound",
                         .ports = Value(w, "--ports"),
                         .proto = Value(w, "--proto"),
                         .from_ca = "own",
                         .from_groups = {},
                         .to_zone = std::nullopt,
                         .to_selector = {bj::serialize(bj::object{
                             {"groups", bj::value_from(Split(Value(w, "--to_groups")))}})}});
    } else if (what == "reservation add") {
      core::ReservationView r;
      r.hostname = Value(w, "--hostname");
      r.v4_addr = Addr(Value(w, "--v4"));
      r.zone = Value(w, "--zone");
      // With no --groups flag Value gives "" and Split an empty list, equal to the empty list the
      // planner wants. The profiles work the same way.
      r.groups = Split(Value(w, "--groups"));
      r.profiles = Split(Value(w, "--profiles"));
      r.state = "open";
      s.Reservations.push_back(std::move(r));
    } else {
      // An unknown verb fails the test here, so a new kind of write can't go unapplied unnoticed.
      ADD_FAILURE() << "a write the planner shouldn't make: " << what;
    }
  }
}

}  // namespace standup_plan_test

using namespace standup_plan_test;

// Plans twice against one state, with Apply in between. The first plan is checked word for word,
// order included; the second must have neither writes nor conflicts, which shows that the planner
// recognises the results of its own commands.
TEST(StandupPlan, AFreshOrgGetsEverythingAndAgainNothing) {
  v0read::Read read = Parsed(v0read::testing::ValidRead());
  standupState state = Fresh();
  standupPlan plan = planStandup(read, state, kProbe);
  // The list follows the planner's steps. Profiles and tags are sorted, so cutover-probe precedes
  // finance, while reservations keep the read's device order and the probe comes last.
  EXPECT_EQ(plan.writes,
            (std::vector<std::string>{
                "korvel profile set --name web --ports 443,8000-8080",
                "korvel group create --name cutover-probe",
                "korvel group create --name finance",
                "korvel rule add --id cutover-probe-icmp --ports any --proto icmp --to_groups "
                "cutover-probe",
                "korvel rule add --id cutover-probe-tcp --ports 8080 --proto tcp --to_groups "
                "cutover-probe",
                "korvel reservation add --hostname pc-1 --v4 10.1.0.10 --zone user --groups "
                "finance --profiles web",
                "korvel reservation add --hostname laptop-2 --v4 10.1.0.11 --zone user --groups "
                "finance --profiles web",
                "korvel reservation add --hostname probe --v4 10.1.0.200 --zone user --groups "
                "cutover-probe",
            }));
  EXPECT_EQ(plan.Writes.size(), plan.writes.size());
  // The streamed conflicts[0] is evaluated only when the expectation fails, that is when the list
  // has an entry, so an empty list is never indexed.
  EXPECT_TRUE(plan.conflicts.empty()) << plan.conflicts[0];
  // Both migrating devices carry just the finance tag, so they share one fleet code with a cap of
  // 2. The probe isn't in that count.
  const std::vector<std::string> codes{
      "korvel code create --kind fleet --claims_reservations --cap 2 --ttl <the window + 7 days> "
      "--ring <ring> --groups finance",
      "korvel code create --kind device --claims_reservations --groups cutover-probe (the "
      "probe's)"};
  EXPECT_EQ(plan.cutover_codes, codes);
  EXPECT_TRUE(plan.shared_hostnames.empty());
  // The JSON form: four lists in order, never null, no Writes.
  EXPECT_EQ(json::Marshal(standupPlan{}),
            R"({"writes":[],"conflicts":[],"cutover_codes":[],"shared_hostnames":[]})");

  // Apply takes the raw words in Writes, not the printable lines, whose quoting it would have to
  // undo.
  Apply(state, plan.Writes);
  standupPlan again = planStandup(read, state, kProbe);
  EXPECT_TRUE(again.Writes.empty()) << again.writes[0];
  EXPECT_TRUE(again.conflicts.empty()) << again.conflicts[0];
  // The codes depend on the read and not on the org's state, so they stay the same after the
  // writes.
  EXPECT_EQ(again.cutover_codes, codes);
  EXPECT_EQ(again.shared_hostnames, plan.shared_hostnames);
}

// Each case changes the read or the org once; the plan's writes and
// conflicts are checked for what that change must (and must not) give.
TEST(StandupPlan, Conflicts) {
  struct Case {
    std::string name;
    // A nullptr makes an empty function, which the loop tests before calling; it means the case
    // leaves that side as it is.
    std::function<void(bj::object&)> file;
    std::function<void(standupState&)> org;
    std::vector<std::string> conflicts;         // exactly these
    std::vector<std::string> writes_have;       // each among the writes
    // The default lets a case end after writes_have when it has nothing to rule out.
    std::vector<std::string> writes_lack = {};  // none among the writes
  };
  // The return type must be spelled as a reference: a deduced one would copy the object, and edits
  // to it would never reach the file.
  auto device = [](bj::object& f, size_t i) -> bj::object& {
    return f["devices"].as_array()[i].as_object();
  };
  // The returned function runs after this call has ended, so it holds its own copy of g. device is
  // held by reference, which works because it lives as long as the test body.
  auto certGroups = [&](std::vector<std::string> g) {
    return [&device, g](bj::object& f) {
      device(f, 0)["cert_groups"] = bj::value_from(g);
      v0read::testing::Counts(f);
    };
  };
  // Copies the four texts into the returned function, since the parameters are gone by the time a
  // case runs it. The remaining fields match what the planner expects, so a conflict comes only
  // from the ports, protocol or selector a case picks.
  auto rule = [](std::string id, std::string ports, std::string proto, std::string selector) {
    return [=](standupState& s) {
      s.Rules.push_back({.id = id,
                         .direction = "inbound",
                         .ports = ports,
                         .proto = proto,
                         .from_ca = "own",
                         .from_groups = {},
                         .to_zone = std::nullopt,
                         .to_selector = {selector}});
    };
  };
  // Conflicts never stop the plan: with no range at all, the finance group is still created. The
  // tag cases replace the groups of the first device only, so finance still arrives from the
  // second. At 33 characters a name is one past the limit of 32, and "x" is the shortest that
  // passes.
  Case cases[] = {
      {"no range",
       nullptr,
       [](standupState& s) { s.Org.v4_prefix.reset(); },
       {"the org's IPv4 range is <nil>, the read's 10.1.0.0/16: stand up a MIGORG org with the "
        "read's range"},
       {"korvel group create --name finance"}},
      {"another range",
       nullptr,
       [](standupState& s) { s.Org.v4_prefix = *IPPrefix::Parse("10.2.0.0/16"); },
       {"the org's IPv4 range is 10.2.0.0/16, the read's 10.1.0.0/16: stand up a MIGORG org with "
        "the read's range"},
       {}},
      {"a built-in tag",
       certGroups({"clients", "relay"}),
       nullptr,
       {"tag \"relay\" is a built-in group: a device's v0 group can't be one"},
       {"korvel group create --name finance"},
       {"korvel group create --name relay"}},
      {"a capital letter",
       certGroups({"Finance"}),
       nullptr,
       {"tag \"Finance\" fails the naming rule (lowercase letters, digits and dashes, starting "
        "with a letter, 1-32 characters; decision 442): rename it in v0 and read again"},
       {},
       {"korvel group create --name Finance"}},
      {"33 characters",
       certGroups({std::string(33, 'a')}),
       nullptr,
       {"tag \"" + std::string(33, 'a') +
        "\" fails the naming rule (lowercase letters, digits and dashes, starting with a letter, "
        "1-32 characters; decision 442): rename it in v0 and read again"},
       {}},
      {"one letter passes", certGroups({"x"}), nullptr, {}, {"korvel group create --name x"}},
      {"the role groups are never tags",
       certGroups({"clients", "guests", "techs"}),
       nullptr,
       {},
       {"korvel reservation add --hostname pc-1 --v4 10.1.0.10 --zone user --profiles web"},
       {"korvel group create --name clients", "korvel group create --name techs",
        "korvel group create --name guests"}},
      {"groups alone are not planned",
       [&device](bj::object& f) {
         // Tags come from cert_groups, so "sales", present only under groups, must not lead to a
         // group create.
         device(f, 0)["groups"] = bj::array{"finance", "sales"};
         device(f, 1)["groups"] = bj::array{"sales"};
       },
       nullptr,
       {},
       {"korvel group create --name finance"},
       {"korvel group create --name sales"}},
      {"a tcp probe rule on another port",
       nullptr,
       rule("cutover-probe-tcp", "9090", "tcp", R"({"groups":["cutover-probe"]})"),
       {"rule cutover-probe-tcp isn't the probe's (ports 9090, proto tcp, to "
        "{\"groups\":[\"cutover-probe\"]}): remove it, then run again"},
       {"korvel rule add --id cutover-probe-icmp --ports any --proto icmp --to_groups "
        "cutover-probe"},
       {"korvel rule add --id cutover-probe-tcp --ports 8080 --proto tcp --to_groups "
        "cutover-probe"}},
      {"an icmp probe rule to other tags",
       nullptr,
       rule("cutover-probe-icmp", "any", "icmp", R"({"groups":["cutover-probe","finance"]})"),
       {"rule cutover-probe-icmp isn't the probe's (ports any, proto icmp, to "
        "{\"groups\":[\"cutover-probe\",\"finance\"]}): remove it, then run again"},
       {"korvel rule add --id cutover-probe-tcp --ports 8080 --proto tcp --to_groups "
        "cutover-probe"},
       {"korvel rule add --id cutover-probe-icmp --ports any --proto icmp --to_groups "
        "cutover-probe"}},
      {"a reservation with other tags",
       nullptr,
       [](standupState& s) {
         // Hostname, zone and profiles equal what the read wants, so the conflict rests on the
         // groups alone. The address is taken, so no add may be planned for it, while laptop-2
         // still gets its own.
         core::ReservationView r;
         r.hostname = "pc-1";
         r.v4_addr = Addr("10.1.0.10");
         r.zone = "user";
         r.groups = {"sales"};
         r.profiles = {"web"};
         s.Reservations.push_back(r);
       },
       {"reservation 10.1.0.10 is \"pc-1\" user [sales] [web], the read wants \"pc-1\" user "
        "[finance] [web]: `reservation release --v4 10.1.0.10 --remove` (an open one), then run "
        "again"},
       {"korvel reservation add --hostname laptop-2 --v4 10.1.0.11 --zone user --groups finance "
        "--profiles web"},
       {"korvel reservation add --hostname pc-1 --v4 10.1.0.10 --zone user --groups finance "
        "--profiles web"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a new file and a new state, so no change carries over to the next.
    bj::object file = v0read::testing::ValidRead();
    if (c.file) c.file(file);
    standupState state = Fresh();
    if (c.org) c.org(state);
    standupPlan plan = planStandup(Parsed(file), state, kProbe);
    // Conflicts are compared as a whole list, so an extra one fails the case too. The writes are
    // only searched for the named entries.
    EXPECT_EQ(plan.conflicts, c.conflicts) << c.name;
    for (const std::string& w : c.writes_have)
      EXPECT_NE(std::find(plan.writes.begin(), plan.writes.end(), w), plan.writes.end())
          << c.name << ": no " << w;
    for (const std::string& w : c.writes_lack)
      EXPECT_EQ(std::find(plan.writes.begin(), plan.writes.end(), w), plan.writes.end())
          << c.name << ": " << w;
  }
}

// Profile ports compare as texts: control's numbers against the read's
// JSON form, in order; an undefined read profile sets empty ports only
// where the org has the profile.
TEST(StandupPlan, ProfilePorts) {
  using P = v0read::Port;
  struct Case {
    std::string name;
    std::optional<std::vector<P>> read;  // the read's "web"; none: the read lacks it
    // No value means control lacks the profile, which differs from holding it with an empty port
    // list.
    std::optional<std::vector<bj::value>> org;
    std::vector<std::string> want;  // the profile writes
  } cases[] = {
      {"same order", {{{.lo = 80, .hi = 80}, {.lo = 443, .hi = 443}}}, {{80, 443}}, {}},
      {"another order",
       {{{.lo = 80, .hi = 80}, {.lo = 443, .hi = 443}}},
       {{443, 80}},
       {"korvel profile set --name web --ports 80,443"}},
      {"a fraction is dropped", {{{.lo = 80, .hi = 80}}}, {{80.0}}, {}},
      {"a range", {{{.lo = 8000, .hi = 8080}}}, {{"8000-8080"}}, {}},
      {"missing at control",
       {{{.lo = 22, .hi = 22}}},
       std::nullopt,
       {"korvel profile set --name web --ports 22"}},
      {"undefined in the read, absent at control", std::nullopt, std::nullopt, {}},
      {"undefined in the read, present at control",
       std::nullopt,
       {{443}},
       {"korvel profile set --name web --ports \"\""}},
  };
  for (const Case& c : cases) {
    v0read::Read read = Parsed(v0read::testing::ValidRead());
    // The devices still name "web" after this, so the planner looks the profile up even where the
    // read no longer defines it.
    read.org.profiles.clear();
    if (c.read) read.org.profiles["web"] = {.ports = *c.read};
    standupState state = Fresh();
    if (c.org) state.Profiles.push_back({.org_id = "org_1", .name = "web", .ports = *c.org});
    standupPlan plan = planStandup(read, state, kProbe);
    std::vector<std::string> got;
    // The state is otherwise empty, so the plan also holds group, rule and reservation writes;
    // only the profile lines are kept for comparison.
    for (const std::string& w : plan.writes)
      if (w.starts_with("korvel profile set")) got.push_back(w);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(StandupPlan, HostnamesAndTagSets) {
  bj::object file = v0read::testing::ValidRead();
  // A reference into file, so the devices added through it land in the file that is parsed below.
  bj::array& devices = file["devices"].as_array();
  // PC-1.corp and pc-1.branch fold to one hostname; the tag sets differ by
  // order; one device has no tags.
  devices.push_back(v0read::testing::Device("10.1.0.13", "pc-1.branch"));
  devices.push_back(v0read::testing::Device("10.1.0.14", "bare"));
  // The devices are reached by index only after the additions: growing the array may move its
  // elements, and a reference taken earlier could dangle.
  devices[0].as_object()["cert_groups"] = bj::array{"finance", "sales"};
  devices[1].as_object()["cert_groups"] = bj::array{"finance", "sales"};
  // "clients" is a role group, so this device ends up with no tags: its reservation has no
  // --groups and its code falls under the empty key.
  devices[4].as_object()["cert_groups"] = bj::array{"clients"};
  v0read::testing::Counts(file);
  v0read::Read read = Parsed(file);
  // The read keeps a device's groups sorted; the planner keeps whatever
  // order it is given.
  ASSERT_EQ(read.devices.size(), 5u);
  // Set after parsing because parsing would sort it. "finance,sales" and "sales,finance" are then
  // two keys, each with a cap of 1, where equal order would give one code with a cap of 2.
  read.devices[1].cert_groups = {"sales", "finance"};
  // A zone outside the zone map reserves an empty zone.
  read.devices[4].zone = "lab";
  // The probe is named like a device (the run refuses that before planning).
  v0read::Probe probe = kProbe;
  probe.hostname = "LAPTOP-2";
  standupPlan plan = planStandup(read, Fresh(), probe);
  // Shared hostnames are reported in a list of their own and don't count as conflicts.
  EXPECT_TRUE(plan.conflicts.empty()) << plan.conflicts[0];
  // The names come sorted, not in reservation order, where pc-1 would be first.
  EXPECT_EQ(plan.shared_hostnames, (std::vector<std::string>{"laptop-2", "pc-1"}));
  // The fleet codes are sorted by tag text, so the one without tags leads, and the probe's device
  // code closes the list.
  EXPECT_EQ(plan.cutover_codes,
            (std::vector<std::string>{
                "korvel code create --kind fleet --claims_reservations --cap 1 --ttl <the window "
                "+ 7 days> --ring <ring>",
                "korvel code create --kind fleet --claims_reservations --cap 1 --ttl <the window "
                "+ 7 days> --ring <ring> --groups finance",
                "korvel code create --kind fleet --claims_reservations --cap 1 --ttl <the window "
                "+ 7 days> --ring <ring> --groups finance,sales",
                "korvel code create --kind fleet --claims_reservations --cap 1 --ttl <the window "
                "+ 7 days> --ring <ring> --groups sales,finance",
                "korvel code create --kind device --claims_reservations --groups cutover-probe "
                "(the probe's)"}));
  std::vector<std::string> reservations;
  for (const std::string& w : plan.writes)
    if (w.starts_with("korvel reservation add")) reservations.push_back(w);
  // Reservations follow the read's order. For "bare" the empty zone is still printed, as a quoted
  // empty word, while --groups is missing entirely.
  EXPECT_EQ(reservations,
            (std::vector<std::string>{
                "korvel reservation add --hostname pc-1 --v4 10.1.0.10 --zone user --groups "
                "finance,sales --profiles web",
                "korvel reservation add --hostname laptop-2 --v4 10.1.0.11 --zone user --groups "
                "sales,finance --profiles web",
                "korvel reservation add --hostname pc-1 --v4 10.1.0.13 --zone user --groups "
                "finance --profiles web",
                "korvel reservation add --hostname bare --v4 10.1.0.14 --zone \"\" --profiles web",
                "korvel reservation add --hostname laptop-2 --v4 10.1.0.200 --zone user --groups "
                "cutover-probe",
            }));
}

TEST(StandupPlan, Texts) {
  // A blank, a tab, either quote mark or an empty word brings on the quoting. A backslash or a
  // line break alone doesn't, and neither do letters outside ASCII.
  EXPECT_EQ(quoteArgs({"plain", "", "two words", "tab\there", "say \"hi\"", "it's", "ünï",
                       "back\\slash", "line\nend"}),
            (Words{"plain", R"("")", R"("two words")", R"("tab\there")", R"("say \"hi\"")",
                   R"("it's")", "ünï", "back\\slash", "line\nend"}));
  EXPECT_EQ(standupPasskeyLine(1, 3),
            "Passkey 1 of 3 (2 more after this one); if no prompt shows, look for it behind "
            "other windows.");
  // With i equal to n there is nothing left to count, so the text changes instead of saying 0
  // more.
  EXPECT_EQ(standupPasskeyLine(3, 3),
            "Passkey 3 of 3 (the last one); if no prompt shows, look for it behind other "
            "windows.");
  // Mixes the kinds control may answer with: 443.9 loses its fraction, and the range and the
  // boolean become plain text.
  EXPECT_EQ(portsString({bj::value(80), bj::value(443.9), bj::value("1000-2000"), bj::value(true)}),
            "80,443,1000-2000,true");
  // Equal bounds print as a single number, different ones as a range, and any as the word itself,
  // all without quotes.
  EXPECT_EQ(readPortsString({{.any = true}, {.lo = 22, .hi = 22}, {.lo = 8000, .hi = 8080}}),
            "any,22,8000-8080");
  wantReservation w{
      .Hostname = "h", .V4 = Addr("10.0.0.5"), .Zone = "", .Groups = {}, .Profiles = {}};
  // args gives raw words, so the empty zone is an empty string here; quoting is left to quoteArgs
  // when the line is printed.
  EXPECT_EQ(w.args(),
            (Words{"reservation", "add", "--hostname", "h", "--v4", "10.0.0.5", "--zone", ""}));
}

}  // namespace korvel::cli
