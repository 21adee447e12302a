/*
 * Turns an export already read into memory into a plan of devices, leases, edges, names and
 * blocklist entries, with lists of what was skipped and what is wrong. MakePlan runs one Planner
 * through fixed steps, and later steps read what earlier ones stored: the ledger index serves the
 * devices, and the devices' addresses and certificates serve the names and the blocklist. Only an
 * unreadable org range or CA ends the work with an error. Other faults become problems and
 * planning goes on, so one run can report many of them.
 */
#include "importv0/plan.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "core/netpolicy/policy.h"
#include "dadaze/cert/cert.h"
#include "importv0/sites.h"
#include "policy/egress/text.h"
#include "render/nft/v0ruleset.h"

namespace korvel::importv0 {
namespace plan_cc {

// Builds a row whose values are JSON strings, escaped by AppendQuoted, so it reads like a row from
// the export. A repeated key keeps its last value.
Row rowOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Row r;
  for (const auto& [k, v] : kv) {
    std::string q;
    json::AppendQuoted(q, v);
    r[k] = json::RawJson{q};
  }
  return r;
}

Result<dadaze::cert::Certificate> parseCert(std::string_view pem) {
  auto p = dadaze::cert::ParsePEM(pem);
  if (!p) return Fail(p.error());
  return p->cert;
}

}  // namespace plan_cc

using namespace plan_cc;

// NotAfter isn't written, so a reader of this JSON doesn't see the expiry worked out in
// planBlocklist.
void JsonWrite(json::Writer& w, const BlockEntry& b) {
  w.BeginObject();
  w.Key("entry");
  w.String(b.Entry);
  w.Key("form");
  w.String(b.Form);
  w.Key("native");
  json::Write(w, b.Native);
  w.Key("host_key");
  w.Bool(b.HostKey);
  w.EndObject();
}

// Joins two 32-byte coordinates into a 65-byte key: 0x04, the mark of an uncompressed point, then
// x, then y. Swapping them would give another point or none.
Result<protocol::PublicKey> KidFromXY(std::string_view x, std::string_view y) {
  auto dx = HexDecode(x);
  auto dy = HexDecode(y);
  if (!dx || !dy || dx->size() != 32 || dy->size() != 32)
    return Fail("checkin_x / checkin_y must be 64 hex characters each");
  protocol::PublicKey k{.Alg = "es256"};
  k.Raw.push_back(0x04);
  k.Raw.insert(k.Raw.end(), dx->begin(), dx->end());
  k.Raw.insert(k.Raw.end(), dy->begin(), dy->end());
  // The right length doesn't prove that the coordinates form a point of the curve, so the key is
  // validated before it is returned.
  if (Status st = k.Validate(); !st)
    return Fail(Error::Prefix("the check-in key isn't a P-256 point", st.error()));
  return k;
}

