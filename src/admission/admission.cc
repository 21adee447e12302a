/*
 * Judges a partner CA in two stages. Input that is not exactly one version-2 CA ends the call at
 * once with a single code; after that the checks go on past a failure and append their codes, so
 * the verdict shows the reasons together and in check order. The registry then selects one of
 * three endings: a listed CA, an unlisted one, or an unlisted one under the override.
 */
#include "admission/admission.h"

#include <algorithm>

#include "base/ip.h"
#include "dadaze/cert/cert.h"

namespace korvel::admission {
namespace {

using dadaze::cert::Certificate;

// The 30 fixed bits leave two free in the second group, so this spans fd14:4fb8 to fd14:4fbb.
const IPPrefix& RegisteredSpace() {
  static const IPPrefix p = *IPPrefix::Parse("fd14:4fb8::/30");
  return p;
}

const std::array<IPPrefix, 4>& PrivateV4() {
  static const std::array<IPPrefix, 4> blocks = {
      *IPPrefix::Parse("10.0.0.0/8"), *IPPrefix::Parse("172.16.0.0/12"),
      *IPPrefix::Parse("192.168.0.0/16"), *IPPrefix::Parse("100.64.0.0/10")};
  return blocks;
}

// At least as long as one of the private blocks, and inside it.
bool PrivateV4Network(const IPPrefix& p) {
  return std::any_of(PrivateV4().begin(), PrivateV4().end(),
                     [&](const IPPrefix& b) { return b.ContainsPrefix(p); });
}

// A network of the list no longer than p that contains p's address.
bool CoveredBy(const IPPrefix& p, const std::vector<IPPrefix>& networks) {
  // One network must cover p alone: two /25 halves do not add up to their /24.
  return std::any_of(networks.begin(), networks.end(),
                     [&](const IPPrefix& n) { return n.ContainsPrefix(p); });
}

// Without a registry just the fixed space counts. Overlap works both ways, so an org's /32 around
// p is found too.
bool OverlapsAllocation(const registry::State* state, const IPPrefix& p) {
  if (p.Overlaps(RegisteredSpace())) return true;
  if (!state) return false;
  for (const auto& [id, org] : state->orgs)
    if (org.allocation && org.allocation->Overlaps(p)) return true;
  return false;
}

bool OnlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Verdict Admit(std::string_view pem, const registry::State* state, std::string_view partner_org,
              std::string_view own_org, const std::set<std::string, std::less<>>& own_cas,
              bool override_unlisted, Time now) {
  Verdict v;
  Result<dadaze::cert::FromPEM> read = dadaze::cert::ParsePEM(pem);
  // The parse result is tested first because the later conditions read through it. Text left after
  // the certificate, such as a second one, is refused.
  if (!read || !OnlyWhiteSpace(read->rest) || !read->cert.IsCA() ||
      read->cert.Version() != dadaze::cert::kVersion2) {
    v.reasons = {std::string(kPemNotDadazeV2CA)};
    return v;
  }
  const Certificate& ca = read->cert;
  v.ca_sha = ca.Fingerprint();
  auto add = [&](std::string_view code) { v.reasons.emplace_back(code); };
  if (now == Time{}) now = Now();

  if (ca.Expired(now)) add(kExpired);
  if (ca.GetCurve() != dadaze::cert::Curve::kCurve25519) add(kCurveNotCurve25519);
  std::vector<IPPrefix> v6;
  // Keeps the code to one entry however many IPv4 networks fail.
  bool v4_bad = false;
  for (const IPPrefix& n : ca.Networks()) {
    if (n.Addr().Is6()) {
      v6.push_back(n);
    } else if (!v4_bad && !PrivateV4Network(n)) {
      v4_bad = true;
      add(kV4NotPrivate);
    }
  }
  for (const IPPrefix& u : ca.UnsafeNetworks()) {
    if (!CoveredBy(u, ca.Networks())) {
      add(kUnsafeOutsideNetworks);
      break;
    }
  }
  if (own_cas.contains(v.ca_sha)) add(kOwnCA);

  const registry::OrgState* partner = nullptr;
  const registry::CAState* partner_ca = nullptr;
  if (state) {
    partner = state->Org(partner_org);
    // Several orgs may list the same fingerprint, and each one other than the partner adds its own
    // wrong_org.
    for (const auto& [id, org] : state->orgs) {
      auto it = org.cas.find(v.ca_sha);
      if (it == org.cas.end()) continue;
      if (id != partner_org) add(kWrongOrg);
      if (id == own_org) add(kOwnCA);
      if (id == partner_org) partner_ca = &it->second;
    }
  }

  // A partner whose record is broken counts as unlisted, even if it lists this CA.
  if (partner && partner_ca && partner->broken.empty()) {
    if (partner_ca->retired) {
      add(kRetired);
    } else if (v6.size() != 1 || !partner->allocation || v6[0] != *partner->allocation) {
      add(kNetworksNotAllocation);
    }
  } else if (!override_unlisted) {
    add(kUnregistered);
  } else if (v6.size() != 1 || v6[0].Bits() != 48 || !v6[0].IsCanonical()) {
    // The size test comes first, so v6[0] exists when it is read.
    add(kNetworksNotAllocation);
  } else if (OverlapsAllocation(state, v6[0])) {
    add(kUnregisteredV6InsideRegisteredSpace);
  }
  v.ok = v.reasons.empty();
  return v;
}

}  // namespace korvel::admission
