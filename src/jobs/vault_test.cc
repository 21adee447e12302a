// The escrow check, the registry mirror job and the vault copy, on a real
// database with in-memory vaults (and the file escrow store once).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"
#include "signer/custody/errors.h"
#include "signer/escrow/file_escrow.h"

namespace korvel::jobs {
namespace vault_test {

using testing::JobsFixture;
using testing::LogLines;
using testing::Raise;

// A create-only store in memory; names in failing fail.
struct MemVault {
  std::map<std::string, std::string> objects;
  std::set<std::string> failing;
  int puts = 0;
  Status Put(std::string_view name, std::span<const uint8_t> body) {
    ++puts;
    // Checked before the lookup, so a name in failing fails even when its object is already
    // stored.
    if (failing.contains(std::string(name))) return Fail("boom");
    // The same error value the copy job accepts as already copied; another error here would make a
    // repeated copy fail.
    if (objects.contains(std::string(name))) return Fail(signer::kErrEscrowExists);
    objects[std::string(name)] = std::string(body.begin(), body.end());
    return Ok();
  }
};
// The vault over two in-memory stores.
class MemVaults final : public Vault {
 public:
  // Keeps references, not copies, so a test can read the objects and change the failing names
  // while the runner holds this vault.
  MemVaults(MemVault& audit, MemVault& reg) : audit_(audit), reg_(reg) {}
  Status PutAudit(const Context&, std::string_view name, std::span<const uint8_t> body) override {
    return audit_.Put(name, body);
  }
  Status PutRegistry(const Context&, std::string_view name,
                     std::span<const uint8_t> body) override {
    return reg_.Put(name, body);
  }

 private:
  MemVault& audit_;
  MemVault& reg_;
};
// The vault over two file stores.
class FileVaults final : public Vault {
 public:
  FileVaults(std::shared_ptr<signer::FileEscrow> audit, std::shared_ptr<signer::FileEscrow> reg)
      : audit_(std::move(audit)), reg_(std::move(reg)) {}
  Status PutAudit(const Context& ctx, std::string_view name,
                  std::span<const uint8_t> body) override {
    return audit_->Put(ctx, name, body);
  }
  Status PutRegistry(const Context& ctx, std::string_view name,
                     std::span<const uint8_t> body) override {
    return reg_->Put(ctx, name, body);
  }

