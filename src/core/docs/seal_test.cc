// Sealing a render's documents: what goes out (and what doesn't), the "doc"
// envelopes the real signer seals, and the generation rows behind them.
#include "core/docs/seal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/core.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/render/snapshot.h"
#include "protocol/documents.h"
#include "protocol/envelope.h"
#include "store/db/docs_gens.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
namespace db = store::db;

class SealGensTest : public testing::OrgFixture {
 protected:
  // One generation step in a transaction of its own.
  Result<int64_t> Step(std::string_view org, const std::string& dev, std::string_view fp,
                       Rendered& doc) {
    Result<int64_t> gen = 0;
    Snapshot snap;
    snap.Device.id = dev;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      gen = docGeneration(ctx, tx, snap, fp, doc);
      return gen ? Ok() : Status(Fail(gen.error()));
    });
    if (!st) return Fail(st.error());
    return gen;
  }
  db::DocGenFullRow Row(const std::string& org, const std::string& dev, std::string_view kind) {
    db::DocGenFullRow row;
    InOrg(org, [&](store::Tx& tx) {
      auto r = db::GetDocGenFull(ctx, tx, {ParsedOrg(org), dev, std::string(kind)});
      ASSERT_TRUE(r) << r.error().text();
      row = *r;
    });
    return row;
  }
};

// A configuration's apply mode follows its own-CA set as a set; content
// already issued repeats its generation and apply mode and writes nothing;
// other kinds never restart.
TEST_F(SealGensTest, ApplyFollowsTheOwnCASet) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "laptop");
  struct Case {
    std::string what;
    DocKind kind;
    std::string fp;
    std::vector<std::string> cas;
    std::string apply;
    bool newGen;
  };
  const std::vector<Case> cases = {
      {"a first config keeps its empty apply", DocKind::kConfig, "f1", {"a", "b"}, "", true},
      {"the same set in another order", DocKind::kConfig, "f2", {"b", "a"}, "", true},
      {"a CA gained", DocKind::kConfig, "f3", {"a", "b", "c"}, "restart", true},
      {"re-sent before it was applied", DocKind::kConfig, "f3", {"a", "b", "c"}, "restart", false},
      {"a CA lost", DocKind::kConfig, "f4", {"a", "c"}, "restart", true},
      {"the same set again", DocKind::kConfig, "f5", {"c", "a"}, "", true},
      {"another kind with its own row", DocKind::kNames, "n1", {}, "", true},
  };
  int64_t last = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string before = Value(fmt::format(
        "SELECT coalesce(max(updated_at)::text, '') FROM doc_gens WHERE device_id = '{}'", dev));
    Rendered d{.Kind = tc.kind, .OwnCAs = tc.cas};
    auto gen = Step(org.Text(), dev, tc.fp, d);
    ASSERT_TRUE(gen) << gen.error().text();
    EXPECT_EQ(d.Apply, tc.apply);
    db::DocGenFullRow row = Row(org.Text(), dev, Text(tc.kind));
    EXPECT_EQ(row.gen, *gen);
    EXPECT_EQ(row.fp, tc.fp);
    EXPECT_EQ(row.apply, tc.apply);
    EXPECT_EQ(row.own_cas, tc.cas);
    if (tc.kind != DocKind::kConfig) continue;
    if (tc.newGen) {
      EXPECT_GT(*gen, last);
    } else {
      EXPECT_EQ(*gen, last);
      EXPECT_EQ(Value(fmt::format(
                    "SELECT coalesce(max(updated_at)::text, '') FROM doc_gens WHERE device_id = "
                    "'{}'",
                    dev)),
                before)
          << "nothing written";
    }
    last = *gen;
  }
  // A generation roughly tracks the database clock in microseconds.
  int64_t now_us =
      std::stoll(Value("SELECT (extract(epoch from clock_timestamp()) * 1000000)::bigint"));
  EXPECT_LE(last, now_us);
  EXPECT_GT(last, now_us - int64_t{600} * 1000000);
}

// Concurrent seals of one device and kind serialise on the row: every step
// gets its own generation, and the row ends on the largest.
TEST_F(SealGensTest, ConcurrentStepsRiseStrictly) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "gw");
  // A generation far ahead of the clock: each step must add one, not fall
  // back to the clock's time.
  Rendered first{.Kind = DocKind::kConfig};
  ASSERT_TRUE(Step(org, dev, "start", first));
  Sql(fmt::format("UPDATE doc_gens SET gen = gen + 3600000000 WHERE device_id = '{}'", dev));
  int64_t ahead = Row(org.Text(), dev, "config").gen;

  std::vector<std::future<Result<int64_t>>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [&, i]() {
      Rendered d{.Kind = DocKind::kConfig, .OwnCAs = {"a"}};
      return Step(org, dev, fmt::format("fp{}", i), d);
    }));
  std::set<int64_t> gens;
  for (auto& r : runs) {
    Result<int64_t> g = r.get();
    ASSERT_TRUE(g) << g.error().text();
    gens.insert(*g);
  }
  ASSERT_EQ(gens.size(), 8u) << "no two steps share a generation";
  EXPECT_EQ(*gens.begin(), ahead + 1);
  EXPECT_EQ(*gens.rbegin(), ahead + 8);
  EXPECT_EQ(Row(org.Text(), dev, "config").gen, ahead + 8);
}

class SealDocsTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    core.Now = korvel::Clock();
    Status st = Init(core, ctx);
    ASSERT_TRUE(st) << st.error().text();
    org = SeedOrg();
    dev = SeedDevice(ParsedOrg(org), "laptop");
    snap.Org.id = org;
    snap.Device.id = dev;
  }
  protocol::OpenedDoc Open(const Bytes& raw) {
    const protocol::PublicKey key = ControllerKey(core);
    auto opened = protocol::OpenDoc(AsText(raw), [&](std::string_view) { return key; });
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : protocol::OpenedDoc{};
  }
  int64_t Rows() { return Count(fmt::format("FROM doc_gens WHERE device_id = '{}'", dev)); }

  testing::SignerPart live_signer{*this, core, testing::SignerPart::Installation::kSuite};
  std::string org, dev;
  Snapshot snap;
};

// What a machine doesn't hold goes out sealed, in the snapshot's order,
// each document carrying its kind's members; what it holds (by exact
// fingerprint) costs nothing.
TEST_F(SealDocsTest, SealsWhatTheMachineLacks) {
  snap.Docs = {
      {.Kind = DocKind::kCert,
       .Media = "application/x-pem-file",
       .Content = ToBytes("-----BEGIN x")},
      {.Kind = DocKind::kConfig,
       .Media = "application/yaml",
       .Content = ToBytes("pki:\n  ca: a\n?"),
       .OwnCAs = {"ca1"},
       .Proofs = {json::RawJson{R"({"p":1})"}},
       .PartnerTTL = 1900ms},
      {.Kind = DocKind::kPlacement,
       .Media = "application/json",
       .Content = ToBytes("{}"),
       .Crit = {"placement"}},
      {.Kind = DocKind::kTech, .Media = "application/json", .Content = ToBytes("{\"t\":1}")},
  };
  auto sealed = SealDocs(core, ctx, snap, {});
  ASSERT_TRUE(sealed) << sealed.error().text();
  ASSERT_EQ(sealed->size(), 4u);
  Time before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 5s;
  for (size_t i = 0; i < sealed->size(); ++i) {
    const Rendered& r = snap.Docs[i];
    SCOPED_TRACE(Text(r.Kind));
    protocol::OpenedDoc o = Open((*sealed)[i]);
    EXPECT_EQ(o.doc.pv, 1);
    EXPECT_EQ(o.doc.kind, Text(r.Kind));
    EXPECT_EQ(o.doc.org, org);
    EXPECT_EQ(o.doc.dev, dev);
    EXPECT_EQ(o.doc.media, r.Media);
    EXPECT_EQ(o.doc.fp, protocol::ContentFP(r.Content));
    EXPECT_EQ(o.content, r.Content);
    EXPECT_EQ(o.doc.content.find('='), std::string::npos);
    EXPECT_EQ(o.doc.crit, r.Crit);
    EXPECT_EQ(o.doc.placement, r.Kind == DocKind::kPlacement ? 1 : 0);
    EXPECT_EQ(o.doc.partner_ttl_s, r.Kind == DocKind::kConfig ? 1 : 0) << "truncated seconds";
    EXPECT_EQ(o.doc.proofs, r.Proofs);
    EXPECT_EQ(o.doc.apply, "");
    auto issued = ParseRFC3339(o.doc.issued_at);
    ASSERT_TRUE(issued) << o.doc.issued_at;
    EXPECT_GE(*issued, before);
    EXPECT_EQ(o.doc.issued_at, FormatRFC3339(*issued)) << "whole seconds in UTC";
    EXPECT_EQ(
        o.doc.gen,
        std::stoll(Value(fmt::format(
            "SELECT gen FROM doc_gens WHERE device_id = '{}' AND kind = '{}'", dev, r.Kind))));
  }
  // Empty members stay out of the body.
  protocol::Envelope env;
  ASSERT_TRUE(json::Unmarshal(AsText((*sealed)[0]), &env));
  auto body = env.Body();
  ASSERT_TRUE(body) << body.error().text();
  for (std::string_view member :
       {"\"apply\"", "\"proofs\"", "\"partner_ttl_s\"", "\"crit\"", "\"placement\""})
    EXPECT_EQ(AsText(*body).find(member), std::string::npos) << member << " in " << AsText(*body);

  // A machine that holds all it can report gets only the kind it can't.
  protocol::Have have{.cert = protocol::ContentFP(snap.Docs[0].Content),
                      .config = protocol::ContentFP(snap.Docs[1].Content),
                      .placement = protocol::ContentFP(snap.Docs[2].Content)};
  std::string stamps = Value(fmt::format(
      "SELECT string_agg(kind || gen || updated_at, ',' ORDER BY kind) FROM doc_gens WHERE "
      "device_id = '{}'",
      dev));
  auto again = SealDocs(core, ctx, snap, have);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(Open((*again)[0]).doc.kind, "tech");
  EXPECT_EQ(Open((*again)[0]).doc.gen, Open((*sealed)[3]).doc.gen) << "same content, same gen";

  // Fingerprints compare as exact texts: upper-case hex doesn't match.
  std::string upper = have.config;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  protocol::Have shouting = have;
  shouting.config = upper;
  snap.Docs.pop_back();
  auto loud = SealDocs(core, ctx, snap, shouting);
  ASSERT_TRUE(loud) << loud.error().text();
  ASSERT_EQ(loud->size(), 1u);
  EXPECT_EQ(Open((*loud)[0]).doc.kind, "config");
  EXPECT_EQ(Value(fmt::format(
                "SELECT string_agg(kind || gen || updated_at, ',' ORDER BY kind) FROM doc_gens "
                "WHERE device_id = '{}'",
                dev)),
            stamps)
      << "re-sent content writes no row";
  EXPECT_EQ(Rows(), 4);
}

