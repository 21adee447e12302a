/*
 * Turns the text of a v0 read file into a checked Read, or fails with the first problem found.
 * Parse runs the stages in a fixed order: strict JSON, a search for refused members, the shape of
 * the generic tree, the typed decode, then the value checks of Checker. Later stages lean on
 * earlier ones: the shape walk looks members up without testing for them, and Checker fills in the
 * addresses, states and infrastructure rows that the Read methods use afterwards. The port codec
 * and the zone mapping also live here.
 */
#include "v0read/read.h"

#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/json.hpp>
#include <iterator>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/netpolicy/reservations.h"
#include "policy/egress/rules.h"
#include "protocol/strict_json.h"
#include "render/nft/v0ruleset.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(boost::json::value);
KORVEL_JSON_LOCAL(korvel::v0read::EgressRow);
KORVEL_JSON_LOCAL(korvel::v0read::InfraRow);
KORVEL_JSON_LOCAL(korvel::v0read::NATRow);
KORVEL_JSON_LOCAL(korvel::v0read::Read);
KORVEL_JSON_LOCAL(korvel::v0read::SiteRow);

namespace korvel::v0read {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using Members = std::vector<std::string_view>;

// The member list of each object kind; format 2 adds kV2Members.
const std::map<std::string_view, Members>& KnownMembers() {
  // The keys are names for object kinds used by Shape, not JSON member names: "lh" is a row of
  // lighthouses and "rport" one of resource_ports. Each listed member is required, and a member
  // not listed is refused, so a new member must be added here before a file may carry it.
  static const auto* m = new std::map<std::string_view, Members>{
      {"top",
       {"format", "reader_version", "org_slug", "read_at", "backup_tag", "org", "devices",
        "counts"}},
      {"org",
       {"v4_prefix", "client_tz", "default_zone", "zones", "resource_zones", "groups", "profiles",
        "lighthouses", "infra", "sites", "nat", "egress", "external_inbound"}},
      {"groups", {"client", "techs", "external"}},
      {"profile", {"ports"}},
      {"lh", {"v4", "underlay"}},
      {"infra", {"name", "role", "v4", "site"}},
      {"site", {"name", "lan_cidrs"}},
      {"nat", {"nat_v4", "site", "zone", "target"}},
      {"egress", {"name", "cidrs", "status", "anchor_sites", "via", "device_scope"}},
      {"extin", {"v4", "port", "proto"}},
      {"device",
       {"v4", "name", "hostname", "role", "status", "zone", "posture", "groups", "cert_groups",
        "profiles", "resource_ports", "last_seen", "online_pattern", "os", "agent_version",
        "identity_backend", "datto", "firewall", "served_config_sha256"}},
      {"rport", {"port", "proto"}},
      {"datto", {"present"}},
      {"firewall", {"inbound", "outbound"}},
      {"counts", {"by_status", "duplicate_hostnames"}},
      {"status", {"active", "dormant", "revoked", "decommissioned"}},
  };
  return *m;
}

// These members are required in format 2 and unknown in format 1, so a format 1 file that carries
// nat_slice is refused. Kinds without an entry are the same in both formats.
const std::map<std::string_view, Members>& V2Members() {
  static const auto* m = new std::map<std::string_view, Members>{
      {"site", {"nat_slice", "lan_iface"}},
      {"nat", {"profiles"}},
      {"infra", {"host"}},
  };
  return *m;
}

// A read file carries no key, certificate or secret material.
const std::set<std::string, std::less<>> kRefused = {
    "ca_key",      "ca.key.hpke",    "ca_crt",         "ca_pem",    "ca_fp",    "staged_cert",
    "issued_cert", "issued_cert_fp", "cert",           "key",       "host_key", "private_key",
    "pubkey",      "pubkey_fp",      "checkin_x",      "checkin_y", "kid",      "token",
    "api_key",     "secret",         "password",       "seed",      "hpke",     "pem",
    "fingerprint", "join_code",      "import_key_ref", "row",       "ca_name",  "ca_sha"};

// The members a firewall rule may have. Unlike the lists above they aren't all required: Shape
// asks only for port and proto.
const Members kRuleMembers = {"port", "proto", "host", "group", "groups", "cidr", "local_cidr"};
// Used twice: to check each device's status, and by CountsMatch to walk the file's counters, so a
// status added here is counted as well. The "status" kind in KnownMembers must list the same
// names.
const Members kStatuses = {"active", "dormant", "revoked", "decommissioned"};
const Members kRoles = {"user-device", "workstation", "server", "external"};
const Members kPostures = {"overlayonly", "overlaypluslan", "user-device", "workstation", "server"};
const Members kPatterns = {"day", "night", "stale", "unknown"};
const Members kBackends = {"tpm", "software", "unknown"};
const Members kInfraRoles = {"gateway", "relay", "lighthouse"};
const Members kEgressStatuses = {"declared", "arming", "active", "retired"};
const Members kProtos = {"any", "tcp", "udp", "icmp"};

// Worded to complete the sentence "the address is already ..." in Devices, so it has to stay a
// possessive phrase.
constexpr std::string_view kInfraWords = "a lighthouse's or an infra row's";

// A row's v4 member as the file writes it (the parsed tree keeps no
// number's text).
struct V4Text {
  json::RawJson v4;
};
BOOST_DESCRIBE_STRUCT(V4Text, (), (v4))
std::string V4AsWritten(std::string_view row) {
  // The decode result is ignored because this only serves an error message. The caller has already
  // parsed the row as JSON, and a failed decode would leave the text empty.
  V4Text t;
  (void)json::Unmarshal(row, &t);
  return t.v4.text;
}

bool In(const Members& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
bool In(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
std::string Join(const Members& list) {
  std::string out;
  for (auto s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

template <class... A>
Error Failf(fmt::format_string<A...> f, A&&... a) {
  // Puts the same "v0 read: " in front of each message built here.
  return Error::New("v0 read: " + fmt::format(f, std::forward<A>(a)...));
}
// Returns from the enclosing function, so it can be used only where the return type accepts a
// Fail. It expands to a single return statement, which is why it can follow an if or a for without
// braces.
#define V0FAIL(...) return Fail(Failf(__VA_ARGS__))

std::string Q(std::string_view s) { return Quote(s); }

// masked4: a canonical IPv4 prefix with no bit set beyond its length.
std::optional<IPPrefix> Masked4(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  if (!p || !p->Addr().Is4() || !p->IsCanonical() || p->String() != s) return std::nullopt;
  return *p;
}
// addr4: a canonical dotted-quad IPv4 address (a mapped IPv6 text is not one).
std::optional<IPAddr> Addr4(std::string_view s) {
  auto a = IPAddr::Parse(s);
  if (!a || !a->Is4() || a->String() != s) return std::nullopt;
  return *a;
}

bool RFC3339UTC(std::string_view s) {
  // The text must end in Z itself: an offset of +00:00 is the same instant but is refused.
  if (s.empty() || s.back() != 'Z') return false;
  return bool(ParseRFC3339Nano(s));
}

// Resolved by ICU's zone list, never through a path built from the text.
bool KnownZone(std::string_view tz) {
  if (tz.empty() || tz == "Local") return false;
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool system = false;
  icu::TimeZone::getCanonicalID(
      icu::UnicodeString::fromUTF8(icu::StringPiece(tz.data(), int32_t(tz.size()))), canonical,
      system, err);
  // ICU also accepts custom offsets such as GMT+3 and succeeds on them, but reports them as not a
  // system zone. Both tests are needed to let only names from its zone list through.
  return U_SUCCESS(err) && system;
}

// Two passes, so a list out of order is reported as such before duplicates are looked for. Once
// the list is known to be sorted, equal entries are neighbours, and comparing each with the one
// before finds them. The order is by bytes, so upper case sorts before lower case. Lists of none
// or one pass.
Status SortedUnique(std::string_view label, const std::vector<std::string>& list) {
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i] < list[i - 1]) V0FAIL("{}: sorted", label);
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i] == list[i - 1]) V0FAIL("{}: {} twice", label, Q(list[i]));
  return Ok();
}

// Stage 3: the generic tree's shape.
class Shape {
 public:
  explicit Shape(bool v2) : v2_(v2) {}

