// The native overlay configuration of one machine: the builder, the inbound
// firewall entries it renders from the org's rules, and the validator that
// every configuration passes before it leaves. Pure functions of their
// arguments: any number may run at once over one shared profile.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "render/dadaze/model.h"
#include "render/dadaze/yaml.h"
#include "render/profile/korvel.h"

namespace korvel::render::dadaze {

using profile::KorvelProfile;

// The configuration of d, validated, or the first refusal.
Result<M> BuildKorvel(const KorvelProfile& p, const Org& org, const Device& d, const Options& opts);

// The kind of a machine that has an overlay configuration, from its text:
// endpoint, mobile, gateway, relay, lighthouse or fedlighthouse, exact and
// case-sensitive. Any other text ("Endpoint", "nat", "splash") is refused as
// BuildKorvel refuses such a device: "render: unknown device kind %q".
Result<DeviceKind> RenderKind(std::string_view text);

// The device's inbound entries from the org's rules, given the partner CAs
// the render trusts.
List RuleInbound(const KorvelProfile& p, const Org& org, const Device& d,
                 const std::vector<Partner>& partners);
// One rule's entries for d; possibly none.
List RenderRule(const KorvelProfile& p, const std::vector<Partner>& partners, const Rule& r,
                const Org& org, const Device& d);
// RenderRule's entries appended to out, with local_cidr (empty: none) in
// place of the rule's own; a gateway's NAT addresses use it.
void AppendRuleEntries(List& out, const std::vector<Partner>& partners, const Rule& r,
                       const Org& org, const Device& d, std::string_view local_cidr);
// Whether r may reach d by d's zone.
bool ZoneAdmits(const Rule& r, const Org& org, const Device& d);
// in with an ICMP entry appended for each own and partner CA that has none.
List WithLighthouseICMP(List in, const std::vector<Partner>& partners, const Org& org);
// Whether e is exactly {port: any, proto: icmp, ca_sha: sha}.
bool IsLighthouseICMP(const Value& e, std::string_view sha);

// Every problem of a rendered configuration, joined into one error "render:
// invalid config for <device>: <lines>".
Status ValidateKorvel(const KorvelProfile& p, const M& config, const Org& org, const Device& d,
                      const std::vector<Partner>& partners);

}  // namespace korvel::render::dadaze
