#include "names/orgtxt.h"

#include "core/core.h"
#include "core/service/dns_config.h"

namespace korvel::names {

acme::TXTWriter orgTXT(std::shared_ptr<const core::DNSPublisher> pub, std::string org,
                       std::string zone, std::string tag) {
  auto write = [pub, org, zone, tag](bool add) {
    return [pub, org, zone, tag, add](const Context& ctx, std::string_view name,
                                      std::string_view value) -> Status {
      std::string label = KORVEL_TRY(dnsauth::ChallengeLabelFor(name, zone));
      const auto& op = add ? pub->TXTAdd : pub->TXTRemove;
      if (!op) return Fail("names: the DNS publisher writes no challenge values");
      return op(ctx, org, zone, label, value, tag);
    };
  };
  return {.Add = write(true), .Remove = write(false)};
}

acme::TXTWriter splashTXT(dnsauth::ZoneTXT z, std::string tag) {
  auto write = [z, tag](bool add) {
    return
        [z, tag, add](const Context& ctx, std::string_view name, std::string_view value) -> Status {
          std::string label = KORVEL_TRY(dnsauth::ChallengeLabelFor(name, z.Zone));
          return add ? z.Add(ctx, label, value, tag) : z.Remove(ctx, label, value, tag);
        };
  };
  return {.Add = write(true), .Remove = write(false)};
}

}  // namespace korvel::names
