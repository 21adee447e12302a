/*
 * Builds the add and remove callbacks that put an order's challenge values into DNS and take them
 * out again. Both builders first turn the name into its label within the zone, so a name without
 * one fails before anything is published.
 */
#include "names/orgtxt.h"

#include "base/ids.h"
#include "core/core.h"
#include "core/service/dns_config.h"

namespace korvel::names {

acme::TXTWriter orgTXT(std::shared_ptr<const core::DNSPublisher> pub, std::string org,
                       std::string zone) {
  // The flag picks the direction, so both callbacks send the same fields. Everything is captured
  // by value because the writer outlives this call.
  auto write = [pub, org, zone](bool add) {
    return [pub, org, zone, add](const Context& ctx, std::string_view name, std::string_view value,
                                 std::string_view tag) -> Status {
      std::string label = KORVEL_TRY(dnsauth::ChallengeLabelFor(name, zone));
      core::TXTValue txt{.zone = zone,
                         .label = std::move(label),
                         .value = std::string(value),
                         .tag = std::string(tag)};
      // Parsed on each call: a malformed org fails the write, not the building of the writer.
      const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", org));
      return add ? pub->TXTAdd(ctx, id, txt) : pub->TXTRemove(ctx, id, txt);
    };
  };
  return {.Add = write(true), .Remove = write(false)};
}

acme::TXTWriter splashTXT(dnsauth::ZoneTXT z) {
  auto write = [z](bool add) {
    return [z, add](const Context& ctx, std::string_view name, std::string_view value,
                    std::string_view tag) -> Status {
      std::string label = KORVEL_TRY(dnsauth::ChallengeLabelFor(name, z.Zone));
      return add ? z.Add(ctx, label, value, tag) : z.Remove(ctx, label, value, tag);
    };
  };
  return {.Add = write(true), .Remove = write(false)};
}

}  // namespace korvel::names
