// Every member of the ports that sends, revokes, publishes or wakes
// something outside passes a call on to its implementation only outside a
// dry run, and a dry run answers as the sent call would have.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/dns_config.h"
#include "store/store.h"

namespace korvel::core::ports {
namespace {

// Records each record set and challenge value it is asked to write.
class RecordingPublisher final : public NoDNSPublisher {
 public:
  // Keeps a reference to the caller's list, which must outlive the publisher.
  explicit RecordingPublisher(std::vector<std::string>& calls) : calls_(calls) {}

 private:
  // The test calls the public SetRRSet, and the base class reaches this private override only when
  // the call is really to be sent. A recorded name therefore proves that the call got past the
  // dry-run check.
  Status setRRSet(const Context&, const OrgID&, std::string_view, std::string_view,
                  std::string_view, const std::vector<std::string>&, int64_t, bool) const override {
    // The public name is recorded, not the override's own, because the test compares it with the
    // row's name.
    calls_.push_back("SetRRSet");
    return Ok();
  }
  Status txtAdd(const Context&, const OrgID&, const TXTValue&) const override {
    calls_.push_back("TXTAdd");
    return Ok();
  }
  Status txtRemove(const Context&, const OrgID&, const TXTValue&) const override {
    calls_.push_back("TXTRemove");
    return Ok();
  }

  std::vector<std::string>& calls_;
};

// Puts recording fakes behind the ports, then makes each call twice, first in a dry run and then
// for real, and compares both the answers and what reached the fakes.
TEST(PortsUnderADryRun, NothingIsPassedOnAndTheAnswerIsTheSentCallsOrNone) {
  // Declared before the fakes, since all of them hold it by reference.
  std::vector<std::string> calls;
  testing::FuncIntegrations in;
  in.f.Notify = [&](const Context&, const OrgID&, std::string_view, std::string_view) {
    calls.push_back("Notify");
  };
  in.f.Alarm = [&](const Context&, const std::optional<OrgID>&, std::string_view,
                   std::string_view) { calls.push_back("Alarm"); };
  in.f.Report = [&](std::string_view, const std::map<std::string, std::string>&) {
    calls.push_back("Report");
  };
  in.f.TLSKick = [&] { calls.push_back("TLSKick"); };
  in.f.RevokeTLS = [&](const Context&, std::string_view, std::string_view, bool) {
    calls.push_back("RevokeTLS");
    return Ok();
  };
  in.f.Undelegate = [&](const Context&, std::string_view, std::string_view) -> Result<bool> {
    calls.push_back("Undelegate");
    // True differs from a default bool, so the row's "1" can't come from an empty result.
    return true;
  };
  in.f.RemoveBugIssue = [&](const Context&, std::string_view, int64_t) {
    calls.push_back("RemoveBugIssue");
    return Ok();
  };
  testing::FuncHomeFederation home;
  home.f.HomeNotice = [&](const Context&, const OrgID&, const std::optional<KeyID>&,
                          const std::optional<PersonID>&) { calls.push_back("HomeNotice"); };
  home.f.PurgeNotices = [&](const Context&, const OrgID&) {
    calls.push_back("PurgeNotices");
    return Ok();
  };
  home.f.RevokeGrants = [&](const Context&, const OrgID&) -> Result<RevokedGrants> {
    calls.push_back("RevokeGrants");
    // A count other than zero tells the two paths apart: the sent call answers 2 as given here,
    // while the dry run answers 0 because nothing was revoked.
    return RevokedGrants{.revoked = 2};
  };
  RecordingPublisher pub(calls);
  const OrgID org = ParsedOrg("org_dry");

  // Each call and what it answers, as text.
  struct Call {
    // Must equal the text the matching fake pushes; the loop compares the two.
    std::string name;
    std::function<std::string(const Context&)> make;
    // The two differ only for Report and RevokeGrants, where a dry run answers "0". Calls that
    // return nothing use an empty text for both.
    std::string sent, dry;  // the answer when sent, and in a dry run
  } table[] = {
      {"Notify",
       [&](const Context& c) {
         // Notify returns nothing, so the row can only show through the recorded calls whether it
         // was passed on.
         in.Notify(c, org, "k", "m");
         return std::string();
       },
       "", ""},
      {"Alarm", [&](const Context& c) { return std::to_string(in.Alarm(c, org, "k", "m")); }, "1",
       "1"},
      {"Report", [&](const Context& c) { return std::to_string(in.Report(c, "e", {})); }, "1", "0"},
      {"TLSKick",
       [&](const Context& c) {
         in.TLSKick(c);
         return std::string();
       },
       "", ""},
      {"RevokeTLS",
       [&](const Context& c) {
         return std::to_string(in.ACME()->RevokeTLS(c, org, "PEM", true).has_value());
       },
       "1", "1"},
      {"Undelegate",
       [&](const Context& c) {
         // On failure the error text becomes the answer, so a mismatch prints the reason and not
         // just a wrong flag.
         Result<bool> r = in.ParentZone()->Undelegate(c, "z", "h");
         return r ? std::to_string(*r) : r.error().text();
       },
       "1", "1"},
      {"RemoveBugIssue",
       [&](const Context& c) { return std::to_string(in.RemoveBugIssue(c, "bug", 7).has_value()); },
       "1", "1"},
      {"HomeNotice",
       [&](const Context& c) {
         home.HomeNotice(c, org, std::nullopt, std::nullopt);
         return std::string();
       },
       "", ""},
      {"PurgeNotices",
       [&](const Context& c) { return std::to_string(home.PurgeNotices(c, org).has_value()); }, "1",
       "1"},
      {"RevokeGrants",
       [&](const Context& c) {
         Result<RevokedGrants> r = home.RevokeGrants(c, org);
         return r ? std::to_string(r->revoked) : r.error().text();
       },
       "2", "0"},
      {"SetRRSet",
       [&](const Context& c) {
         // For a status, "1" means success; an error would give "0".
         return std::to_string(
             pub.SetRRSet(c, org, "z", "l", "AAAA", {"fd00::1"}, 1, false).has_value());
       },
       "1", "1"},
      {"TXTAdd",
       [&](const Context& c) { return std::to_string(pub.TXTAdd(c, org, {}).has_value()); }, "1",
       "1"},
      {"TXTRemove",
       [&](const Context& c) { return std::to_string(pub.TXTRemove(c, org, {}).has_value()); }, "1",
       "1"},
  };
  const Context ctx = Context::Background();
  for (const Call& call : table) {
    // Names the row in any failure below, as all rows share the same four checks.
    SCOPED_TRACE(call.name);
    // The previous row's real call left its name in the list, which would otherwise fail the check
    // for an empty one.
    calls.clear();
    // The dry run goes first, while the list is still empty, so whatever it holds afterwards was
    // passed on by mistake.
    EXPECT_EQ(call.make(store::WithDryRun(ctx)), call.dry);
    EXPECT_EQ(calls, std::vector<std::string>{});
    // The same closure with a plain context shows that the fake is connected. Without this half, a
    // row whose fake was never set would pass the dry-run check for the wrong reason.
    EXPECT_EQ(call.make(ctx), call.sent);
    // Comparing the whole list also catches a call passed on twice or to the wrong member.
    EXPECT_EQ(calls, std::vector<std::string>{call.name});
  }
}

}  // namespace
}  // namespace korvel::core::ports
