// What zone tls renew asks of the TLS issuer: one org's certificate orders
// now. The issuer is its own subsystem; the DNS client wiring sets
// Server::TLS when it builds one; a server without it holds NoTLSIssuer,
// which refuses the verb ("ACME isn't configured on this instance"). Set
// once at start, then only read from any request task.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/service/errors.h"

namespace korvel::adminapi {

// The outcome of one org's orders: texts that each name a device and a
// zone, and each failed one's reason.
struct TLSResult {
  std::vector<std::string> issued;
  std::vector<std::string> renewed;
  std::vector<std::string> held;  // waiting out a back-off
  std::map<std::string, std::string> failed;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"issued", "renewed", "held",
                                                                  "failed"};
};
BOOST_DESCRIBE_STRUCT(TLSResult, (), (issued, renewed, held, failed))

struct TLSIssuer {
  virtual ~TLSIssuer() = default;
  // Orders the org's certificates (one device's when device is set): force
  // orders each whatever its renewal state, due_check waits out the
  // back-offs. The result stands beside a failure.
  virtual core::Answered<TLSResult> ReconcileOrg(const Context& ctx, const OrgID& org,
                                                 std::string_view device, bool force,
                                                 bool due_check, std::string_view actor) = 0;
};

// An instance without ACME: zone tls renew refuses "ACME isn't configured on
// this instance".
class NoTLSIssuer final : public TLSIssuer {
 public:
  core::Answered<TLSResult> ReconcileOrg(const Context& ctx, const OrgID& org,
                                         std::string_view device, bool force, bool due_check,
                                         std::string_view actor) override;
};

}  // namespace korvel::adminapi

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::adminapi::TLSResult);
