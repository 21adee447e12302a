// Test-only: an OutsidePeople port whose calls go to functions a test sets,
// each unset one passing to the port installed before it (the built one
// after InitAccess, else the default). FakeOutside(core) installs one on
// the Core (once) and hands back its functions; set them before the code
// under test runs. Unbuilt(&OutsidePeople::X) is a function that answers as
// the default does.
#pragma once

#include <functional>
#include <memory>

#include "core/core.h"
#include "core/ports/outside_people.h"
#include "core/ports/testing/unbuilt.h"

namespace korvel::core::ports::testing {

struct OutsideFuncs {
  std::function<Status(const Context&, std::string_view org_id, std::string_view actor)>
      SweepHomeTech;
};

// Each method: the test's function when set, else the port underneath.
#define KORVEL_FAKE_OUTSIDE(name, ...)    \
  if (f.name) return f.name(__VA_ARGS__); \
  return next->name(__VA_ARGS__)

class FuncOutsidePeople : public OutsidePeople {
 public:
  explicit FuncOutsidePeople(std::shared_ptr<const OutsidePeople> under) : next(std::move(under)) {}
  OutsideFuncs f;
  std::shared_ptr<const OutsidePeople> next;

  Status SweepHomeTech(const Context& ctx, std::string_view org,
                       std::string_view actor) const override {
    KORVEL_FAKE_OUTSIDE(SweepHomeTech, ctx, org, actor);
  }
};

#undef KORVEL_FAKE_OUTSIDE

// The functions of the core's fake outside people port, installed on first
// use over the port installed before.
inline OutsideFuncs& FakeOutside(Core& c) {
  if (auto* have = dynamic_cast<const FuncOutsidePeople*>(c.Outside.get()))
    return const_cast<FuncOutsidePeople*>(have)->f;
  auto fake = std::make_shared<FuncOutsidePeople>(c.Outside);
  c.Outside = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
