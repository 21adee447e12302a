/*
 * Implements the dry-run gate in front of a DNS publisher's writes, and a publisher that declines
 * every operation. The public calls return success early on a dry run and otherwise forward to the
 * private virtual members.
 */
#include "core/service/dns_config.h"

#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {

// Each call makes a new, separate record whose Publisher is null, so test it before use.
std::shared_ptr<DNSConfig> NoDNS() { return std::make_shared<DNSConfig>(); }

Status DNSPublisher::SetRRSet(const Context& ctx, const OrgID& org, std::string_view zone,
                              std::string_view label, std::string_view type,
                              const std::vector<std::string>& values, int64_t generation,
                              bool gated) const {
  // On a dry run even NoDNSPublisher reports success, because its refusal is never reached.
  if (store::IsDryRun(ctx)) return Ok();
  return setRRSet(ctx, org, zone, label, type, values, generation, gated);
}

Status DNSPublisher::TXTAdd(const Context& ctx, const OrgID& org, const TXTValue& txt) const {
  if (store::IsDryRun(ctx)) return Ok();
  return txtAdd(ctx, org, txt);
}

Status DNSPublisher::TXTRemove(const Context& ctx, const OrgID& org, const TXTValue& txt) const {
  if (store::IsDryRun(ctx)) return Ok();
  return txtRemove(ctx, org, txt);
}

Status NoDNSPublisher::setRRSet(const Context&, const OrgID&, std::string_view, std::string_view,
                                std::string_view, const std::vector<std::string>&, int64_t,
                                bool) const {
  return Fail(kErrNoRecordSets);
}

Status NoDNSPublisher::txtAdd(const Context&, const OrgID&, const TXTValue&) const {
  return Fail("names: the DNS publisher writes no challenge values");
}

Status NoDNSPublisher::txtRemove(const Context& ctx, const OrgID& org, const TXTValue& txt) const {
  // This call is virtual: a subclass that overrides only txtAdd changes what removal does too.
  return txtAdd(ctx, org, txt);
}

Result<std::vector<std::string>> NoDNSPublisher::ZoneDS(const Context&, const OrgID&,
                                                        std::string_view) const {
  return Fail(Refusef("this instance has no Korvel DNS publisher"));
}

}  // namespace korvel::core
