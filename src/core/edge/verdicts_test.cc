#include "core/edge/verdicts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/render/testing/func_render.h"
#include "protocol/documents.h"
#include "store/db/models_devices.h"

namespace korvel::core {
namespace {

TEST(EdgeVerdicts, FromTheRenderAndTheLastCheckin) {
  Core c;
  testing::FuncRender render;
  render.f = [](const Context&, const OrgID&, const DeviceID&, const std::vector<std::string>&,
                Snapshot& s) -> Status {
    for (std::string kind : {"cert", "config", "nft", "node", "nat64"})
      s.Docs.push_back({.Kind = *ParseEnum<DocKind>(kind), .Content = ToBytes(kind + "-content")});
    return Ok();
  };
  const Time now = FromUnixSeconds(1'800'000'000);
  store::db::Device d{.id = "dev_01HZY3M4N5P6Q7R8S9T0V1W2X3"};
  auto verdicts = [&] {
    auto v = EdgeVerdicts(c, Context::Background(), render, ParsedOrg("org_1"), now, d);
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    std::string out;
    for (const DocVerdict& x : v.value_or(std::vector<DocVerdict>{}))
      out += x.doc + "=" + Text(x.state) +
             (x.detail.Result.empty() ? "" : "(" + x.detail.Result + ")") + " ";
    return out;
  };
  EXPECT_EQ(verdicts(), "config=NO-RECEIPT nft=NO-RECEIPT node=NO-RECEIPT nat64=NO-RECEIPT ")
      << "never reported";

  protocol::Health h;
  h.last_apply = protocol::LastApply{
      .kind = "config", .fp = protocol::ContentFP("config-content"), .result = "unchanged"};
  h.applies["nft"] = {.kind = "nft", .fp = protocol::ContentFP("nft-content"), .result = "failed"};
  h.applies["node"] = {.kind = "node", .fp = "old", .result = "applied"};
  h.applies["nat64"] = {.kind = "nat64", .fp = protocol::ContentFP("nat64-content"), .result = ""};
  d.health = {json::Marshal(h)};
  d.last_seen = now - std::chrono::minutes(45);
  EXPECT_EQ(verdicts(), "config=CONVERGED nft=APPLY-FAILED(failed) node=DRIFT nat64=APPLY-FAILED ");
  d.last_seen = now - std::chrono::seconds(45 * 60 + 1);
  auto v = EdgeVerdicts(c, Context::Background(), render, ParsedOrg("org_1"), now, d);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].state, ConvergeState::kStale);
  EXPECT_EQ((*v)[0].detail.AgeS, 2701);
  EXPECT_EQ(json::Marshal((*v)[0]).substr(0, 40), R"({"doc":"config","state":"STALE","detail")");
}

}  // namespace
}  // namespace korvel::core
