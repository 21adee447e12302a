// The expiry checks' own dialer and search client as the runner's TLS
// reader and CT source ports (jobs/ports.h), for the control role and
// tests that install them.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "expiry/expiry.h"
#include "jobs/ports.h"

namespace korvel::jobs {

class DialedTLS final : public TLSReader {
 public:
  explicit DialedTLS(expiry::TLSDialer d) : d_(std::move(d)) {}
  Result<Time> NotAfter(const Context& ctx, std::string_view endpoint) const override {
    return d_.NotAfter(ctx, endpoint);
  }

 private:
  expiry::TLSDialer d_;
};
class SearchedCT final : public CTSource {
 public:
  explicit SearchedCT(expiry::CTSearch s) : s_(std::move(s)) {}
  Result<std::vector<expiry::CTEntry>> Entries(const Context& ctx, std::string_view domain,
                                               bool include_expired) const override {
    return s_.Entries(ctx, domain, include_expired);
  }

 private:
  expiry::CTSearch s_;
};

}  // namespace korvel::jobs