  // The path grows and shrinks in place: one buffer for the whole walk.
  static Status Refused(const boost::json::value& v, std::string& path) {
    // Walks the whole tree and refuses a member by name alone, at any depth and whatever its
    // value. The path names the place for the message: starting from an empty path, a member
    // inside the first device is reported below ".devices[0]".
    if (auto* o = v.if_object()) {
      for (const auto& m : *o) {
        if (kRefused.contains(std::string_view(m.key())))
          V0FAIL("{}.{}: a refused member (§6)", path, std::string_view(m.key()));
        // Scalars have nothing below them, so no path is built for them. Their name was already
        // tested above.
        if (!m.value().is_structured()) continue;
        size_t n = path.size();
        path += '.';
        path += std::string_view(m.key());
        KORVEL_TRY(Refused(m.value(), path));
        // Cuts the path back to its parent before the next member. A failure leaves it longer,
        // which does no harm because the walk ends there.
        path.resize(n);
      }
    } else if (auto* a = v.if_array()) {
      for (size_t i = 0; i < a->size(); ++i) {
        if (!(*a)[i].is_structured()) continue;
        size_t n = path.size();
        fmt::format_to(std::back_inserter(path), "[{}]", i);
        KORVEL_TRY(Refused((*a)[i], path));
        path.resize(n);
      }
    }
    return Ok();
  }

  // Checks that the value is an object with exactly the members of its kind. It looks at names
  // only; the types of the values are left to the decode or to the callers. The kind must be a key
  // of KnownMembers, since at() throws otherwise.
  Status Object(const boost::json::value& v, const std::string& path, std::string_view kind) const {
    auto* o = v.if_object();
    if (!o) V0FAIL("{}: an object", path);
    const Members& known = KnownMembers().at(kind);
    // An empty list to point at, so the loops below need no null test for kinds or formats without
    // extra members.
    static const Members kNone;
    const Members* extra = &kNone;
    if (v2_)
      if (auto it = V2Members().find(kind); it != V2Members().end()) extra = &it->second;
    // Missing members are reported before unknown ones, so a misspelt member shows up as the right
    // name missing.
    for (const Members* list : {&known, extra})
      for (auto m : *list)
        if (!o->contains(m)) V0FAIL("{}: {} is missing (every member is required)", path, m);
    for (const auto& m : *o)
      if (!In(known, std::string_view(m.key())) && !In(*extra, std::string_view(m.key())))
        V0FAIL("{}: unknown member {}", path, std::string_view(m.key()));
    return Ok();
  }