// Lowers the text and turns each run of other characters into one dash: "Bob's  Laptop" becomes
// "bob-s-laptop". Dashes already in the text are kept one by one, so "a--b" stays as it is. Text
// without a usable character gives an empty label.
std::string NormalizeLabel(std::string_view s) {
  std::string out;
  bool run = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = detail::DecodeRune(s, i);
    i += n;
    // Lowered before the ASCII test, so a character such as the Kelvin sign, whose lower case is a
    // plain k, is kept. An accented letter ends as a dash.
    char32_t l = char32_t(u_tolower(UChar32(r)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') {
      out += char(l);
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  auto trim = [](std::string& t) {
    size_t a = t.find_first_not_of('-');
    if (a == std::string::npos) {
      t.clear();
      return;
    }
    t = t.substr(a, t.find_last_not_of('-') - a + 1);
  };
  trim(out);
  // 63 is the longest DNS label. The output is ASCII, so the cut can't split a character, but it
  // may leave a dash at the end, hence the second trim.
  if (out.size() >= 64) {
    out.resize(63);
    trim(out);
  }
  return out;
}

// The match is exact: an empty, unknown or capitalized ring such as "Canary" becomes "main".
std::string RingOf(std::string_view r) {
  if (r == "late" || r == "main" || r == "early" || r == "canary") return std::string(r);
  return "main";
}

// Only a revoked device has a revoked certificate; a decommissioned one that kept its staged
// certificate counts as "live".
std::string_view CertState(const PlannedDevice& d) {
  return d.Status == DeviceStatus::kRevoked ? "revoked" : "live";
}

namespace plan_cc {

// One export's plan as it is built: the plan, and what the later steps read
// of the earlier ones (the ledger's lines by key and address, the staged
// certificates' fingerprints and expiries, the addresses taken).
class Planner {
 public:
  // Keeps references to the export and the plan, and later pointers into the export's ledger, so
  // both must outlive the planner and the ledger must not change meanwhile.
  Planner(const Export& e, Time wall, Plan& p) : e_(e), wall_(wall), p_(p) {}

  // The org's range and CA; an error ends the plan.
  Status readOrg();
  void indexLedger();
  void planDevices();
  void planLighthouses();
  void planInfra();
  // The sites' keys and ranges, and the NAT rows inside their slices.
  void checkSites();
  void planNames();
  void planBlocklist();

 private:
  void problem(std::string t) { p_.Problems.push_back(std::move(t)); }
  // Depends on p_.CIDR, which readOrg sets; no other step may run before it.
  bool inRange(const IPAddr& a) const { return a.valid() && a.Is4() && p_.CIDR.Contains(a); }
  // Records the address as well, so planLighthouses and planInfra don't lease it again. It doesn't
  // itself refuse an address leased before. The set is filled first because the move empties l.
  void lease(PlannedLease l) {
    leased_.insert(l.IP);
    p_.Leases.push_back(std::move(l));
  }
  // A device row leased, skipped or refused: true when it was.
  bool leaseOrSkip(const Row& row, const IPAddr& ip, const std::string& addr,
                   const std::string& role, std::optional<V0Role> kind, const std::string& status,
                   const Result<V0DeviceStatus>& v0_status);
  // The row's staged certificate, or why a device without one is left out;
  // false when it is.
  bool stagedCert(const DeviceLine& d, const std::string& addr, const std::string& status,
                  PlannedDevice& pd);
  void planDevice(const DeviceLine& d);
  void resolveBlock(const std::string& entry, BlockEntry& b);

  const Export& e_;
  const Time wall_;
  Plan& p_;
  // Fingerprint computed from ca.crt by readOrg; staged certificates must name it as their issuer.
  std::string caFP_;
  std::string ring_;
  std::map<std::string, std::vector<const Row*>> ledgerByPK_;
  std::map<std::string, std::string> ledgerByIP_;
  std::map<std::string, std::string> certFPs_;  // predecessor cert fingerprint -> native
  std::map<std::string, Time> notAfter_;        // native fingerprint -> expiry
  std::set<std::string> hostKeys_;              // V0PubkeyFP of staged keys
  // Addresses of devices that passed every check. Names may point only at these, and a repeated
  // address is found here.
  std::set<IPAddr> deviceIPs_;
  std::set<IPAddr> leased_;
};

Status Planner::readOrg() {
  p_.Slug = e_.Org.slug;
  auto cidr = IPPrefix::Parse(e_.Org.cidr);
  if (!cidr) return Fail(Error::Prefix("org cidr", cidr.error()));
  p_.CIDR = cidr->Masked();
  auto ca = parseCert(e_.CAPEM);
  if (!ca) return Fail(Error::Prefix("ca.crt", ca.error()));
  caFP_ = ca->Fingerprint();
  p_.CANotAfter = ca->NotAfter();
  // A mismatch is recorded without ending the plan, and an empty ca_fp isn't compared. Later
  // checks use the computed fingerprint in either case.
  if (!e_.Org.ca_fp.empty() && e_.Org.ca_fp != caFP_)
    problem(fmt::format("org.json ca_fp {} isn't ca.crt's fingerprint {}", e_.Org.ca_fp, caFP_));
  return Ok();
}

void Planner::indexLedger() {
  for (const Row& l : e_.Ledger) {
    // Several lines can share a host key and all are kept, since a block on that key covers each
    // certificate issued for it.
    ledgerByPK_[str(l, "pubkey_fp")].push_back(&l);
    // By address the last line wins, so a reissued address leads to the key of its latest line.
    if (std::string ip = str(l, "dadaze_ip"); !ip.empty()) ledgerByIP_[ip] = str(l, "pubkey_fp");
  }
  ring_ = RingOf(e_.Org.agent_ring);
}

bool Planner::leaseOrSkip(const Row& row, const IPAddr& ip, const std::string& addr,
                          const std::string& role, std::optional<V0Role> kind,
                          const std::string& status, const Result<V0DeviceStatus>& v0_status) {
  const bool infra = kind && V0Infra(*kind);
  // Comes before the role checks, so a row still being allocated is leased even under an unknown
  // role. Role "x" with status "reserved" gives purpose "v0-reserved" and reason "x reserved".
  if (v0_status &&
      (*v0_status == V0DeviceStatus::kAllocating || *v0_status == V0DeviceStatus::kReserved)) {
    lease({.IP = ip,
           .Purpose = infra ? "infra" : "v0-" + status,
           .Row = row,
           .Reason = role + " " + status});
    p_.Counts["leases"]++;
    return true;
  }
  // An infra row holds its address whatever its status and never becomes a device; planLighthouses
  // and planInfra make the edges.
  if (infra) {
    lease({.IP = ip, .Purpose = "infra", .Row = row, .Reason = role + " " + status});
    p_.Counts["leases"]++;
    return true;
  }
  // The row is dropped but its address stays taken until 24 hours after wall. It counts as skipped
  // and not among the leases.
  if (kind == V0Role::kTech) {
    lease({.IP = ip,
           .Purpose = "tech",
           .Held = wall_ + std::chrono::hours(24),
           .Row = row,
           .Reason = "tech row: not imported, expires within 10 h"});
    p_.Skipped.push_back(
        {SkipKind::kDevice, addr, "tech row (bridge-tech, then Korvel JIT); lease held 24 h"});
    p_.Counts["skipped"]++;
    return true;
  }
  if (!kind) {
    // Returns true although nothing was leased: the row is dealt with, and planDevice must not go
    // on with it.
    problem(fmt::format("device {}: unknown role {}", addr, Quote(role)));
    return true;
  }
  return false;
}

bool Planner::stagedCert(const DeviceLine& d, const std::string& addr, const std::string& status,
                         PlannedDevice& pd) {
  if (!d.staged_cert.empty()) {
    auto c = parseCert(d.staged_cert);
    if (!c) {
      problem(fmt::format("device {}: staged cert: {}", addr, c.error().text()));
      return false;
    }
    // A certificate of another CA is refused before anything is indexed, so it can't lend its
    // fingerprints to the blocklist.
    if (c->Issuer() != caFP_) {
      problem(fmt::format("device {}: staged cert isn't from the org's CA", addr));
      return false;
    }
    pd.HostPub = c->PublicKey();
    pd.CertPEM = d.staged_cert;
    pd.CertFP = c->Fingerprint();
    // Two old names lead to one native fingerprint: the one recomputed from the certificate and
    // the one the row recorded. emplace keeps the first entry when a name repeats.
    certFPs_.emplace(policy::egress::V0CanonicalCertFP(d.staged_cert), pd.CertFP);
    if (std::string fp = str(d.row, "issued_cert_fp"); !fp.empty()) certFPs_.emplace(fp, pd.CertFP);
    notAfter_[pd.CertFP] = c->NotAfter();
    hostKeys_.insert(policy::egress::V0PubkeyFP(pd.HostPub));
    return true;
  }
  // Without a certificate a decommissioned device is merely skipped, while one in another state is
  // a problem. Externals are judged below.
  if (!pd.External) {
    if (pd.Status == DeviceStatus::kDecommissioned) {
      p_.Skipped.push_back({SkipKind::kDevice, addr, "decommissioned with no staged cert"});
      p_.Counts["skipped"]++;
    } else {
      problem(fmt::format("device {} is {} with no staged cert", addr, status));
    }
    return false;
  }
  // Reads LedgerPK, so planDevice must fill it before this call. An external that passes keeps an
  // empty HostPub and CertPEM, which resolveBlock allows for.
  if (pd.LedgerPK.empty()) {
    problem(fmt::format(
        "external {}: no staged cert and no ledger line: its host key can't be checked", addr));
    return false;
  }
  return true;
}

void Planner::planDevice(const DeviceLine& d) {
  const Row& row = d.row;
  const std::string addr = str(row, "RowKey");
  auto ip = IPAddr::Parse(addr);
  if (!ip || !inRange(*ip)) {
    problem(fmt::format("device row {}: address isn't in the org's {}", Quote(addr), e_.Org.cidr));
    return;
  }
  // Counts rows inside the org's range, including those leased, skipped or refused further on.
  p_.Counts["rows"]++;
  const std::string role = str(row, "role"), status = str(row, "status");
  const std::optional<V0Role> kind = FindEnum<V0Role>(role);
  const Result<V0DeviceStatus> v0_status = ParseEnum<V0DeviceStatus>(status);
  if (leaseOrSkip(row, *ip, addr, role, kind, status, v0_status)) return;
  // The four states a native device keeps carry over under their own texts.
  const Result<DeviceStatus> native = ParseEnum<DeviceStatus>(status);
  // Allocating and reserved rows have left by now, so a status must be known both to v0 and to the
  // native device to pass.
  if (!v0_status || !native) {
    problem(fmt::format("device {}: unknown status {}", addr, Quote(status)));
    return;
  }
  auto key = KidFromXY(str(row, "checkin_x"), str(row, "checkin_y"));
  if (!key) {
    problem(fmt::format("device {}: {}", addr, key.error().text()));
    return;
  }
  // Two rows at one address would make the second overwrite the first
  // device: refuse the export instead.
  if (deviceIPs_.contains(*ip)) {
    problem(fmt::format("device row {}: address repeats an earlier row", Quote(addr)));
    return;
  }
  PlannedDevice pd{.IP = *ip, .Key = std::move(*key)};
  pd.Name = str(row, "name");
  if (pd.Name.empty()) pd.Name = p_.Slug + "-" + addr;
  pd.Hostname = str(row, "hostname");
  pd.Status = *native;
  pd.Groups = list(row, "groups");
  pd.Zone = str(row, "zone");
  if (pd.Zone.empty()) pd.Zone = "user";
  pd.Posture = str(row, "posture");
  if (pd.Posture.empty()) pd.Posture = "overlayonly";
  pd.Profiles = list(row, "profiles");
  pd.Agent = {{"version", str(row, "agent_version")},
              {"os", str(row, "agent_os")},
              {"arch", str(row, "agent_arch")},
              {"dadaze", str(row, "observed_dadaze_version")},
              {"identity_backend", str(row, "agent_identity_backend")},
              {"transport", "legacy"}};
  pd.Ring = ring_;
  pd.Row = row;
  pd.External = kind == V0Role::kExternal;
  // Looked up by the row's address text, so the ledger must spell the address the same way.
  if (auto it = ledgerByIP_.find(addr); it != ledgerByIP_.end()) pd.LedgerPK = it->second;
  if (!stagedCert(d, addr, status, pd)) return;
  // Replaces the groups the row listed: an external ends with this one only.
  if (pd.External) pd.Groups = {"external"};
  // Taken only once the device is accepted, so a refused row neither blocks a later row at its
  // address nor becomes the target of a name.
  deviceIPs_.insert(*ip);
  p_.Devices.push_back(std::move(pd));
  p_.Counts["devices"]++;
}

void Planner::planDevices() {
  for (const DeviceLine& d : e_.Devices) planDevice(d);
}

// Lighthouses of the policy, numbered in text order; a refused one still
// uses up its number.
void Planner::planLighthouses() {
  auto pol = json::Parse(e_.Org.policy.text);
  // A policy that is missing, unreadable or not an object means no lighthouses here and is not
  // reported as a problem.
  if (!pol || !pol->is_object()) return;
  std::map<std::string, std::string> lh;
  if (const auto* m = pol->as_object().if_contains("lighthouse_endpoints"); m && m->is_object()) {
    bool ok = true;
    for (const auto& [k, v] : m->as_object()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      lh[std::string(k)] = std::string(v.as_string());
    }
    // One endpoint that isn't a string discards the whole set, not just that entry.
    if (!ok) lh.clear();
  }
  int n = 0;
  for (const auto& [addr, endpoint] : lh) {
    ++n;
    auto ip = IPAddr::Parse(addr);
    if (!ip || !inRange(*ip)) {
      problem(fmt::format("lighthouse {} isn't in the org's range", Quote(addr)));
      continue;
    }
    p_.Edge.push_back({.Name = fmt::format("lighthouse-{}", n),
                       .Kind = "lighthouse",
                       .IP = *ip,
                       .Row = rowOf({{"overlay", addr}, {"underlay", endpoint}})});
    // The address may already be leased through an infra device row. The edge is recorded either
    // way, but the lease is made once and the first one keeps its reason.
    if (!leased_.contains(*ip))
      lease({.IP = *ip,
             .Purpose = "infra",
             .Row = rowOf({{"lighthouse", addr}}),
             .Reason = "lighthouse"});
  }
}

void Planner::planInfra() {
  for (const RowLine& r : e_.Infra) {
    // Rows of other clients are passed over without a trace; they are no fault of this org.
    if (str(r.row, "client") != p_.Slug) continue;
    const std::string key = str(r.row, "RowKey"), overlay = str(r.row, "overlay"),
                      role = str(r.row, "role");
    auto ip = IPAddr::Parse(overlay);
    if (!ip || !inRange(*ip)) {
      problem(fmt::format("infra {}: overlay {} isn't in the org's range", key, Quote(overlay)));
      continue;
    }
    if (const std::optional<V0Role> kind = FindEnum<V0Role>(role); !kind || !V0Infra(*kind)) {
      p_.Skipped.push_back({SkipKind::kInfra, key, "role " + role + " isn't an edge kind"});
      continue;
    }
    p_.Edge.push_back(
        {.Name = key, .Kind = role, .IP = *ip, .Site = str(r.row, "site"), .Row = r.row});
    // Runs after planLighthouses, so a machine listed in both places gets two edges and one lease.
    if (!leased_.contains(*ip))
      lease({.IP = *ip, .Purpose = "infra", .Row = r.row, .Reason = role});
  }
}

void Planner::checkSites() {
  std::set<std::string> siteKeys;
  // All keys are gathered before the edges are checked, including those of sites refused below, so
  // a bad range doesn't also make its edges look orphaned.
  for (const RowLine& s : e_.Sites) siteKeys.insert(str(s.row, "RowKey"));
  for (const PlannedEdge& ed : p_.Edge)
    if (!ed.Site.empty() && !siteKeys.contains(ed.Site))
      problem(
          fmt::format("infra {}: site {} isn't one of the org's sites", ed.Name, Quote(ed.Site)));

  // The overlay prefix is reserved from the start, so no site may claim part of it.
  core::NamedRanges reserved{{"the org's overlay IPv4 prefix", p_.CIDR}};
  std::vector<core::SiteRanges> accepted;
  std::map<std::string, std::optional<IPPrefix>> slices;
  for (const RowLine& s : e_.Sites) {
    auto read = siteRanges(s.row);
    if (!read) {
      problem(read.error().text());
      continue;
    }
    core::SiteRanges sr{.Name = read->ID, .LANs = read->LANs, .Slice = read->Slice};
    // A false status is the clash. A site is compared with those accepted before it, so of two
    // overlapping sites the later in the file is reported. A refused site never joins the list and
    // can't cause further clashes.
    if (auto clash = core::SiteRangeClash(reserved, accepted, sr); !clash) {
      problem(fmt::format("site {}: {}", read->ID, clash.error().text()));
      continue;
    }
    accepted.push_back(sr);
    slices[read->ID] = read->Slice;
  }

  const std::string prefix = p_.Slug + "|";
  for (const RowLine& n : e_.NAT) {
    std::string site = str(n.row, "PartitionKey");
    // The key may carry the org's slug: "acme|hq" becomes "hq" for slug "acme", and a key without
    // the prefix is used as it stands.
    if (site.starts_with(prefix)) site = site.substr(prefix.size());
    auto it = slices.find(site);
    // The site is unknown or was refused above, so its NAT rows add no further problem.
    if (it == slices.end()) continue;
    const std::string key = str(n.row, "RowKey");
    auto ip = IPAddr::Parse(key);
    // A site without a slice refuses each of its NAT rows; that test must come before the slice is
    // dereferenced.
    if (!ip || !it->second || !render::nft::SliceHost(*it->second, *ip))
      problem(
          fmt::format("NAT {} at site {}: not a host address in the site's NAT slice", key, site));
  }
}

// Names: by label, file order kept inside a label.
void Planner::planNames() {
  std::map<std::string, std::vector<const Row*>> byLabel;
  for (const RowLine& n : e_.Names) {
    std::string label = NormalizeLabel(str(n.row, "RowKey"));
    if (label.empty()) {
      p_.Skipped.push_back({SkipKind::kName, str(n.row, "RowKey"), "normalizes to an empty label"});
      continue;
    }
    byLabel[label].push_back(&n.row);
  }
  // A label is planned only when a single name claims it. "Web 1" and "web-1" both give "web-1",
  // so neither is imported and the skip lists both keys.
  for (const auto& [label, rows] : byLabel) {
    if (rows.size() == 1) {
      const Row& r = *rows[0];
      const std::string target = str(r, "overlay_ip");
      auto ip = IPAddr::Parse(target);
      // Only an imported device will do: a name pointing at a lighthouse, an infra address or a
      // mere lease is skipped.
      if (!ip || !deviceIPs_.contains(*ip)) {
        p_.Skipped.push_back({SkipKind::kName, str(r, "RowKey"),
                              "points at " + target + ", which is no imported device"});
        continue;
      }
      p_.Names.push_back({.Label = label, .Hostname = str(r, "RowKey"), .IP = *ip});
      continue;
    }
    std::string keys;
    for (const Row* r : rows) keys += (keys.empty() ? "" : ", ") + str(*r, "RowKey");
    p_.Skipped.push_back({SkipKind::kName, label,
                          "collision: " + keys + " normalize to the same label (not merged)"});
  }
}

// A blocklist entry's form and the native fingerprints it stands for.
void Planner::resolveBlock(const std::string& entry, BlockEntry& b) {
  const bool hex = IsLowerHex(entry);
  // Taken as it stands, even if no planned device has that fingerprint. The test wants lower case,
  // so the same digits in capitals are invalid.
  if (hex && entry.size() == 64) {
    b.Form = "native";
    b.Native = {entry};
    return;
  }
  if (!hex || entry.size() != 32) {
    b.Form = "invalid";
    problem(fmt::format("blocklist entry {} is neither 32 nor 64 hex", Quote(entry)));
    return;
  }
  // A certificate match wins over a host key match and yields one fingerprint. The ledger comes
  // next, and the staged keys catch a host key that the ledger doesn't list.
  if (auto it = certFPs_.find(entry); it != certFPs_.end()) {
    b.Form = "cert_fp";
    b.Native = {it->second};
  } else if (auto lt = ledgerByPK_.find(entry); lt != ledgerByPK_.end()) {
    b.Form = "pubkey_fp";
    b.HostKey = true;
    for (const Row* l : lt->second)
      if (std::string fp = str(*l, "dadaze_cert_fp"); !fp.empty()) b.Native.push_back(fp);
  } else if (hostKeys_.contains(entry)) {
    b.Form = "pubkey_fp";
    b.HostKey = true;
  } else {
    // Native stays empty, but the caller still adds the entry to the plan, so the original text
    // isn't lost.
    b.Form = "unresolved";
    problem(fmt::format("blocklist entry {} resolves to nothing (kept as a raw refusal)", entry));
  }
  // Runs for both host key branches and adds planned devices with the same key. The ledger may
  // have named the same certificates already, so planBlocklist removes repeats.
  if (b.Form == "pubkey_fp")
    for (const PlannedDevice& d : p_.Devices)
      if (!d.HostPub.empty() && policy::egress::V0PubkeyFP(d.HostPub) == entry)
        b.Native.push_back(d.CertFP);
}

void Planner::planBlocklist() {
  for (const std::string& entry : e_.Blocklist.fingerprints) {
    BlockEntry b{.Entry = entry, .NotAfter = p_.CANotAfter};
    resolveBlock(entry, b);
    std::vector<std::string> once;
    // Keeps the first of each fingerprint in the order found. The strings are moved out, which is
    // harmless because Native is replaced right after.
    for (std::string& fp : b.Native)
      if (std::find(once.begin(), once.end(), fp) == once.end()) once.push_back(std::move(fp));
    b.Native = std::move(once);
    for (const std::string& fp : b.Native)
      if (auto it = notAfter_.find(fp); it != notAfter_.end() && it->second < b.NotAfter)
        b.NotAfter = it->second;
    p_.Blocklist.push_back(std::move(b));
  }
}

}  // namespace plan_cc

Result<Plan> MakePlan(const Export& e, Time wall) {
  Plan p;
  Planner planner(e, wall, p);
  // Comes first because the other steps need the range and the CA; its error is the only one that
  // makes MakePlan fail.
  KORVEL_TRY(planner.readOrg());
  planner.indexLedger();
  // Must follow indexLedger and precede the rest: edges check the leases made here, and names and
  // blocklist entries resolve against the devices.
  planner.planDevices();
  planner.planLighthouses();
  planner.planInfra();
  planner.checkSites();
  planner.planNames();
  planner.planBlocklist();
  std::stable_sort(p.Devices.begin(), p.Devices.end(),
                   [](const PlannedDevice& a, const PlannedDevice& b) { return a.IP < b.IP; });
  // Leases can repeat an address, as when two allocating rows share one; the stable sort keeps
  // those in the order they were made.
  std::stable_sort(p.Leases.begin(), p.Leases.end(),
                   [](const PlannedLease& a, const PlannedLease& b) { return a.IP < b.IP; });
  return p;
}

}  // namespace korvel::importv0
