// Test-only: a Fleet port whose calls go to functions a test sets, each
// unset one passing to the port installed before it (the built one after
// InitFleet, else the default). FakeFleet(core) installs one on the Core
// (once) and hands back its functions; set them before the code under test
// runs. Unbuilt(&Fleet::X) is a function that answers as the default does.
#pragma once

#include <functional>
#include <memory>

#include "core/core.h"
#include "core/ports/fleet.h"
#include "core/ports/testing/unbuilt.h"

namespace korvel::core::ports::testing {

struct FleetFuncs {
  std::function<Result<std::string>(const Context&, store::Tx&, std::string_view value)>
      CheckDefaultZone;
  std::function<Status(const Context&, store::Tx&, std::string_view value, Time)> ApplyTechMintable;
  std::function<Result<DriftReport>(const Context&, store::Tx&, Time)> Drift;
};

// Each method: the test's function when set, else the port underneath.
#define KORVEL_FAKE_FLEET(name, ...)      \
  if (f.name) return f.name(__VA_ARGS__); \
  return next->name(__VA_ARGS__)

class FuncFleet : public Fleet {
 public:
  explicit FuncFleet(std::shared_ptr<const Fleet> under) : next(std::move(under)) {}
  FleetFuncs f;
  std::shared_ptr<const Fleet> next;

  Result<std::string> CheckDefaultZone(const Context& ctx, store::Tx& tx,
                                       std::string_view value) const override {
    KORVEL_FAKE_FLEET(CheckDefaultZone, ctx, tx, value);
  }
  Status ApplyTechMintable(const Context& ctx, store::Tx& tx, std::string_view value,
                           Time now) const override {
    KORVEL_FAKE_FLEET(ApplyTechMintable, ctx, tx, value, now);
  }
  Result<DriftReport> Drift(const Context& ctx, store::Tx& tx, Time now) const override {
    KORVEL_FAKE_FLEET(Drift, ctx, tx, now);
  }
};

#undef KORVEL_FAKE_FLEET

// The functions of the core's fake fleet port, installed on first use over
// the port installed before.
inline FleetFuncs& FakeFleet(Core& c) {
  if (auto* have = dynamic_cast<const FuncFleet*>(c.Fleet.get()))
    return const_cast<FuncFleet*>(have)->f;
  auto fake = std::make_shared<FuncFleet>(c.Fleet);
  c.Fleet = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