  static Status Array(const boost::json::value& v, const std::string& path) {
    if (!v.is_array()) V0FAIL("{}: an array", path);
    return Ok();
  }

  // An empty array passes: a list may have no rows, but the member itself has to be there.
  Status Objects(const boost::json::value& v, const std::string& path,
                 std::string_view kind) const {
    KORVEL_TRY(Array(v, path));
    const auto& a = v.get_array();
    for (size_t i = 0; i < a.size(); ++i)
      KORVEL_TRY(Object(a[i], fmt::format("{}[{}]", path, i), kind));
    return Ok();
  }

  // Goes from the outside in. Each object is checked before its members are read, because the at()
  // and get_object() calls below rely on that check. Moving a lookup ahead of its check would turn
  // a refused file into an exception.
  Status Run(const boost::json::value& root) const {
    KORVEL_TRY(Object(root, "", "top"));
    const auto& top = root.get_object();
    const auto& orgv = top.at("org");
    KORVEL_TRY(Object(orgv, ".org", "org"));
    const auto& org = orgv.get_object();
    KORVEL_TRY(Object(org.at("groups"), ".org.groups", "groups"));
    auto* profiles = org.at("profiles").if_object();
    if (!profiles) V0FAIL(".org.profiles: an object");
    // Profile names are free keys, so each value is checked but the name isn't held against any
    // list.
    for (const auto& p : *profiles)
      KORVEL_TRY(Object(p.value(), ".org.profiles." + std::string(p.key()), "profile"));
    static const std::pair<std::string_view, std::string_view> kRows[] = {
        {"lighthouses", "lh"}, {"infra", "infra"},   {"sites", "site"},
        {"nat", "nat"},        {"egress", "egress"}, {"external_inbound", "extin"}};
    for (auto [member, kind] : kRows)
      KORVEL_TRY(Objects(org.at(member), ".org." + std::string(member), kind));
    const auto& devices = top.at("devices");
    KORVEL_TRY(Array(devices, ".devices"));
    const auto& list = devices.get_array();
    for (size_t i = 0; i < list.size(); ++i) {
      std::string p = fmt::format(".devices[{}]", i);
      KORVEL_TRY(Object(list[i], p, "device"));
      const auto& d = list[i].get_object();
      KORVEL_TRY(Objects(d.at("resource_ports"), p + ".resource_ports", "rport"));
      KORVEL_TRY(Object(d.at("datto"), p + ".datto", "datto"));
      KORVEL_TRY(Object(d.at("firewall"), p + ".firewall", "firewall"));
      for (std::string_view dir : {"inbound", "outbound"}) {
        const auto& rules = d.at("firewall").get_object().at(dir);
        KORVEL_TRY(Array(rules, p + ".firewall." + std::string(dir)));
        const auto& ra = rules.get_array();
        for (size_t k = 0; k < ra.size(); ++k) {
          std::string r = fmt::format("{}.firewall.{}[{}]", p, dir, k);
          // Rules don't go through Object, because that would require every member. Here unknown
          // members are refused and only port and proto must be present.
          auto* o = ra[k].if_object();
          if (!o) V0FAIL("{}: an object", r);
          for (const auto& m : *o)
            if (!In(kRuleMembers, std::string_view(m.key())))
              V0FAIL("{}: member {}: a rule has only {} (§4.1)", r, std::string_view(m.key()),
                     Join(kRuleMembers));
          for (std::string_view m : {"port", "proto"})
            if (!o->contains(m)) V0FAIL("{}: {} is missing", r, m);
        }
      }
    }
    KORVEL_TRY(Object(top.at("counts"), ".counts", "counts"));
    KORVEL_TRY(
        Object(top.at("counts").get_object().at("by_status"), ".counts.by_status", "status"));
    return Ok();
  }