 private:
  std::shared_ptr<signer::FileEscrow> audit_, reg_;
};
// The escrow vault's listing as the test sets it.
class ListedVault final : public EscrowVault {
 public:
  // Holds either a list or an error, so a test can switch from a good listing to a failed one
  // between runs.
  Result<std::vector<std::string>> listed;
  Result<std::vector<std::string>> List(const Context&) const override { return listed; }
};

class EscrowAndMirror : public JobsFixture {};

// Six keys cover the cases: k-inst has its object, k-miss names one that isn't listed, and k-org
// has an empty reference, which counts as missing. The dnsauth, transit and devsigner keys have no
// object in the list either, yet raise nothing.
TEST_F(EscrowAndMirror, MissingObjectsRaiseExemptKeysDoNot) {
  OrgID org = SeedOrg();
  Sql(fmt::format(
      "INSERT INTO signer_keys (ref, org_id, class, backend, public, sealed, transit_path, "
      "escrow_ref) VALUES "
      "('k-inst', NULL, 'controller', 'envelope', '\\x01', '\\x01', NULL, 'k-inst.escrow.json'),"
      "('k-miss', NULL, 'registry-allocator', 'envelope', '\\x01', '\\x01', NULL, "
      "'k-miss.escrow.json'),"
      "('k-org', '{0}', 'ca', 'envelope', '\\x01', '\\x01', NULL, ''),"
      "('k-dns', NULL, 'dnsauth', 'envelope', '\\x01', '\\x01', NULL, ''),"
      "('k-transit', '{0}', 'anchor', 'transit', '\\x01', NULL, 'p', 'transit:p'),"
      "('k-dev', NULL, 'controller', 'devsigner', '\\x01', '\\x01', NULL, 'none (devsigner)')",
      org));
  // other.json belongs to none of the keys; an extra object in the vault raises no alarm.
  std::vector<std::string> listed = {"k-inst.escrow.json", "other.json"};
  // The test keeps this pointer beside the runner's, so it can change the listing later without
  // making a new runner.
  auto escrow = std::make_shared<ListedVault>();
  escrow->listed = listed;
  Deps d = TestDeps();
  d.Escrow = escrow;
  runner = MakeRunner(std::move(d));
  ASSERT_TRUE(runner->RunOnce(ctx, "escrow-check"));
  // An alarm carries the org of its key: k-miss has none and is raised for the instance, k-org is
  // raised for its own org.
  EXPECT_EQ(
      rec->Of("escrow-missing"),
      (std::vector<Raise>{
          {std::nullopt, "escrow-missing",
           "signer key k-miss (registry-allocator) has no escrow object "
           "\"k-miss.escrow.json\" in the vault"},
          {org, "escrow-missing", "signer key k-org (ca) has no escrow object \"\" in the vault"},
      }));

  // Once the object is there, a clean check clears its alarm.
  listed.push_back("k-miss.escrow.json");
  // The vault holds its own copy of the vector, so the push_back above has no effect until it is
  // assigned again.
  escrow->listed = listed;
  ASSERT_TRUE(runner->RunOnce(ctx, "escrow-check"));
  // One clear, not two: k-org still has no object, so its alarm stays open. The clear carries the
  // text the alarm was raised with.
  EXPECT_EQ(rec->Clears(), (std::vector<Raise>{{std::nullopt, "escrow-missing",
                                                "signer key k-miss (registry-allocator) has no "
                                                "escrow object \"k-miss.escrow.json\" in the "
                                                "vault"}}));

  escrow->listed = Fail("no such container");
  Status st = runner->RunOnce(ctx, "escrow-check");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "escrow-check: list the vault: no such container");
  EXPECT_EQ(rec->Of("escrow-check-failed"),
            (std::vector<Raise>{{std::nullopt, "escrow-check-failed",
                                 "escrow-check: list the vault: no such container"}}));
  // A failed check clears nothing.
  EXPECT_EQ(rec->Clears().size(), 1u);
}

// Three publications in turn: nothing written gives no log line, three files give one, and a
// failure gives an alarm.
TEST_F(EscrowAndMirror, ThePublicationIsLoggedOnlyWhenItWroteFiles) {
  // Answers with whatever next holds, so the test sets the outcome before each run.
  struct Pub : Publisher {
    Result<MirrorResult> next;
    Result<MirrorResult> Publish(const Context&) override { return next; }
  };
  auto pub = std::make_shared<Pub>();
  Deps d = TestDeps();
  d.Mirror = pub;
  runner = MakeRunner(std::move(d));
  LogLines logs;
  // Written is what decides: the run succeeds and has a head at gseq 7, but with 0 files there is
  // nothing to log.
  pub->next = MirrorResult{.Head = {.GSeq = 7, .Hash = "h"}, .Written = 0};
  ASSERT_TRUE(runner->RunOnce(ctx, "registry-mirror"));
  EXPECT_TRUE(logs.With("registry-mirror").empty());
  pub->next = MirrorResult{.Head = {.GSeq = 9, .Hash = "h"}, .Written = 3};
  ASSERT_TRUE(runner->RunOnce(ctx, "registry-mirror"));
  EXPECT_EQ(logs.With("registry-mirror"),
            (std::vector<std::string>{"jobs: registry-mirror: published to gseq 9 (3 files)"}));
  pub->next = Fail("mirror: behind the published checkpoint");
  Status st = runner->RunOnce(ctx, "registry-mirror");
  ASSERT_FALSE(st);
  // The alarm text is the publisher's own error with no job name in front, unlike the escrow
  // check, which adds its name.
  EXPECT_EQ(rec->Of("registry-mirror-failed"),
            (std::vector<Raise>{{std::nullopt, "registry-mirror-failed",
                                 "mirror: behind the published checkpoint"}}));
}

class VaultCopyTest : public JobsFixture {
 protected:
  void SetUp() override {
    JobsFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so this one
    // has to stop by itself before it uses what the base didn't set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Deps d = TestDeps();
    d.Vault = std::make_shared<MemVaults>(audit, reg);
    runner = MakeRunner(std::move(d));
  }
  // Registry entries [from, to] with their statements.
  void Entries(int from, int to) {
    // The two inserts meet on sha256('s' || g), so both must build it alike; the statement goes in
    // first because the entry refers to it. The hash isn't that of the body, which is 'body' || g.
    // Doubled braces are fmt's escape for single ones.
    Sql(fmt::format(
        "INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) SELECT "
        "sha256(('s' || g)::text::bytea), 'org_r', 'org', g, ('body' || g)::text::bytea, "
        "'[{{\"kid\":\"k1\",\"alg\":\"ed25519\",\"role\":\"owner\",\"s\":\"c2ln\"}}]' FROM "
        "generate_series({0}, {1}) g;"
        "INSERT INTO registry_entries (gseq, statement_hash, ts, envelope, allocator_sig) SELECT "
        "g, sha256(('s' || g)::text::bytea), now(), convert_to('{{\"tv\": 1, \"n\": ' || g || "
        "'}}', 'UTF8'), '\\x00' FROM generate_series({0}, {1}) g",
        from, to));
  }
  // Inserts an instance anchor (org_id NULL) and returns its id, read back as the largest among
  // the anchor rows. The bytes 0a 0b turn up in the vault object as the hex text "0a0b".
  int64_t Anchor(std::string_view ts, std::string_view heads) {
    Sql(fmt::format(
        "INSERT INTO audit (org_id, ts, actor, verb, subject, detail, hash) VALUES (NULL, '{}', "
        "'system:audit-anchor', 'audit.anchor', 'instance', '{}', '\\x0a0b')",
        ts, heads));
    return std::stoll(Value("SELECT max(id) FROM audit WHERE verb = 'audit.anchor'"));
  }
  // Joins the mark rows into one string, so the result has one element or none, however many rows
  // there are. Tests that need the number of rows ask with count(*). An aggregate over no rows is
  // NULL, which Value shows as "<null>".
  std::vector<std::string> Marks() {
    std::string v = Value(
        "SELECT string_agg(detail::text, ' | ' ORDER BY id) FROM audit WHERE verb = "
        "'vault.copied'");
    return v == "<null>" ? std::vector<std::string>{} : std::vector<std::string>{v};
  }
  MemVault audit, reg;
};

// One story told in steps, with each run starting from the mark and objects the steps before it
// left behind.
TEST_F(VaultCopyTest, CopiesOnceAndGoesOnFromTheMark) {
  int64_t a1 = Anchor("2026-12-14T23:59:00Z", R"({"org_b":"h2","org_a":"h1"})");
  // The half second and the empty heads are deliberate edge cases: the name keeps just the hour,
  // and an anchor without heads is still copied.
  int64_t a2 = Anchor("2026-12-15T03:40:00.5Z", "{}");
  // 1250 entries take three reads of 500, 500 and 250; the short third read ends the loop.
  Entries(0, 1249);
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  EXPECT_EQ(audit.objects.size(), 2u);
  // Checks the exact bytes: heads in key order although the row was written with org_b first, and
  // the time without a fraction.
  EXPECT_EQ(audit.objects[fmt::format("anchor-20261214T23-{}.json", a1)],
            fmt::format(R"({{"id":{},"ts":"2026-12-14T23:59:00Z","heads":{{"org_a":"h1","org_b":)"
                        R"("h2"}},"hash":"0a0b"}})",
                        a1));
  EXPECT_TRUE(audit.objects.contains(fmt::format("anchor-20261215T03-{}.json", a2)));
  EXPECT_EQ(reg.objects.size(), 1250u);
  // The entry's JSON is nested without the spaces it was stored with, and the statement's body is
  // carried in b as base64url.
  EXPECT_EQ(reg.objects["entry-000000000042.json"],
            R"({"gseq":42,"entry":{"tv":1,"n":42},"statement":{"tv":1,"p":"registry","b":")" +
                B64UrlEncode(std::string_view("body42")) +
                R"(","sigs":[{"kid":"k1","alg":"ed25519","role":"owner","s":"c2ln"}]}})");
  EXPECT_EQ(Marks(),
            (std::vector<std::string>{fmt::format(R"({{"gseq": 1249, "anchor_id": {}}})", a2)}));

  // Nothing new: no mark row.
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  EXPECT_EQ(Marks().size(), 1u);
  EXPECT_EQ(Value("SELECT count(*) FROM audit WHERE verb = 'vault.copied'"), "1");

  // A lost mark: everything is copied again and counts as copied.
  Sql("DELETE FROM audit WHERE verb = 'vault.copied'");
  // Starts from the beginning again. The store answers "exists" for the 1252 objects it has, and
  // the run must still succeed and write the mark anew.
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  EXPECT_EQ(Value("SELECT detail->>'gseq' FROM audit WHERE verb = 'vault.copied'"), "1249");

  // A gap stops the registry copy with the mark kept; the anchors' progress is written.
  Entries(1251, 1253);
  // Added while the registry has its hole at 1250, to show that the anchor copy goes on
  // regardless.
  int64_t a3 = Anchor("2026-12-16T00:00:00Z", R"({"org_c":"h3"})");
  Status st = runner->RunOnce(ctx, "vault-copy");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "vault-copy: registry: entry 1251 follows 1249: the log has a gap");
  EXPECT_EQ(rec->Of("vault-copy-failed"),
            (std::vector<Raise>{{std::nullopt, "vault-copy-failed", st.error().text()}}));
  // One row holds both positions: gseq stays at 1249 while anchor_id moves to a3, although the run
  // as a whole failed.
  EXPECT_EQ(Value("SELECT detail::text FROM audit WHERE verb = 'vault.copied' ORDER BY id DESC "
                  "LIMIT 1"),
            fmt::format(R"({{"gseq": 1249, "anchor_id": {}}})", a3));
  EXPECT_FALSE(reg.objects.contains("entry-000000001251.json"));

  // A failing write stops that copy at the object; the other still runs.
  Entries(1250, 1250);
  // With 1250 filled in, the registry can go on: 1250 and 1251 are copied, 1252 fails and 1253 is
  // not tried. The anchor copy fails at a4, its one new anchor.
  int64_t a4 = Anchor("2026-12-16T01:00:00Z", "{}");
  reg.failing = {"entry-000000001252.json"};
  audit.failing = {fmt::format("anchor-20261216T01-{}.json", a4)};
  st = runner->RunOnce(ctx, "vault-copy");
  ASSERT_FALSE(st);
  // Both failures in one text, a line for each, with the job's name once at the front.
  EXPECT_EQ(st.error().text(),
            fmt::format("vault-copy: anchors: anchor-20261216T01-{}.json: boom\nregistry: "
                        "entry-000000001252.json: boom",
                        a4));
  // 1251 is the last entry stored before the failure, so the next run starts with 1252.
  EXPECT_EQ(Value("SELECT detail->>'gseq' FROM audit WHERE verb = 'vault.copied' ORDER BY id "
                  "DESC LIMIT 1"),
            "1251");
  // A clean run clears the alarm.
  reg.failing.clear();
  audit.failing.clear();
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  // Two failed runs came before, but the alarm is cleared once.
  EXPECT_EQ(rec->Clears().size(), 1u);
}

