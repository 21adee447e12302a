// Signed discovery over the real signer: the document a pinned machine
// verifies, which orgs' trust documents it lists (a sole org always; with
// several, a hidden org only for its anchor and while it isn't pending,
// leaving or deleted), a null list when none qualifies, no caching, and the
// plain 503 when the signer is away. The anchor test is the core's
// (core/org/discovery_test.cc).

#include "deviceapi/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/org/settings.h"
#include "core/orgops/org_set.h"
#include "deviceapi/test_fixture.h"
#include "protocol/discovery.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"

namespace korvel::deviceapi {
namespace {

using testing::Err;

class DiscoveryTest : public testing::DeviceAPIFixture {
 protected:
  net::Response Get(std::string_view anchor = "") {
    std::string path = "/.well-known/korvel";
    if (!anchor.empty()) path += fmt::format("?anchor={}", anchor);
    net::ClientRequest req{.method = "GET", .path = path};
    auto got = raw->Do(ctx, req);
    EXPECT_TRUE(got) << Err(got);
    return got ? *got : net::Response{.status = 0};
  }
  // The document's body, from the sealed answer (form only).
  std::string Body(const net::Response& w) {
    EXPECT_EQ(w.status, 200) << w.body;
    auto env = protocol::ParseEnvelope(w.body, protocol::kDocLimit);
    EXPECT_TRUE(env) << Err(env);
    if (!env) return "";
    EXPECT_EQ(env->p, "disc");
    auto body = env->Body();
    EXPECT_TRUE(body) << Err(body);
    return body ? std::string(AsText(*body)) : "";
  }
  // The orgs whose trust documents the answer lists.
  std::set<std::string> Listed(const net::Response& w) {
    protocol::Discovery d;
    std::string body = Body(w);
    EXPECT_TRUE(json::Unmarshal(body, &d)) << body;
    std::set<std::string> orgs;
    for (const json::RawJson& t : d.trust) {
      auto parsed = protocol::ParseTrustDoc(t.text);
      EXPECT_TRUE(parsed) << Err(parsed);
      if (parsed) orgs.insert(parsed->doc.org);
    }
    return orgs;
  }
  void SetDiscoverable(std::string_view of, bool on) {
    Status st = core::SetOrgSetting(core, ctx, ParsedOrg(of), "discoverable", "operator:local",
                                    on ? "true" : "false");
    ASSERT_TRUE(st) << Err(st);
  }
  void SetStatus(const std::string& of, std::string_view status) {
    Sql(fmt::format("UPDATE orgs SET status = '{}' WHERE id = '{}'", status, of));
  }
  std::string AnchorKid(const std::string& of) {
    auto parsed = protocol::ParseTrustDoc(AsText(TrustEnvelope(of)));
    EXPECT_TRUE(parsed) << Err(parsed);
    return parsed ? parsed->doc.anchor.kid : "";
  }
  protocol::TrustState Pinned(const std::string& of) {
    protocol::TrustState st{.org = of, .pinned_anchor = AnchorKid(of)};
    return st;
  }
};

TEST_F(DiscoveryTest, MachinesVerifyItUnderTheirPinnedAnchor) {
  std::string open = NewSignedOrg();
  SetDiscoverable(open, true);
  Serve([](ServerDeps& d) { d.Build = "korvel 1.2.3"; });
  Time before = Clock();

  net::Response w = Get();
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  auto d = protocol::VerifyDiscovery(w.body, Clock(), Pinned(open));
  ASSERT_TRUE(d) << Err(d);
  EXPECT_EQ(d->pv, std::vector<int64_t>{1});
  EXPECT_EQ(d->controller.id, core.ControllerID);
  const protocol::PublicKey& ctl = core::ControllerKey(core);
  EXPECT_EQ(d->controller.keys,
            std::vector<protocol::TrustKey>{protocol::TrustKeyOf(ctl.Alg, ctl.Raw, Time{})});
  EXPECT_EQ(d->build, "korvel 1.2.3");
  EXPECT_EQ(d->features, (std::vector<std::string>{"watch.v1", "names.v1", "nft.v1"}));
  EXPECT_GE(d->server_ts, UnixMilli(before) - 1000);
  EXPECT_LE(d->server_ts, UnixMilli(Clock()) + 1000);
  EXPECT_FALSE(d->same_tpm_chain);
  EXPECT_EQ(Body(w).find("same_tpm_chain"), std::string::npos);

  // A machine pinned to an org discovery doesn't list can't verify it.
  auto unlisted = protocol::VerifyDiscovery(w.body, Clock(), Pinned(org));
  EXPECT_FALSE(unlisted);

  core.Access.SameTPMChain = true;
  EXPECT_NE(Body(Get()).find("\"same_tpm_chain\":true"), std::string::npos);
  core.Access.SameTPMChain = false;
}

TEST_F(DiscoveryTest, HiddenOrgsAreListedOnlyForTheirAnchorWhileLive) {
  std::string open = NewSignedOrg();
  SetDiscoverable(open, true);
  std::string hidden = org;  // the fixture's org: discoverable is off by default
  OrgID bare = SeedOrg();    // discoverable, but no trust document
  SetDiscoverable(bare, true);
  std::string hiddenKid = AnchorKid(hidden);
  std::string upper = hiddenKid;
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });

  struct Case {
    std::string name, anchor;
    bool open, hidden;
  };
  const Case cases[] = {
      {"no anchor", "", true, false},
      {"the hidden org's anchor", hiddenKid, true, true},
      {"an anchor of no org", "kaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},
      {"the open org's anchor", AnchorKid(open), true, false},
      {"the hidden org's anchor in capitals", upper, true, false},
      {"the hidden org's anchor cut short", hiddenKid.substr(0, 20), true, false},
      {"the hidden org's anchor and more", hiddenKid + "a", true, false},
  };
  for (const Case& c : cases) {
    std::set<std::string> got = Listed(Get(c.anchor));
    EXPECT_EQ(got.count(open), c.open ? 1u : 0u) << c.name;
    EXPECT_EQ(got.count(hidden), c.hidden ? 1u : 0u) << c.name;
    EXPECT_EQ(got.count(bare.Text()), 0u) << c.name;
  }

  // A hidden org on its way in or out isn't found by its anchor either;
  // an open one is listed whatever its status.
  for (std::string_view status : {"pending", "leaving", "deleted", "suspended"}) {
    SetStatus(hidden, status);
    SetStatus(open, status);
    std::set<std::string> got = Listed(Get(hiddenKid));
    EXPECT_EQ(got.count(hidden), status == "suspended" ? 1u : 0u) << status;
    EXPECT_EQ(got.count(open), 1u) << status;
  }
  SetStatus(hidden, "active");
  SetStatus(open, "active");
}

TEST_F(DiscoveryTest, TrustIsNullWhenNoOrgQualifies) {
  NewSignedOrg();  // a second org: a sole one is always listed
  Sql("DELETE FROM org_settings WHERE key = 'discoverable'");
  std::string body = Body(Get());
  EXPECT_NE(body.find("\"trust\":null"), std::string::npos) << body;
  body = Body(Get("kaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_NE(body.find("\"trust\":null"), std::string::npos) << body;
}

TEST_F(DiscoveryTest, SignerAwayIsAPlainUncachedRetryLater) {
  live_signer.h->Stop();
  net::Response w = Get();
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, R"({"error":"signer unavailable"})");
  EXPECT_EQ(w.headers.Get("Retry-After"), "10");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
}

// A suite of its own: its database holds exactly the fixture's one org.
using DiscoveryOneOrgTest = DiscoveryTest;

TEST_F(DiscoveryOneOrgTest, TheSoleOrgIsListedWhateverItsSettingAndStatus) {
  ASSERT_EQ(Value("SELECT count(*) FROM orgs"), "1");
  for (bool on : {false, true}) {
    SetStatus(org, "active");
    SetDiscoverable(org, on);
    for (std::string_view status : {"active", "pending", "leaving", "deleted"}) {
      SetStatus(org, status);
      auto d = protocol::VerifyDiscovery(Get().body, Clock(), Pinned(org));
      ASSERT_TRUE(d) << status << " " << on << ": " << Err(d);
      EXPECT_EQ(d->trust.size(), 1u);
    }
  }
  SetStatus(org, "active");
}

}  // namespace
}  // namespace korvel::deviceapi