 private:
  bool v2_;
};

// Canonical decimal 1..65535 (no sign, no leading zero, no space).
std::optional<int> PortNumber(std::string_view s) {
  // The limit of five digits also keeps the sum from overflowing: the largest value reached is
  // 99999, which the range test below refuses.
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

// A null port never reaches JsonRead: the decoded port stays all zero.
bool NullPort(const Port& p) { return !p.any && p.lo == 0; }

}  // namespace

// Reads the text forms only. "8000-8100" gives lo 8000 and hi 8100; "80" has no dash and "80-80"
// isn't a range, so both are refused. A single port is written as a JSON number, which JsonRead
// takes.
Result<Port> ParsePort(std::string_view s) {
  if (s == "any") return Port{true, 0, 0};
  auto cut = s.find('-');
  std::optional<int> lo, hi;
  if (cut != std::string_view::npos) {
    lo = PortNumber(s.substr(0, cut));
    hi = PortNumber(s.substr(cut + 1));
  }
  // Also catches text without a dash, where neither end was set.
  if (!lo || !hi || *lo >= *hi)
    return Fail(fmt::format("port {}: \"any\" or \"lo-hi\" with 1 <= lo < hi <= 65535", Q(s)));
  return Port{false, *lo, *hi};
}

Status JsonRead(const boost::json::value& v, Port& p, const json::AsWritten& written) {
  if (v.is_number()) {
    // A JSON integer is written canonically, so its value tells; a double
    // (80.0, 8e1) never holds a port.
    if (!v.is_int64() || v.get_int64() < 1 || v.get_int64() > 65535)
      return Fail(fmt::format("port {}: a number 1-65535", written()));
    // A single port is kept as a range with equal ends, which JsonWrite uses to write it back as a
    // number.
    p = Port{false, int(v.get_int64()), int(v.get_int64())};
    return Ok();
  }
  if (!v.is_string())
    return Fail(fmt::format("port {}: a number, \"any\" or \"lo-hi\"", written()));
  p = KORVEL_TRY(ParsePort(v.get_string()));
  return Ok();
}

// The inverse of JsonRead: 443 is held as lo 443 and hi 443 and written as a number, while 8000 to
// 8100 is written as "8000-8100".
void JsonWrite(json::Writer& w, const Port& p) {
  if (p.any)
    w.String("any");
  else if (p.lo == p.hi)
    w.Int(p.lo);
  else
    w.String(fmt::format("{}-{}", p.lo, p.hi));
}

// Maps a v0 zone to the new org's name. Two v0 zones share one result, so the mapping can't be
// turned back. An empty result means an unknown zone, and Checker uses it as that test.
std::string MapZone(std::string_view z) {
  if (z == "user") return "user";
  if (z == "user-resource" || z == "resource") return "resource-internal";
  if (z == "infra") return "infra";
  return "";
}

// Stages 5 and 6 over one decoded read.
class Checker {
 public:
  Checker(Read& r, bool v2) : r_(r), v2_(v2) {}

  // The order matters. The prefix and zones must be checked before the devices that are held
  // against them, infrastructure addresses are taken before device addresses, and the counts are
  // compared after Devices has tallied them. Each problem ends the run, so only the first is
  // reported.
  Status Run() {
    if (r_.format != kFormatV1 && r_.format != kFormatV2)
      V0FAIL("format {}, want {} or {}", Q(r_.format), Q(kFormatV1), Q(kFormatV2));
    if (r_.reader_version.empty() || r_.org_slug.empty())
      V0FAIL("reader_version and org_slug are non-empty");
    // The zero instant is well-formed but stands for a time never set, so it is refused too. The
    // parse results are dereferenced only after the first test has passed.
    if (!RFC3339UTC(r_.read_at) || *ParseRFC3339Nano(r_.read_at) == *ParseRFC3339Nano(kZeroInstant))
      V0FAIL("read_at {}: RFC 3339 UTC", Q(r_.read_at));
    // The tag is derived from the slug: for org_slug "depot" it must be "pre-korvel-depot".
    if (r_.backup_tag != "pre-korvel-" + r_.org_slug)
      V0FAIL("backup_tag {}, want pre-korvel-{} (the read follows the backup)", Q(r_.backup_tag),
             r_.org_slug);
    Org& org = r_.org;
    auto prefix = Masked4(org.v4_prefix);
    if (!prefix) V0FAIL("org.v4_prefix {}: a masked IPv4 prefix", Q(org.v4_prefix));
    org.prefix = *prefix;
    if (org.client_tz != "unknown" && !KnownZone(org.client_tz))
      V0FAIL("org.client_tz {}: an IANA time zone name or unknown", Q(org.client_tz));
    KORVEL_TRY(SortedUnique("org.zones", org.zones));
    for (const auto& z : org.zones)
      if (MapZone(z).empty())
        V0FAIL(
            "org.zones: v0 zone {} is outside decision 280's map (user, user-resource, "
            "resource, infra)",
            Q(z));
    // This also refuses an empty zone list, since no default can then be found in it.
    if (!In(org.zones, org.default_zone))
      V0FAIL("org.default_zone {} isn't one of org.zones", Q(org.default_zone));
    KORVEL_TRY(SortedUnique("org.resource_zones", org.resource_zones));
    for (const auto& z : org.resource_zones)
      if (!In(org.zones, z)) V0FAIL("org.resource_zones: {} isn't one of org.zones", Q(z));
    const auto& g = org.groups;
    if (g.client.empty() || g.techs.empty() || g.external.empty() || g.client == g.techs ||
        g.client == g.external || g.techs == g.external)
      V0FAIL("org.groups: client, techs and external are three different names");
    for (const auto& [name, p] : org.profiles) {
      if (p.ports.empty()) V0FAIL("org.profiles.{}: at least one port", name);
      for (const auto& port : p.ports)
        if (port.any)
          V0FAIL(
              "org.profiles.{}: a profile port is a number or \"lo-hi\", never any (decision "
              "343)",
              name);
    }
    KORVEL_TRY(TakeInfraAddrs());
    KORVEL_TRY(Devices());
    KORVEL_TRY(CountsMatch());
    r_.taken_ = std::move(taken_);
    return CheckInfra();
  }

