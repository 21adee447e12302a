// The convergence verdicts of one edge device: each judged document
// ("config", "nft", "node", "nat64") that control renders for it now,
// against what its last check-in reported applying, rendered by the
// caller's device render (core/render/device_render.h). No state: safe from
// any thread.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/converge_state.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "edge/convergence/verdict.h"

namespace korvel::store::db {
struct Device;
}

namespace korvel::core {

struct Core;
class DeviceRender;

struct DocVerdict {
  std::string doc;
  ConvergeState state{};
  edge::convergence::Detail detail;
};
BOOST_DESCRIBE_STRUCT(DocVerdict, (), (doc, state, detail))

// One verdict per judged document in render order; the render's error is
// returned.
Result<std::vector<DocVerdict>> EdgeVerdicts(Core& c, const Context& ctx,
                                             const DeviceRender& render, const OrgID& org_id,
                                             Time now, const store::db::Device& d);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::DocVerdict);
