// Test-only: an EdgePlane port whose calls go to functions a test sets,
// each unset one passing to the plane installed before it (the built one
// after InitEdge, else the default). FakeEdge(core) installs one on the
// Core (once) and hands back its functions; set them before the code under
// test runs. Unbuilt(&EdgePlane::X) is a function that answers as the
// default does, for a test of the unbuilt case.
#pragma once

#include <functional>
#include <memory>

#include "base/ids.h"
#include "core/core.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/unbuilt.h"

namespace korvel::core::ports::testing {

// Each field bears the name of the method it stands in for, because KORVEL_FAKE_EDGE uses the one
// name for both f.name and next->name. A default-made std::function is empty and tests false,
// which is what sends a call on to the plane underneath. The parameters follow the order in which
// the method forwards its arguments.
struct EdgeFuncs {
  std::function<Result<std::map<std::string, PlacedInstance>>(const Context&, store::Tx&,
                                                              const OrgID& org)>
      PlacedInstances;
  std::function<Result<std::map<std::string, SiteRelay>>(const Context&, store::Tx&,
                                                         const OrgID& org)>
      SiteRelays;
  // The exception among the fields: it isn't forwarded by the macro but decides what Relays
  // returns, so setting it turns the relay checks on even over a plane that has none.
  std::function<Result<std::vector<Finding>>(const Context&, store::Tx&,
                                             const std::vector<store::db::Device>&)>
      RelayFindings;
  std::function<Status(const Context&, store::Tx&, const OrgID& org, std::string_view value,
                       const DeviceID& device)>
      SetSiteRelayPublic;
  std::function<Status(const Context&, std::string_view digest)> CheckSiteNodePin;
  std::function<Result<Bytes>(const Context&, store::Tx&, const std::vector<std::string>& caps,
                              const store::db::Device&)>
      RenderPlacementDoc;
  std::function<Result<EdgeIgnitionResp>(const Context&, const EdgeIgnitionReq&)> EdgeIgnition;
  std::function<Result<SiteNodeShow>(const Context&, const OrgID& org)> ShowSiteNode;
  std::function<Result<Time>(const Context&, const OrgID& org, const DeviceID& device,
                             int64_t minutes, std::string_view actor)>
      SetEdgeDiag;
  // Gives a bare Error, not a Result: the value returned is itself the error to report.
  std::function<Error(const OrgID& org, std::string_view device, int64_t minutes)>
      EdgeDiagNotPlaced;
  std::function<Result<std::vector<PlacementView>>(const Context&, const OrgID& org)>
      ListPlacements;
  std::function<Result<std::vector<HostView>>(const Context&)> ListHosts;
  // Three answers are possible: an error, no list (std::nullopt) and a list, which may be empty. A
  // test picks the one its caller has to handle.
  std::function<Result<std::optional<std::vector<Rollout>>>(const Context&)> ListRollouts;
  std::function<Result<RolloutStatus>(const Context&, int64_t id, Time now)> GetRolloutStatus;
  std::function<Status(const Context&, store::Tx&, const protocol::EdgeHostReport&,
                       const store::db::Device&)>
      RecordEdgeHost;
  std::function<Status(const Context&, store::Tx&, bool placed, const store::db::Device&,
                       const protocol::Health&)>
      LatchSiteRelay;
  std::function<Status(const Context&, store::Tx&, Time, const store::db::Device&,
                       const protocol::Health&)>
      LatchGateway;
  std::function<Result<std::vector<std::string>>(const Context&, store::Tx&, Time,
                                                 const store::db::Device&)>
      DecommissionPredecessors;
};

// Each method: the test's function when set, else the plane underneath.
#define KORVEL_FAKE_EDGE(name, ...)       \
  if (f.name) return f.name(__VA_ARGS__); \
  return next->name(__VA_ARGS__)

// RelayChecks is a private base, as a class inherits privately unless told otherwise. Code outside
// can't convert this object to a RelayChecks and has to get one from Relays, which first checks
// that the test's function is set.
class FuncEdgePlane : public EdgePlane, RelayChecks {
 public:
  // The plane passed in must not be null, since each unset function ends in a call through next.
  // The shared pointer keeps that plane alive after the Core has let go of it.
  explicit FuncEdgePlane(std::shared_ptr<const EdgePlane> under) : next(std::move(under)) {}
  // Read at each call, so a function set later takes effect from the next call on. The const
  // methods can call it because the call operator of std::function is const.
  EdgeFuncs f;
  std::shared_ptr<const EdgePlane> next;