 private:
  static constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

  Status TakeInfraAddrs() {
    std::vector<const json::RawJson*> rows;
    for (const auto& x : r_.org.lighthouses) rows.push_back(&x);
    for (const auto& x : r_.org.infra) rows.push_back(&x);
    // The index in the messages runs over both lists joined, lighthouses first. With two
    // lighthouses, the first infra row is reported as [2].
    for (size_t i = 0; i < rows.size(); ++i) {
      auto tree = json::Parse(rows[i]->text);
      if (!tree) V0FAIL("org.lighthouses/infra[{}]: {}", i, tree.error().text());
      const boost::json::value* v = tree->as_object().if_contains("v4");
      if (!v || !v->is_string())
        V0FAIL("org.lighthouses/infra[{}]: json: cannot unmarshal {} into field v4 of type string",
               i,
               !v             ? "nothing"
               : v->is_null() ? "null"
                              : V4AsWritten(rows[i]->text));
      std::string text(v->get_string());
      auto a = Addr4(text);
      if (!a) V0FAIL("org.lighthouses/infra[{}]: v4 {}", i, Q(text));
      // Infrastructure addresses may repeat, both within a list and between the two: the entry is
      // just written again with the same words. Only a device that uses one is a conflict.
      taken_[*a] = std::string(kInfraWords);
    }
    return Ok();
  }

  // Checks each device in file order and fills in what the file doesn't carry: the parsed address
  // and the state. It also tallies statuses and folded hostnames for CountsMatch, so it must
  // finish first.
  Status Devices() {
    const Org& org = r_.org;
    for (size_t i = 0; i < r_.devices.size(); ++i) {
      Device& d = r_.devices[i];
      std::string l = fmt::format("devices[{}] ({})", i, d.v4);
      auto a = Addr4(d.v4);
      if (!a) V0FAIL("{}: v4 is a dotted-quad IPv4", l);
      if (!org.prefix.Contains(*a)) V0FAIL("{}: outside org.v4_prefix {}", l, org.prefix.String());
      // Covers two conflicts with one map: an address held by infrastructure, and one held by an
      // earlier device. The stored words say which, and the later device is the one reported.
      if (auto it = taken_.find(*a); it != taken_.end())
        V0FAIL("{}: the address is already {}", l, it->second);
      taken_[*a] = "a v0 device's (" + d.hostname + ")";
      d.addr = *a;
      std::string folded = core::FoldHostname(d.hostname);
      if (Blank(d.hostname) || folded.empty()) V0FAIL("{}: an empty hostname", l);
      if (d.os.empty() || d.agent_version.empty())
        V0FAIL("{}: os and agent_version are non-empty (unknown or ps-nightly when v0 has none)",
               l);
      const std::pair<std::string_view, std::pair<const std::string*, const Members*>> enums[] = {
          {"role", {&d.role, &kRoles}},
          {"status", {&d.status, &kStatuses}},
          {"posture", {&d.posture, &kPostures}},
          {"online_pattern", {&d.online_pattern, &kPatterns}},
          {"identity_backend", {&d.identity_backend, &kBackends}}};
      for (const auto& [member, e] : enums)
        if (!In(*e.second, *e.first))
          V0FAIL("{}: {} {} is one of {}", l, member, Q(*e.first), Join(*e.second));
      // Each of the statuses above is a native device's status of the same text.
      Result<DeviceStatus> state = ParseEnum<DeviceStatus>(d.status);
      if (!state) V0FAIL("{}: status {}: {}", l, Q(d.status), state.error().text());
      d.state = *state;
      // Day and night mean nothing without a time zone, while stale and unknown are accepted with
      // client_tz unknown.
      if (org.client_tz == "unknown" && (d.online_pattern == "day" || d.online_pattern == "night"))
        V0FAIL("{}: online_pattern {} needs org.client_tz (it is unknown)", l, d.online_pattern);
      if (!In(org.zones, d.zone)) V0FAIL("{}: zone {} isn't one of org.zones", l, Q(d.zone));
      KORVEL_TRY(SortedUnique(l + ".groups", d.groups));
      KORVEL_TRY(SortedUnique(l + ".cert_groups", d.cert_groups));
      KORVEL_TRY(SortedUnique(l + ".profiles", d.profiles));
      for (const auto& p : d.profiles)
        if (!org.profiles.contains(p))
          V0FAIL("{}: profile {} isn't a key of org.profiles", l, Q(p));
      for (const auto& rp : d.resource_ports)
        if (rp.port < 1 || rp.port > 65535 || (rp.proto != "tcp" && rp.proto != "udp"))
          V0FAIL("{}: resource_ports: a port 1-65535 and tcp or udp", l);
      // Null means the device has no last contact recorded and passes; an empty text is present
      // but not a time, and fails.
      if (d.last_seen && !RFC3339UTC(*d.last_seen))
        V0FAIL("{}: last_seen {}: RFC 3339 UTC or null", l, Q(*d.last_seen));
      for (auto [dir, rules] :
           {std::pair<std::string_view, const std::vector<Rule>*>{"inbound", &d.firewall.inbound},
            {"outbound", &d.firewall.outbound}})
        for (size_t k = 0; k < rules->size(); ++k)
          if (auto bad = CheckRule((*rules)[k]); !bad.empty())
            V0FAIL("{}: firewall.{}[{}]: {}", l, dir, k, bad);
      if (!IsLowerHex(d.served_config_sha256, 64))
        V0FAIL("{}: served_config_sha256 is 64 lower-case hex", l);
      ++by_status_[d.status];
      // Decommissioned devices count towards their status but not as duplicates, so a replaced
      // machine may share its hostname with the one it replaced.
      if (d.state != DeviceStatus::kDecommissioned) ++folded_[folded];
    }
    return Ok();
  }

