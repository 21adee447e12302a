// Feeds outside bytes to the DNS publish API's request reader: the body of
// a "dns-req" envelope (whole envelopes too), decoded strictly and checked
// against the label, type and value rules for an org caller and for the
// splash. A body that decodes decodes again from its own encoding
// unchanged; a request the rules pass passes again as normalised, with the
// same label.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dnsauth/server.h"
#include "harness.h"
#include "protocol/envelope.h"
#include "strict_round_trip.h"

namespace {

using namespace korvel;

const dnsauth::Server& TheServer() {
  static const dnsauth::Server* s = [] {
    auto* v = new dnsauth::Server();
    v->SplashA = {"192.0.2.10"};
    v->SplashAAAA = {"2001:db8::10"};
    v->ZoneDomain = "orgs.example";
    return v;
  }();
  return *s;
}

void Body(std::string_view body) {
  dnsauth::Req req;
  if (!fuzz::StrictRoundTrip(body, dnsauth::kMaxEnvelope, &req)) return;
  fuzz::Reached("dns request round trip");
  const dnsauth::Caller org{.org = "org_a",
                            .owner = "org_a",
                            .handle = "acme",
                            .alloc = *IPPrefix::Parse("fd00:1:2::/48"),
                            .zone = "acme.orgs.example"};
  const dnsauth::Caller splash{
      .splash = true, .owner = "splash", .handle = "acme", .zone = "acme.orgs.example"};
  for (const dnsauth::Caller& c : {org, splash}) {
    dnsauth::Req r = req;
    if (!TheServer().validate(r, c)) continue;
    dnsauth::Req again = r;
    if (!TheServer().validate(again, c) || again.label != r.label) __builtin_trap();
    fuzz::Reached("dns request valid");
    (void)dnsauth::ChallengeLabelFor(r.label, c.zone);
  }
}

}  // namespace

KORVEL_FUZZ_TARGET(dnsreq) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Body(in);
  Result<protocol::Envelope> env = protocol::ParseEnvelope(in, dnsauth::kMaxEnvelope);
  if (env && env->p == dnsauth::kPurpose)
    if (Result<Bytes> raw = env->Body()) Body(AsText(*raw));
  return 0;
}
