#include "core/service/dns_config.h"

#include "core/service/errors.h"

namespace korvel::core {

std::shared_ptr<DNSConfig> NoDNS() { return std::make_shared<DNSConfig>(); }

Status NoDNSPublisher::SetRRSet(const Context&, const OrgID&, std::string_view, std::string_view,
                                std::string_view, const std::vector<std::string>&, int64_t,
                                bool) const {
  return Fail(kErrNoRecordSets);
}

Status NoDNSPublisher::TXTAdd(const Context&, const OrgID&, const TXTValue&) const {
  return Fail("names: the DNS publisher writes no challenge values");
}

Status NoDNSPublisher::TXTRemove(const Context& ctx, const OrgID& org, const TXTValue& txt) const {
  return TXTAdd(ctx, org, txt);
}

Result<std::vector<std::string>> NoDNSPublisher::ZoneDS(const Context&, const OrgID&,
                                                        std::string_view) const {
  return Fail(Refusef("this instance has no Korvel DNS publisher"));
}

}  // namespace korvel::core