  // A bare text, empty when the rule passes.
  static std::string CheckRule(const Rule& r) {
    if (!In(kProtos, r.proto)) return "proto is any, tcp, udp or icmp";
    // With no host the rule needs another peer; local_cidr alone isn't one. With host any, no
    // other peer is required.
    if (r.host.empty()) {
      if (r.group.empty() && r.groups.empty() && r.cidr.empty())
        return "no peer (host, group, groups or cidr)";
    } else if (r.host != "any") {
      return fmt::format(
          "host {}: only host any is expressible by IP (a rule the reader can't express fails "
          "the read)",
          Q(r.host));
    }
    // Both are optional, but each must be a masked prefix when given.
    for (const std::string* c : {&r.cidr, &r.local_cidr})
      if (!c->empty() && !Masked4(*c)) return fmt::format("cidr {}: a masked IPv4 prefix", Q(*c));
    return "";
  }

  Status CountsMatch() {
    for (auto s : kStatuses) {
      int64_t file = 0;
      if (auto it = r_.counts.by_status.find(std::string(s)); it != r_.counts.by_status.end())
        file = it->second;
      // A status that no device has is inserted as 0, so the file must say 0 for it.
      int64_t counted = by_status_[std::string(s)];
      if (file != counted)
        V0FAIL("counts.by_status.{} is {}, the device list has {}", s, file, counted);
    }
    std::vector<std::string> found;
    for (const auto& [h, n] : folded_)
      if (n > 1) found.push_back(h);  // the map keeps them ascending
    // Compares order as well as content, so the file has to list the folded names ascending, each
    // once however many devices share it.
    if (found != r_.counts.duplicate_hostnames)
      V0FAIL(
          "counts.duplicate_hostnames is {}, this reader finds {} (case-folded, by first "
          "label, among devices that aren't decommissioned)",
          FormatList(r_.counts.duplicate_hostnames), FormatList(found));
    return Ok();
  }

  // One decode for the four row types; members the row type lacks refuse.
  template <class Row>
  Status StrictRows(std::string_view member, const std::vector<json::RawJson>& raw,
                    std::vector<Row>* out) {
    // Appends rows in file order, so an index in inf matches the one in the file and later
    // messages can use it. On a failure the rows before it stay in out.
    for (size_t i = 0; i < raw.size(); ++i) {
      Row row;
      if (Status st = json::UnmarshalStrict(raw[i].text, &row); !st)
        V0FAIL("org.{}[{}]: {}", member, i, st.error().text());
      out->push_back(std::move(row));
    }
    return Ok();
  }

  // Compares by slug, so "Main Office" and "main-office" name the same site. It reads lans_, which
  // means the site loop in CheckInfra has to run before any caller.
  bool SiteRef(std::string_view s) const { return lans_.contains(render::nft::SlugifySite(s)); }