using VaultCopyBig = VaultCopyTest;

// 20,500 entries are 500 more than one run may copy. The first run stops after 40 full batches
// with the mark at 19999; the second copies 20000 to 20499, then reads an empty batch and ends.
TEST_F(VaultCopyBig, FortyBatchesPerRun) {
  Entries(0, 20'499);
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  EXPECT_EQ(reg.objects.size(), 20'000u);
  EXPECT_EQ(Value("SELECT detail->>'gseq' FROM audit WHERE verb = 'vault.copied'"), "19999");
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  EXPECT_EQ(reg.objects.size(), 20'500u);
  EXPECT_TRUE(reg.objects.contains("entry-000000020499.json"));
}

using VaultCopyFiles = VaultCopyTest;

TEST_F(VaultCopyFiles, TheFileStoresCreateOnlyAnswerCountsAsCopied) {
  // The process id and Serial() go into the directory name, so that runs side by side or one after
  // the other don't meet each other's files. That matters with a create-only store, where a
  // leftover file counts as already copied.
  std::string dir = fmt::format("{}/vault-{}-{}", std::filesystem::temp_directory_path().string(),
                                getpid(), Serial());
  auto a = std::make_shared<signer::FileEscrow>(dir + "/audit");
  auto r = std::make_shared<signer::FileEscrow>(dir + "/registry");
  Deps d = TestDeps();
  d.Vault = std::make_shared<FileVaults>(a, r);
  // Replaces the fixture's runner, which writes to the in-memory vaults.
  runner = MakeRunner(std::move(d));
  Entries(0, 2);
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  Sql("DELETE FROM audit WHERE verb = 'vault.copied'");
  // With the mark gone the same three names are written again. This passes only if the file store
  // reports an existing file with the very error the job looks for.
  ASSERT_TRUE(runner->RunOnce(ctx, "vault-copy"));
  Result<std::string> e1 = ReadFile(dir + "/registry/entry-000000000001.json");
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->starts_with(R"({"gseq":1,"entry":{"tv":1,"n":1})")) << *e1;
  std::filesystem::remove_all(dir);
}

TEST(VaultNames, AnchorHourAndPaddedEntry) {
  // 23:59 shows that the hour is cut off, not rounded up into the next day.
  Time t = *ParseRFC3339("2026-12-14T23:59:00Z");
  EXPECT_EQ(VaultAnchorName(7, t), "anchor-20261214T23-7.json");
  EXPECT_EQ(VaultEntryName(42), "entry-000000000042.json");
}

}  // namespace vault_test
}  // namespace korvel::jobs
