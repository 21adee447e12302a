// The DNS settings of Core and the DNS publisher's operations. The control
// role builds both before start-up; they are only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

// One challenge value: its zone, its label inside the zone, the value and
// the tag of the order it is for.
struct TXTValue {
  std::string zone, label, value, tag;
};

// The DNS publisher's operations. A record set names its org, zone and
// label inside the zone; a "set" carries the name's generation and whether
// it is gated (points at the splash). A dry run (store::IsDryRun) writes
// nothing: the three writes check it here, once, and answer done without
// calling the implementation's private member.
class DNSPublisher {
 public:
  virtual ~DNSPublisher() = default;
  Status SetRRSet(const Context& ctx, const OrgID& org, std::string_view zone,
                  std::string_view label, std::string_view type,
                  const std::vector<std::string>& values, int64_t generation, bool gated) const;
  Status TXTAdd(const Context& ctx, const OrgID& org, const TXTValue& txt) const;
  Status TXTRemove(const Context& ctx, const OrgID& org, const TXTValue& txt) const;
  // The DS record texts of an org's signed zone.
  virtual Result<std::vector<std::string>> ZoneDS(const Context& ctx, const OrgID& org,
                                                  std::string_view zone) const = 0;

 private:
  virtual Status setRRSet(const Context& ctx, const OrgID& org, std::string_view zone,
                          std::string_view label, std::string_view type,
                          const std::vector<std::string>& values, int64_t generation,
                          bool gated) const = 0;
  virtual Status txtAdd(const Context& ctx, const OrgID& org, const TXTValue& txt) const = 0;
  virtual Status txtRemove(const Context& ctx, const OrgID& org, const TXTValue& txt) const = 0;
};

// What NoDNSPublisher's SetRRSet answers: a name publish then reports
// "none", as with no publisher at all.
inline const Error kErrNoRecordSets = NewError("the DNS publisher sets no record sets");

// A publisher that offers none of the operations: SetRRSet answers
// kErrNoRecordSets, the challenge values "names: the DNS publisher writes
// no challenge values", ZoneDS (a publisher that is not the system's own
// DNS offers no DS) "this instance has no Korvel DNS publisher" as a
// refusal. A fake overrides what its test needs.
class NoDNSPublisher : public DNSPublisher {
 public:
  Result<std::vector<std::string>> ZoneDS(const Context& ctx, const OrgID& org,
                                          std::string_view zone) const override;

 private:
  Status setRRSet(const Context& ctx, const OrgID& org, std::string_view zone,
                  std::string_view label, std::string_view type,
                  const std::vector<std::string>& values, int64_t generation,
                  bool gated) const override;
  Status txtAdd(const Context& ctx, const OrgID& org, const TXTValue& txt) const override;
  Status txtRemove(const Context& ctx, const OrgID& org, const TXTValue& txt) const override;
};

// The DNS settings. Core's default (NoDNS) is an empty record: no suffix
// (ZoneDomain then answers the fixed org zone domain), no name servers or
// splash addresses, and no publisher.
struct DNSConfig {
  std::string Suffix;
  std::vector<std::string> NS;
  std::vector<std::string> SplashA;
  std::vector<std::string> SplashAAAA;
  std::shared_ptr<const DNSPublisher> Publisher;  // absent: no publisher
};

}  // namespace korvel::core