  Result<std::map<std::string, PlacedInstance>> PlacedInstances(const Context& ctx, store::Tx& tx,
                                                                const OrgID& org) const override {
    // With f.PlacedInstances set this returns its answer and next is never asked; with it empty it
    // returns next->PlacedInstances(ctx, tx, org). The macro expands to two statements, an if and
    // a return, so it has to be the whole body of a method.
    KORVEL_FAKE_EDGE(PlacedInstances, ctx, tx, org);
  }
  Result<std::map<std::string, SiteRelay>> SiteRelays(const Context& ctx, store::Tx& tx,
                                                      const OrgID& org) const override {
    KORVEL_FAKE_EDGE(SiteRelays, ctx, tx, org);
  }
  // The test's relay findings when set, else the plane underneath's, if any.
  const RelayChecks* Relays() const override { return f.RelayFindings ? this : next->Relays(); }
  // Calls the test's function with no fallback: Relays hands out this object only while
  // f.RelayFindings is set. If the function were cleared while a caller still held that pointer,
  // the call would throw std::bad_function_call.
  Result<std::vector<Finding>> RelayFindings(
      const Context& ctx, store::Tx& tx,
      const std::vector<store::db::Device>& devices) const override {
    return f.RelayFindings(ctx, tx, devices);
  }
  Status SetSiteRelayPublic(const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view value, const DeviceID& device) const override {
    KORVEL_FAKE_EDGE(SetSiteRelayPublic, ctx, tx, org, value, device);
  }
  Status CheckSiteNodePin(const Context& ctx, std::string_view digest) const override {
    KORVEL_FAKE_EDGE(CheckSiteNodePin, ctx, digest);
  }
  Result<Bytes> RenderPlacementDoc(const Context& ctx, store::Tx& tx,
                                   const std::vector<std::string>& caps,
                                   const store::db::Device& host) const override {
    KORVEL_FAKE_EDGE(RenderPlacementDoc, ctx, tx, caps, host);
  }
  Result<EdgeIgnitionResp> EdgeIgnition(const Context& ctx,
                                        const EdgeIgnitionReq& req) const override {
    KORVEL_FAKE_EDGE(EdgeIgnition, ctx, req);
  }
  Result<SiteNodeShow> ShowSiteNode(const Context& ctx, const OrgID& org) const override {
    KORVEL_FAKE_EDGE(ShowSiteNode, ctx, org);
  }
  Result<Time> SetEdgeDiag(const Context& ctx, const OrgID& org, const DeviceID& device,
                           int64_t minutes, std::string_view actor) const override {
    KORVEL_FAKE_EDGE(SetEdgeDiag, ctx, org, device, minutes, actor);
  }
  Error EdgeDiagNotPlaced(const OrgID& org, std::string_view device,
                          int64_t minutes) const override {
    KORVEL_FAKE_EDGE(EdgeDiagNotPlaced, org, device, minutes);
  }
  Result<std::vector<PlacementView>> ListPlacements(const Context& ctx,
                                                    const OrgID& org) const override {
    KORVEL_FAKE_EDGE(ListPlacements, ctx, org);
  }
  Result<std::vector<HostView>> ListHosts(const Context& ctx) const override {
    KORVEL_FAKE_EDGE(ListHosts, ctx);
  }
  Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx) const override {
    KORVEL_FAKE_EDGE(ListRollouts, ctx);
  }
  // The caller passes the time in, so a test's function can judge a rollout at a fixed moment
  // without a clock.
  Result<RolloutStatus> GetRolloutStatus(const Context& ctx, int64_t id, Time now) const override {
    KORVEL_FAKE_EDGE(GetRolloutStatus, ctx, id, now);
  }
  Status RecordEdgeHost(const Context& ctx, store::Tx& tx, const protocol::EdgeHostReport& report,
                        const store::db::Device& device) const override {
    KORVEL_FAKE_EDGE(RecordEdgeHost, ctx, tx, report, device);
  }
  // The third argument is the placed flag here but the time in LatchGateway, so a function written
  // for one of the two doesn't fit the other as it stands.
  Status LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed,
                        const store::db::Device& device,
                        const protocol::Health& health) const override {
    KORVEL_FAKE_EDGE(LatchSiteRelay, ctx, tx, placed, device, health);
  }
  Status LatchGateway(const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device,
                      const protocol::Health& health) const override {
    KORVEL_FAKE_EDGE(LatchGateway, ctx, tx, now, device, health);
  }
  Result<std::vector<std::string>> DecommissionPredecessors(
      const Context& ctx, store::Tx& tx, Time now, const store::db::Device& device) const override {
    KORVEL_FAKE_EDGE(DecommissionPredecessors, ctx, tx, now, device);
  }
};

#undef KORVEL_FAKE_EDGE

// The functions of the core's fake edge plane, installed on first use over
// the plane installed before.
inline EdgeFuncs& FakeEdge(Core& c) {
  // Looks only at the outermost plane: if another has been installed over a fake, the cast gives
  // null and a new fake goes on top. The const_cast is sound because the object made below isn't
  // const; only the Core's pointer to it is seen as const here.
  if (auto* have = dynamic_cast<const FuncEdgePlane*>(c.Edge.get()))
    return const_cast<FuncEdgePlane*>(have)->f;
  // The old plane is copied into the fake before c.Edge is overwritten, or the unset functions
  // would have nothing to pass to. Code that took its own copy of c.Edge earlier goes on calling
  // the old plane.
  auto fake = std::make_shared<FuncEdgePlane>(c.Edge);
  c.Edge = fake;
  // The reference points into the fake, so it holds only as long as the Core or another owner
  // keeps that object. A later call returns the same functions and resets none: setting ListHosts
  // through one call and ListRollouts through the next leaves both set.
  return fake->f;
}

}  // namespace korvel::core::ports::testing
