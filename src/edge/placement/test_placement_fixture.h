// Test-only: an edge fleet on the suite's database. Each test starts with
// no edge rows and every earlier test's org suspended, so a pass sees only
// the test's own orgs; an edge operator org whose hosts are edgehost
// devices; a Reconciler with recording hooks, a fake release gate and a
// stepped clock. Used from a test's own thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/edge/init_edge.h"
#include "core/edge/test_edge_fixture.h"
#include "core/ports/releases.h"
#include "edge/placement/reconciler.h"

namespace korvel::edge::placement::testing {

inline const std::string kImageA = "sha256:" + std::string(64, 'a');
inline const std::string kImageB = "sha256:" + std::string(64, 'b');

// A release gate that answers a fixed image (empty: none verified).
class FakeReleases : public Releases {
 public:
  std::string image = kImageA;
  Status tick = Ok();
  int ticks = 0;
  Result<std::string> CurrentImage(const Context&) override {
    if (image.empty()) return Fail(kErrNoReleaseImage);
    return image;
  }
  Status Tick(const Context&) override {
    ++ticks;
    return tick;
  }
};

struct Raised {
  std::optional<OrgID> org;  // none: the instance's
  std::string kind, subject, msg;
};

// A reconciler's alarms and grants' re-sign as lists: AlertAs into raised,
// Alert into alerts, holds as "org subject", re-signs by org.
class Recorded final : public Alarms, public GrantResign {
 public:
  Recorded(std::vector<Raised>& raised, std::vector<Raised>& alerts,
           std::vector<std::string>& holds, std::vector<std::string>& fed_live)
      : raised_(raised), alerts_(alerts), holds_(holds), fed_live_(fed_live) {}
  void AlertAs(const Context&, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view subject, std::string_view msg) const override {
    raised_.push_back({org, std::string(kind), std::string(subject), std::string(msg)});
  }
  void Alert(const Context&, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) const override {
    alerts_.push_back({org, std::string(kind), "", std::string(msg)});
  }
  void Hold(const Context&, const std::optional<OrgID>& org,
            std::string_view subject) const override {
    holds_.push_back(fmt::format("{} {}", org, subject));
  }
  void FedLive(const Context&, const OrgID& org) const override { fed_live_.push_back(org.Text()); }

 private:
  std::vector<Raised>& raised_;
  std::vector<Raised>& alerts_;
  std::vector<std::string>& holds_;
  std::vector<std::string>& fed_live_;
};

// The org fixture's parts with the edge part.
class PlacementFixture : public core::testing::OrgFixture, public core::testing::EdgeRows {
 protected:
  PlacementFixture() : EdgeRows(*this, *this) {}
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("DELETE FROM edge_placements; DELETE FROM edge_ports; DELETE FROM edge_release_marks; "
        "DELETE FROM edge_rollouts; DELETE FROM edge_hosts; "
        "UPDATE orgs SET status = 'suspended' WHERE status = 'active'; "
        "DELETE FROM org_settings WHERE key = 'hosted_relay'");
    // The operator org holds the hosts and takes no placements of its own.
    op = SeedOrg("", "suspended");
    core.EdgeOrg = HandleOf(ParsedOrg(op));
    clock = std::chrono::floor<std::chrono::seconds>(korvel::Now());
    core.Now = [this] { return clock; };
    core::InitEdge(core);
  }