// The body on its own: members in their order, empty ones left out, "dev"
// the snapshot's machine (a tech mint's id as well), the time in whole UTC
// seconds, the content unpadded, the TTL truncated and the placement mark
// only on a placement document.
TEST(DocBody, MembersInOrder) {
  Snapshot snap;
  snap.Org.id = "org_a";
  const Time at = Time(std::chrono::seconds(1767366245)) + 987654us;  // 2026-01-02T15:04:05.987654Z
  const Rendered config{.Kind = DocKind::kConfig,
                        .Media = "application/yaml",
                        .Content = ToBytes("ab?"),
                        .Apply = "restart",
                        .Proofs = {json::RawJson{R"({"p":1})"}},
                        .PartnerTTL = 1900ms};
  snap.Device.id = "dev_1";
  EXPECT_EQ(json::Marshal(docBody(snap, config, 42, "f0", at)),
            R"({"pv":1,"kind":"config","org":"org_a","dev":"dev_1","gen":42,"fp":"f0",)"
            R"("issued_at":"2026-01-02T15:04:05Z","media":"application/yaml","content":"YWI_",)"
            R"("apply":"restart","proofs":[{"p":1}],"partner_ttl_s":1})");
  const Rendered placement{.Kind = DocKind::kPlacement,
                           .Media = "application/json",
                           .Content = ToBytes("{}"),
                           .Crit = {"placement"}};
  snap.Device.id = "tmt_2";
  EXPECT_EQ(json::Marshal(docBody(snap, placement, 7, "f1", at)),
            R"({"pv":1,"kind":"placement","org":"org_a","dev":"tmt_2","gen":7,"fp":"f1",)"
            R"("issued_at":"2026-01-02T15:04:05Z","media":"application/json","content":"e30",)"
            R"("crit":["placement"],"placement":1})");
}

// A machine holding everything costs one hash per document: no
// transaction and no signer call (this Core has neither a store nor a
// signer to call).
TEST_F(SealDocsTest, UnchangedNeedsNoStoreNorSigner) {
  snap.Docs = {
      {.Kind = DocKind::kCert, .Media = "application/x-pem-file", .Content = ToBytes("pem")},
      {.Kind = DocKind::kNft, .Media = "text/plain", .Content = ToBytes("table inet x {}")}};
  Core bare;
  auto got = SealDocs(bare, ctx, snap,
                      {.cert = protocol::ContentFP(snap.Docs[0].Content),
                       .nft = protocol::ContentFP(snap.Docs[1].Content)});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// A signer failure ends the call with its error; the generation written
// before it stays.
TEST_F(SealDocsTest, SignerFailureEndsTheCall) {
  snap.Docs = {{.Kind = DocKind::kNames, .Media = "application/json", .Content = ToBytes("{}")}};
  live_signer.h->Stop();
  auto got = SealDocs(core, ctx, snap, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace korvel::core
