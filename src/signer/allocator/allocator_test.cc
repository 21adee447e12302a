#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "signer/allocator/allocator_ops.h"
#include "signer/allocator/fold.h"
#include "signer/allocator/head.h"
#include "signer/allocator/test_alloc_fixture.h"

namespace korvel::signer::testing {
namespace {

class AllocatorTest : public AllocFixture {
 protected:
  std::string Audit(std::string_view op) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(subject || ' ' || key_ref || ' ' || purpose || ' ' || "
        "(detail::text), ';' ORDER BY id), '') FROM signer_audit WHERE op = '{}'",
        op));
  }
  Result<AllocatorAppendResp> Append(const std::string& statement) {
    return AllocatorAppend(s, ctx, {.envelope = ToBytes(statement)});
  }
  std::optional<AllocHead> Head() {
    auto h = lastHead(*s.Alloc);
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : std::nullopt;
  }
};

TEST_F(AllocatorTest, GenesisThenOrgs) {
  std::string genesis = Genesis();
  // Appended as it came, without the allocator's signature: refused, nothing
  // recorded.
  auto bare = Append(genesis);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "signer: genesis needs the allocator's signature");
  EXPECT_FALSE(std::filesystem::exists(HeadFile()));

  AllocatorAppendResp g = Push(genesis);
  EXPECT_EQ(g.gseq, 0);
  auto e0 = reg::ParseEntry(g.entry);
  ASSERT_TRUE(e0) << e0.error().text();
  EXPECT_FALSE(e0->E.gprev);
  EXPECT_EQ(e0->E.statement, regt::MustParse(genesis).Hash);
  EXPECT_EQ(e0->E.ts, regt::kTs);
  EXPECT_EQ(e0->Hash, g.hash);
  EXPECT_EQ(Head(), (AllocHead{.gseq = 0, .hash = g.hash}));
  struct stat st {};
  ASSERT_EQ(stat(HeadFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  OrgID org_a = ParsedOrg(NewOrg());
  AllocatorAppendResp a = Push(OrgStatement(org_a, "acme"));
  EXPECT_EQ(a.gseq, 1);
  EXPECT_EQ(reg::ParseEntry(a.entry)->E.gprev, g.hash);
  EXPECT_EQ(Head(), (AllocHead{.gseq = 1, .hash = a.hash}));

  // The fold read afresh sees the stored log.
  auto o = registryOrg(s, ctx, org_a);
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_TRUE(*o);
  EXPECT_EQ((*o)->handle, "acme");
  auto none = registryOrg(s, ctx, NamedOrg("org_nobody"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  std::string ref = Value(
      "SELECT ref FROM signer_keys WHERE class = 'registry-allocator' ORDER BY created_at DESC "
      "LIMIT 1");
  EXPECT_EQ(Audit("AllocatorAppend"),
            fmt::format("gseq 0 {0} registry-entry {{\"statement\": \"{1}\"}};gseq 1 {0} "
                        "registry-entry {{\"statement\": \"{2}\"}}",
                        ref, regt::MustParse(genesis).Hash, reg::ParseEntry(a.entry)->E.statement));
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE op = 'AllocatorCosign' AND org_id IS "
                  "NULL AND subject LIKE 'org %'"),
            "1");

  // Refusals of the co-signature; nothing recorded.
  OrgID org_b = ParsedOrg(NewOrg()), org_c = ParsedOrg(NewOrg()), org_d = ParsedOrg(NewOrg());
  struct Case {
    const char* name;
    std::string statement;
    std::string want;  // the text, or its beginning when it ends with "…"
  } cases[] = {
      {"a second parent-block", Genesis(), "signer: parent-block is genesis only"},
      {"a reserved handle", OrgStatement(org_b, "www"), "signer: handle \"www\" is reserved"},
      {"a handle taken", OrgStatement(org_c, "acme"), "signer: refused to co-sign: …"},
      {"not an envelope", "{}", "registry: not a registry statement envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Cosign(c.statement);
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasText(r.error(), c.want));
  }
  auto taken = Cosign(OrgStatement(org_d, "acme"));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("\"acme\" is taken by " + org_a.Text()), std::string::npos)
      << taken.error().text();
  // An org statement appended without the co-signature.
  auto uncosigned = Append(OrgStatement(ParsedOrg(NewOrg()), "bee"));
  ASSERT_FALSE(uncosigned);
  EXPECT_TRUE(HasText(uncosigned.error(), "signer: refused to append: …"));
  EXPECT_EQ(Head(), (AllocHead{.gseq = 1, .hash = a.hash}));
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit"), "4");
}

