// Test support: a real Service on the allocator instance over the envelope
// backend (swtpm) and PostgreSQL, with a registry root made here that
// delegates to the signer's own allocator key, the signer's clock fixed,
// and helpers that push statements through AllocatorCosign and
// AllocatorAppend and store them as the registry server does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/testing/signers.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/testing/held_rows.h"
#include "registry/testing/log.h"
#include "signer/allocator/append.h"
#include "signer/allocator/cosign.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/service.h"
#include "store/db/registry.h"

namespace korvel::signer::testing {

namespace reg = registry;
namespace regt = registry::testing;

class AllocFixture : public EnvelopeFixture {
 protected:
  void SetUp() override {
    EnvelopeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The database lives for the suite; each test's log and audit start empty.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements; DELETE FROM signer_audit");
    s.DB = sharedStore();
    s.Backend = env;
    s.Sealer = env;
    s.Records = records;
    s.Cfg.Allocator = true;
    s.Cfg.DNSAuth = true;
    s.Cfg.Now = [this] { return now_; };
    Status started = s.Start(ctx);
    ASSERT_TRUE(started) << started.error().text();
    auto k = env->Generate(ctx, "registry-allocator", std::nullopt);
    ASSERT_TRUE(k) << k.error().text();
    alloc_pub = k->second;
    auto d = reg::SealDelegation(*root, 1, protocol::Kid("ed25519", alloc_pub),
                                 B64UrlEncode(alloc_pub), 0, regt::kNotAfter);
    ASSERT_TRUE(d) << d.error().text();
    std::filesystem::create_directories(dir + "/alloc");
    s.Alloc =
        AllocatorState{.Root = root->Public(), .Delegations = {ToBytes(*d)}, .Dir = dir + "/alloc"};
  }

  // A statement of the org (or of the operator) that follows its chain,
  // signed by its owner only.
  std::string Next(std::string_view type, const NamedOrg& org, std::string payload) {
    return log.Next(type, org.Text(), std::move(payload), {}, true, false);
  }
  std::string OrgStatement(const OrgID& org, std::string_view handle) {
    reg::OrgPayload p;
    p.handle = std::string(handle);
    p.display_name = "Org " + std::string(handle);
    p.owner = regt::OwnerOf(log.OwnerKey(org.Text()));
    p.policy = reg::Policy{1, {p.owner.kid}};
    return Next(reg::kTypeOrg, org, regt::Payload(p));
  }
  std::string Genesis() {
    return Next(reg::kTypeParentBlock, NamedOrg(reg::kOperatorOrg),
                regt::Payload(reg::ParentBlockPayload{"fd14::/16", {}, {}}));
  }

  // The statement's and the sealed entry's rows as the registry server
  // stores them.
  void StoreStatement(const std::string& statement) {
    InInstance([&](store::Tx& tx) {
      Status st = regt::StoreHeldStatement(ctx, tx, statement);
      ASSERT_TRUE(st) << st.error().text();
    });
  }
  void StoreEntry(const Bytes& entry) {
    InInstance([&](store::Tx& tx) {
      Status st = regt::StoreHeldEntry(ctx, tx, entry);
      ASSERT_TRUE(st) << st.error().text();
    });
  }

  Result<std::string> Cosign(const std::string& statement) {
    auto r = AllocatorCosign(s, ctx, {.envelope = ToBytes(statement)});
    if (!r) return Fail(r.error());
    return std::string(AsText(r->envelope));
  }
  // Co-signs, appends and stores the statement; the append's answer.
  AllocatorAppendResp Push(const std::string& statement) {
    auto c = Cosign(statement);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    auto a = AllocatorAppend(s, ctx, {.envelope = ToBytes(*c)});
    EXPECT_TRUE(a) << a.error().text();
    if (!a) return {};
    StoreStatement(*c);
    StoreEntry(a->entry);
    return *a;
  }

  std::string HeadFile() { return dir + "/alloc/allocator.head"; }

  Service s;
  Time now_ = *ParseRFC3339(regt::kTs);
  std::shared_ptr<protocol::Ed25519Signer> root = protocol::testing::SeededEd25519(7);
  regt::Log log;  // owner keys and chains only; its own allocator is unused
  Bytes alloc_pub;
};

}  // namespace korvel::signer::testing