  // Decodes the four row lists strictly, then checks sites first, because infra, NAT and egress
  // rows all refer to them. The result is handed to the Read only at the end, so a failed check
  // never leaves half of it there.
  Status CheckInfra() {
    struct Infra inf;
    const Org& org = r_.org;
    KORVEL_TRY(StrictRows("infra", org.infra, &inf.rows));
    KORVEL_TRY(StrictRows("sites", org.sites, &inf.sites));
    KORVEL_TRY(StrictRows("nat", org.nat, &inf.nat));
    KORVEL_TRY(StrictRows("egress", org.egress, &inf.egress));
    for (size_t i = 0; i < inf.sites.size(); ++i) {
      const SiteRow& s = inf.sites[i];
      std::string slug = render::nft::SlugifySite(s.name);
      // Two names that differ but give the same slug count as a repeat, since all later lookups go
      // by slug.
      if (Blank(s.name) || lans_.contains(slug))
        V0FAIL("org.sites[{}]: name {} is empty or repeats a site's", i, Q(s.name));
      // Creates the entry even when the site lists no LAN, which is what makes the site known to
      // SiteRef.
      auto& lans = lans_[slug];
      for (const auto& c : s.lan_cidrs) {
        auto p = Masked4(c);
        if (!p)
          V0FAIL("org.sites[{}] ({}): lan_cidrs {} isn't a masked IPv4 prefix", i, s.name, Q(c));
        lans.push_back(*p);
      }
      // The slice and interface members don't exist in format 1, so there is nothing to check and
      // slices_ stays empty.
      if (!v2_) continue;
      if (s.nat_slice) {
        auto p = Masked4(*s.nat_slice);
        if (!p)
          V0FAIL("org.sites[{}] ({}): nat_slice {} isn't a masked IPv4 prefix", i, s.name,
                 Q(*s.nat_slice));
        slices_[slug] = *p;
      }
      if (Blank(s.lan_iface)) V0FAIL("org.sites[{}] ({}): lan_iface is v0's NIC name", i, s.name);
    }
    // Runs after the site loop so that a slice is also compared with the LANs of sites listed
    // later. Each slice is held against the org prefix, the slices after it, and the LANs of all
    // sites, its own included.
    for (auto a = slices_.begin(); a != slices_.end(); ++a) {
      const auto& [slugA, sa] = *a;
      if (sa.Overlaps(org.prefix))
        V0FAIL("org.sites ({}): nat_slice {} overlaps org.v4_prefix {}", slugA, sa.String(),
               org.prefix.String());
      for (auto b = std::next(a); b != slices_.end(); ++b)
        if (sa.Overlaps(b->second))
          V0FAIL("org.sites ({}): nat_slice {} overlaps site {}'s {}", slugA, sa.String(), b->first,
                 b->second.String());
      for (const auto& [slug, lans] : lans_)
        for (const auto& lan : lans)
          if (sa.Overlaps(lan))
            V0FAIL("org.sites ({}): nat_slice {} overlaps site {}'s LAN {}", slugA, sa.String(),
                   slug, lan.String());
    }
    for (size_t i = 0; i < inf.rows.size(); ++i) {
      const InfraRow& row = inf.rows[i];
      std::string l = fmt::format("org.infra[{}] ({})", i, row.name);
      if (Blank(row.name) || !In(kInfraRoles, Text(row.role)))
        V0FAIL("{}: a name, and role one of {}", l, Join(kInfraRoles));
      // A gateway must name a known site. A relay or lighthouse may leave it empty, but a site it
      // does name must exist.
      if ((row.role == DeviceKind::kGateway || !row.site.empty()) && !SiteRef(row.site))
        V0FAIL("{}: site {} isn't one of org.sites", l, Q(row.site));
      if (v2_ && row.host != (row.role == DeviceKind::kGateway ? "hyperv" : ""))
        V0FAIL("{}: host {}: \"hyperv\" for a gateway, \"\" for a relay or lighthouse", l,
               Q(row.host));
    }
    std::set<IPAddr> seenNAT;
    for (size_t i = 0; i < inf.nat.size(); ++i) {
      const NATRow& n = inf.nat[i];
      std::string l = fmt::format("org.nat[{}] ({})", i, n.nat_v4);
      auto addr = Addr4(n.nat_v4);
      // The insert does the duplicate test: it reports false when an earlier row has the same
      // address.
      if (!addr || !seenNAT.insert(*addr).second)
        V0FAIL("{}: nat_v4 is a dotted-quad IPv4, once", l);
      auto target = Addr4(n.target);
      if (!target) V0FAIL("{}: target {} is a dotted-quad IPv4", l, Q(n.target));
      if (!SiteRef(n.site)) V0FAIL("{}: site {} isn't one of org.sites", l, Q(n.site));
      std::string slug = render::nft::SlugifySite(n.site);
      const auto& lans = lans_.at(slug);
      // A site without any lan_cidrs fails here for every target, as no prefix can contain it.
      if (std::none_of(lans.begin(), lans.end(),
                       [&](const IPPrefix& p) { return p.Contains(*target); }))
        V0FAIL("{}: target {} isn't in site {}'s lan_cidrs", l, n.target, n.site);
      // An empty zone is accepted here, unlike a device's zone, which must be one of org.zones.
      if (!n.zone.empty() && MapZone(n.zone).empty())
        V0FAIL("{}: zone {} is outside decision 280's map", l, Q(n.zone));
      if (v2_) {
        auto slice = slices_.find(slug);
        if (slice == slices_.end())
          V0FAIL("{}: site {} has no nat_slice, so it has no NAT address", l, n.site);
        if (!render::nft::SliceHost(slice->second, *addr))
          V0FAIL("{}: nat_v4 isn't a host address in site {}'s nat_slice {}", l, n.site,
                 slice->second.String());
        // Null and [] differ: the array must be there even when it is empty. Format 1 has no such
        // member, so the loop below falls back to an empty list.
        if (!n.profiles) V0FAIL("{}: profiles is an array ([] for none)", l);
        KORVEL_TRY(SortedUnique(l + ": profiles", *n.profiles));
      }
      for (const auto& p : n.profiles.value_or(std::vector<std::string>{}))
        if (!org.profiles.contains(p))
          V0FAIL("{}: profile {} isn't a key of org.profiles", l, Q(p));
    }
    std::set<std::string, std::less<>> seenEgress;
    for (size_t i = 0; i < inf.egress.size(); ++i) {
      const EgressRow& e = inf.egress[i];
      std::string l = fmt::format("org.egress[{}] ({})", i, e.name);
      if (!policy::egress::SlugOK(e.name) || !seenEgress.insert(e.name).second)
        V0FAIL("{}: name is a lowercase slug, once", l);
      if (!In(kEgressStatuses, e.status))
        V0FAIL("{}: status {} is one of {}", l, Q(e.status), Join(kEgressStatuses));
      if (e.cidrs.empty() || e.anchor_sites.empty())
        V0FAIL("{}: at least one cidr and one anchor site", l);
      for (const auto& c : e.cidrs)
        if (!Masked4(c)) V0FAIL("{}: cidr {} isn't a masked IPv4 prefix", l, Q(c));
      for (const auto& s : e.anchor_sites)
        if (!SiteRef(s)) V0FAIL("{}: site {} isn't one of org.sites", l, Q(s));
      // An empty device_scope passes, whereas cidrs and anchor_sites must each have an entry.
      for (const auto& a : e.device_scope)
        if (!Addr4(a)) V0FAIL("{}: device_scope {} is a dotted-quad IPv4", l, Q(a));
    }
    r_.infra_ = std::move(inf);
    return Ok();
  }