// The head file guards against sealing a gseq twice: an entry sealed but
// never stored (a lost answer) is not sealed again under another statement.
TEST_F(AllocatorTest, HeadRefusesToFork) {
  Push(Genesis());
  OrgID org = ParsedOrg(NewOrg());
  Push(OrgStatement(org, "acme"));
  for (int i = 2; i < 7; ++i) Push(Next(reg::kTypeGrantExists, org, "{}"));
  // gseq 7 is sealed and recorded, but the caller never stores it.
  regt::Log before = log;
  std::string lost = Next(reg::kTypeGrantExists, org, "{}");
  auto sealed = Append(lost);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->gseq, 7);
  EXPECT_EQ(Head()->gseq, 7);
  std::string audits = Value("SELECT count(*) FROM signer_audit");

  // The same statement again gets the entry sealed for it, so the caller
  // can still store it; any other statement at gseq 7 is a fork.
  auto repeated = Append(lost);
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(repeated->entry, sealed->entry);
  EXPECT_EQ(repeated->gseq, 7);
  EXPECT_EQ(repeated->hash, sealed->hash);
  auto fork =
      Append(before.Next(reg::kTypeGrantExists, org.Text(), R"({"other":1})", {}, true, false));
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().text(), "signer: already signed gseq 7 (mirror at 7): refusing to fork");
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit"), audits);
  EXPECT_EQ(Head(), (AllocHead{.gseq = 7, .hash = sealed->hash}));

  // Once the log holds 8 entries the next append seals gseq 8.
  StoreStatement(lost);
  StoreEntry(sealed->entry);
  AllocatorAppendResp next = Push(Next(reg::kTypeGrantExists, org, "{}"));
  EXPECT_EQ(next.gseq, 8);
  EXPECT_EQ(reg::ParseEntry(next.entry)->E.gprev, sealed->hash);
  EXPECT_EQ(Head(), (AllocHead{.gseq = 8, .hash = next.hash}));

  // A head file that doesn't decode is answered, never overwritten.
  ASSERT_TRUE(WriteFileDurable(HeadFile(), "not json", 0600));
  auto bad = Append(Next(reg::kTypeGrantExists, org, "{}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasText(bad.error(), "signer: allocator.head: …"));
  EXPECT_EQ(*ReadFile(HeadFile()), "not json");
}

// The allocator lock covers the whole append, its signature included, and
// is taken before the key-encryption key: while an append waits for the
// lock it holds nothing the other key users need.
TEST_F(AllocatorTest, LockOrderAndConcurrentAppends) {
  Push(Genesis());
  OrgID org = ParsedOrg(NewOrg());
  Push(OrgStatement(org, "acme"));

  std::string first = Next(reg::kTypeGrantExists, org, "{}");
  std::unique_lock<Mutex> held(*s.Alloc->mu);
  auto waiting = std::async(std::launch::async, [&] { return Append(first); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Another key use goes through the key-encryption key meanwhile.
  auto co = Cosign(OrgStatement(ParsedOrg(NewOrg()), "bee"));
  EXPECT_TRUE(co) << co.error().text();
  held.unlock();
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->gseq, 2);

  // Two appends of different statements for one log position: the one that
  // runs second is refused as a fork, whichever it is.
  StoreStatement(first);
  StoreEntry(r->entry);
  regt::Log fork = log;
  std::string x = Next(reg::kTypeGrantExists, org, "{}");
  std::string y = fork.Next(reg::kTypeGrantExists, org.Text(), R"({"y":1})", {}, true, false);
  auto a = std::async(std::launch::async, [&] { return Append(x); });
  auto b = std::async(std::launch::async, [&] { return Append(y); });
  auto ra = a.get(), rb = b.get();
  ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(refused.error().text(),
            "signer: already signed gseq 3 (mirror at 3): refusing to fork");
}

TEST_F(AllocatorTest, InstancesWithoutTheAllocator) {
  Push(Genesis());
  OrgID org = ParsedOrg(NewOrg());
  std::string statement = OrgStatement(org, "acme");
  Push(statement);
  AllocatorState alloc = *s.Alloc;

  // The registry block alone: the fold reads, the operations refuse.
  s.Alloc.reset();
  s.Cfg.Allocator = false;
  s.Registry = RegistryRoots{.Root = alloc.Root, .Delegations = alloc.Delegations};
  auto o = registryOrg(s, ctx, org);
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_TRUE(*o);
  EXPECT_EQ((*o)->handle, "acme");
  auto mirror = foldMirror(s, ctx);
  ASSERT_FALSE(mirror);
  EXPECT_EQ(mirror.error().text(), "signer: not an allocator instance");
  OpTable table;
  AddAllocatorOps(s, table);
  struct Case {
    const char* op;
    std::string want;
  } cases[] = {
      {"AllocatorCosign", "signer: AllocatorCosign is Korvel's instance only"},
      {"AllocatorAppend", "signer: AllocatorAppend is Korvel's instance only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = table.at(c.op)(ctx, "{\"envelope\":\"\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }

  // Neither block.
  s.Registry.reset();
  auto no_root = registryOrg(s, ctx, org);
  ASSERT_FALSE(no_root);
  EXPECT_TRUE(Is(no_root.error(), kErrNoRegistryRoot));
  EXPECT_EQ(no_root.error().text(), "signer: no registry root is configured");

  // A root that doesn't sign the delegation in use: the fold's error.
  s.Alloc = alloc;
  s.Alloc->Root = protocol::testing::SeededEd25519(8)->Public();
  auto wrong = Cosign(Next(reg::kTypeGrantExists, org, "{}"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(HasText(wrong.error(),
                      "registry: allocator delegation doesn't verify through the "
                      "root: …"));
}

}  // namespace
}  // namespace korvel::signer::testing