  // An active edgehost device of the operator org with its report row.
  std::string Host(std::string_view role = "lighthouse", int lo = 4200, int hi = 4299, int cap = 10,
                   std::string_view instances = "[]") {
    std::string dev = SeedDevice(ParsedOrg(op), fmt::format("host-{}", Serial()), "edgehost");
    Sql(fmt::format(
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap, "
        "instances, last_report) SELECT id, org_id, kid, '{}', '198.51.100.7', {}, {}, {}, '{}', "
        "'{}' FROM devices WHERE id = '{}'",
        role, lo, hi, cap, instances, FormatRFC3339Nano(clock), dev));
    return dev;
  }
  // The host's report: its instances and the time of the report.
  void Reports(const std::string& host, std::string_view instances, int age_s = 0) {
    Sql(
        fmt::format("UPDATE edge_hosts SET instances = '{}', last_report = '{}' WHERE device_id = "
                    "'{}'",
                    instances, FormatRFC3339Nano(clock - std::chrono::seconds(age_s)), host));
  }
  std::string Running(const std::string& plc, std::string_view image = "") {
    return fmt::format(R"({{"placement":"{}","state":"running"{}}})", plc,
                       image.empty() ? "" : fmt::format(R"(,"image":"{}")", image));
  }
  // The placement's instance enrols: a device of its org and kind.
  std::string Enrol(const std::string& plc) {
    std::string org = Col(plc, "org_id"), kind = Col(plc, "kind");
    std::string dev = SeedDevice(ParsedOrg(org), fmt::format("inst-{}", Serial()), kind);
    Sql(
        fmt::format("UPDATE edge_placements SET device_id = '{}', code = NULL, code_hash = NULL, "
                    "code_expires = NULL WHERE id = '{}'",
                    dev, plc));
    return dev;
  }
  std::string Col(const std::string& plc, std::string_view col) {
    return Value(fmt::format("SELECT coalesce({}::text, '') FROM edge_placements WHERE id = '{}'",
                             col, plc));
  }
  // The placement of the org on the host, by kind ("" when none).
  std::string PlacementOf(const OrgID& org, const std::string& host,
                          std::string_view kind = "lighthouse") {
    return Value(fmt::format(
        "SELECT coalesce(max(id), '') FROM edge_placements WHERE org_id = '{}' AND host_id = '{}' "
        "AND kind = '{}'",
        org.Text(), host, kind));
  }

  Reconciler Rec() {
    Reconciler r{.Core = core};
    auto recorded = std::make_shared<Recorded>(raised, alerts, holds, fedLive);
    r.Alarms = recorded;
    r.Grants = recorded;
    r.Now = [this] { return clock; };
    r.Releases = releases;
    return r;
  }
  // One pass that must succeed.
  Report Pass() {
    Reconciler r = Rec();
    auto out = r.Reconcile(ctx);
    EXPECT_TRUE(out.err) << core::testing::Err(out.err);
    EXPECT_TRUE(out.answer.has_value());
    return out.answer.value_or(Report{});
  }
  // The kinds of the alarms raised, in order, with their subjects.
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const Raised& r : raised) out.push_back(r.kind + " " + r.subject);
    return out;
  }
  void SetSetting(const OrgID& org, std::string_view key, std::string_view value) {
    Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}')",
                    org.Text(), key, value));
  }
  // A live grant of the org (only its count is read).
  void Grant(const OrgID& org) {
    Sql(
        fmt::format("INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, "
                    "not_after, seq, state, offer) VALUES ('gr_{0}', '{0}', '{0}', '{0}', '[]', "
                    "now() + interval '1 day', 1, 'active', '\\x00')",
                    org.Text()));
  }
  // An enrolled, live placement of the org on the host on an image, which
  // the host reports running on it (restart result given: with one).
  std::string Serving(const OrgID& org, const std::string& host, std::string_view image,
                      std::string_view kind = "lighthouse") {
    std::string plc = SeedPlacement(org, host, kind, 5000 + Serial(), std::nullopt, true);
    Sql(fmt::format("UPDATE edge_placements SET image = '{}' WHERE id = '{}'", image, plc));
    Enrol(plc);
    Sql(fmt::format("UPDATE edge_placements SET live_since = now() WHERE id = '{}'", plc));
    Instance(host, plc,
             fmt::format(R"({{"placement":"{}","state":"running","image":"{}"}})", plc, image));
    return plc;
  }
  // Sets the host's reported instance of the placement (JSON object).
  void Instance(const std::string& host, const std::string& plc, std::string_view info) {
    Sql(fmt::format(
        "UPDATE edge_hosts SET instances = coalesce((SELECT jsonb_agg(i) FROM "
        "jsonb_array_elements(instances) i WHERE i->>'placement' <> '{}'), '[]') || '[{}]'::jsonb "
        "WHERE device_id = '{}'",
        plc, info, host));
  }
  void Step(int seconds) { clock += std::chrono::seconds(seconds); }

  std::string op;
  Time clock{};
  std::shared_ptr<FakeReleases> releases = std::make_shared<FakeReleases>();
  std::vector<Raised> raised, alerts;
  std::vector<std::string> holds, fedLive;
};

}  // namespace korvel::edge::placement::testing