  // The Read being checked is changed in place, so it must outlive the Checker, and Run is meant
  // to be called once per object because the tallies below aren't reset.
  Read& r_;
  bool v2_;
  // Who holds each overlay address, in words that fit an error message. It is moved into the Read
  // once devices and counts have passed, and Read::Taken answers from it.
  std::map<IPAddr, std::string> taken_;
  std::map<std::string, int64_t> by_status_;
  // Devices per folded hostname, without the decommissioned ones. The ordered map is what gives
  // CountsMatch its ascending list.
  std::map<std::string, int64_t> folded_;
  std::map<std::string, std::vector<IPPrefix>> lans_;  // by site slug
  std::map<std::string, IPPrefix> slices_;             // by site slug
};

namespace {

// A null port decodes to nothing: refuse it as the decoder would.
Status NoNullPorts(const Read& r) {
  // Covers the ports of profiles and firewall rules, the places that hold a Port. A device's
  // resource_ports hold plain numbers, and Checker refuses a 0 there by its range.
  auto bad = [] { return Fail(Failf("port null: a number 1-65535")); };
  for (const auto& [name, p] : r.org.profiles)
    for (const auto& port : p.ports)
      if (NullPort(port)) return bad();
  for (const auto& d : r.devices)
    for (const auto* rules : {&d.firewall.inbound, &d.firewall.outbound})
      for (const auto& rule : *rules)
        if (NullPort(rule.port)) return bad();
  return Ok();
}

}  // namespace

Result<Read> Parse(std::string_view content) {
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF")
    return Fail(Failf("a BOM: the file is UTF-8 without one"));
  boost::json::value tree;
  if (Status st = protocol::StrictJSON(content, &tree); !st)
    return Fail(Failf("{}", st.error().text()));
  std::string path;
  // Comes before the shape check, so key or secret material is reported as refused and not as an
  // unknown member.
  KORVEL_TRY(Shape::Refused(tree, path));
  bool v2 = false;
  // Any other format, even a missing or mistyped one, is walked with the format 1 lists. The shape
  // check catches a missing member, and Checker refuses an unknown value later.
  if (auto* o = tree.if_object())
    if (auto* f = o->if_contains("format"); f && f->is_string() && f->get_string() == kFormatV2)
      v2 = true;
  KORVEL_TRY(Shape(v2).Run(tree));
  Read r;
  // Decoded from the text, not the tree: a refused number is quoted as written.
  if (Status st = json::Unmarshal(content, &r); !st) return Fail(Failf("{}", st.error().text()));
  // Must come before Checker, which doesn't look at rule ports and would let an all-zero one
  // through.
  KORVEL_TRY(NoNullPorts(r));
  KORVEL_TRY(Checker(r, v2).Run());
  return r;
}

// Says who holds an address, or gives an empty text when it is free. Only addresses from the read
// are known here.
std::string Read::Taken(IPAddr a) const {
  auto it = taken_.find(a);
  return it == taken_.end() ? "" : it->second;
}

// Returns copies in file order. Revoked and decommissioned devices are left out, and the state
// tested is the one Checker parsed from the status text.
std::vector<Device> Read::Migrating() const {
  std::vector<Device> out;
  for (const auto& d : devices)
    if (d.state == DeviceStatus::kActive || d.state == DeviceStatus::kDormant) out.push_back(d);
  return out;
}

// Keeps the certificate groups other than the three the org names for client, techs and external.
// With techs named "it", the groups [it, lab] give [lab]. The file's sorted order is kept.
std::vector<std::string> Read::Tags(const Device& d) const {
  std::vector<std::string> out;
  const auto& g = org.groups;
  for (const auto& c : d.cert_groups)
    if (c != g.client && c != g.techs && c != g.external) out.push_back(c);
  return out;
}

// Never empty for a device of a parsed read: its zone is one of org.zones, and each of those was
// checked to have a mapping.
std::string Read::Zone(const Device& d) const { return MapZone(d.zone); }

// Lists what blocks going on, and an empty list means nothing does. The rows are only counted: two
// inbound rows give one line that says 2.
std::vector<std::string> Read::Stops() const {
  if (org.external_inbound.empty()) return {};
  return {fmt::format("org.external_inbound has {} rows: no Korvel shape for v0's R5 yet",
                      org.external_inbound.size())};
}

}  // namespace korvel::v0read
