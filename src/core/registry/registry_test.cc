/*
 * Runs the registry sync, fold, submit and proof functions against a fake HTTP registry whose log
 * and answers the tests edit in place. A test grows reg.log, lets SyncRegistry pull a page into
 * the database tables and the lists in core.Registry, then checks rows, held lists, the cached
 * fold or the error text. RegistryInput, RegistryState and CAProof read that held copy, so entries
 * added to the log show up in them after a sync and not before. Blocks that lock reg end before
 * the next call that sends the fake a request.
 */
#include "core/registry/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/registry/test_fixture.h"
#include "core/service/errors.h"
#include "net/client.h"
#include "protocol/rollover.h"
#include "protocol/testing/signers.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/proof.h"
#include "registry/statement.h"

namespace korvel::core {
namespace {

using registry::testing::Payload;

// The helpers take the locks they need themselves; the tests call them with neither reg's lock nor
// Registry->mu held.
class RegistrySync : public testing::RegistryFixture {
 protected:
  // The operator's block and n controller statements of org_a after its org statement.
  void Grow(int n) {
    auto lock = reg.Lock();
    auto& log = reg.log;
    // The two base entries go into an empty log only, so later calls extend the same chain:
    // Grow(3) on a new log leaves 5 entries, and Grow(1200) after it leaves 1205. Grow(0) writes
    // just the base.
    if (log.entries.empty()) {
      log.Append(log.Next(registry::kTypeParentBlock, "korvel",
                          Payload(registry::ParentBlockPayload{"fd00::/8", {}, {}})));
      log.Append(log.OrgStatement("org_a", "acme"));
    }
    // i becomes the payload's epoch and starts at 0 again in each call, so epochs repeat across
    // calls while the chain's sequence numbers go on.
    for (int i = 0; i < n; ++i)
      log.Append(log.Next(registry::kTypeController, "org_a",
                          Payload(registry::ControllerPayload{{"https://a"}, i, "h"})));
  }
  size_t Served() {
    auto lock = reg.Lock();
    return reg.log.entries.size();
  }
  // from and to are key seeds, and the rollover is signed by the key it leaves. Rollover(1, 50, 1)
  // and Rollover(50, 51, 2) therefore form a chain: the second is signed by the key the first
  // hands over to.
  std::string Rollover(uint8_t from, uint8_t to, int64_t seq,
                       const protocol::Signer* root = nullptr) {
    protocol::RootRollover r;
    r.seq = seq;
    r.from_delegation_seq = seq + 1;
    r.issued_at = "2026-12-15T00:00:00Z";
    auto env = protocol::SealRootRollover(root ? *root : *protocol::testing::SeededEd25519(from),
                                          *protocol::testing::SeededEd25519(to), r);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. A failed seal marks the test failed and the caller goes on with an empty
    // string.
    EXPECT_TRUE(env) << env.error().text();
    return env ? *env : "";
  }
  std::vector<std::string> HeldRollovers() {
    // mu guards the held list. It is copied out as strings, so callers compare it after the lock
    // is released.
    std::lock_guard l(core.Registry->mu);
    std::vector<std::string> out;
    for (const Bytes& b : core.Registry->Rollovers) out.emplace_back(AsText(b));
    return out;
  }
};

TEST_F(RegistrySync, StoresAVerifiedPageOnceAndRebuildsTheInput) {
  Grow(3);
  auto first = SyncRegistry(core, ctx);
  ASSERT_TRUE(first) << first.error().text();
  // The operator's block, the org statement and three controller statements.
  EXPECT_EQ(*first, 5);
  EXPECT_EQ(Count("registry_entries"), 5);
  EXPECT_EQ(Count("registry_statements"), 5);
  // The held copy gives back the served entries and statements byte for byte.
  auto in = RegistryInput(core, ctx);
  ASSERT_TRUE(in) << in.error().text();
  {
    auto lock = reg.Lock();
    EXPECT_EQ(in->Entries, reg.log.entries);
    EXPECT_EQ(in->Statements, reg.log.statements);
    EXPECT_EQ(in->Delegations, reg.log.delegations);
  }
  // gprev links the whole log, so just its first entry lacks one. oprev links each org's own
  // statements, so the operator's block and org_a's org statement both lack one.
  EXPECT_EQ(Value("SELECT count(*) FROM registry_entries WHERE gprev IS NULL"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM registry_statements WHERE oprev IS NULL"), "2");
  // An Ed25519 signature is 64 bytes; a minimum of 64 means no row holds a shorter one.
  EXPECT_EQ(Value("SELECT min(length(allocator_sig)) FROM registry_entries"), "64");

  // Again: nothing new, nothing stored twice.
  auto second = SyncRegistry(core, ctx);
  ASSERT_TRUE(second) << second.error().text();
  // The result counts the entries this call added, not the ones held.
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(Count("registry_entries"), 5);

  // One page per call.
  Grow(1200);
  // 1200 entries are waiting and a page holds 1000, so the first call takes 1000 and the second
  // the other 200, which with the 5 held makes 1205.
  EXPECT_EQ(SyncRegistry(core, ctx).value(), 1000);
  EXPECT_EQ(SyncRegistry(core, ctx).value(), 200);
  EXPECT_EQ(Count("registry_entries"), 1205);
}

TEST_F(RegistrySync, ConcurrentSyncsStoreEachEntryOnce) {
  Grow(40);
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates under the references they hold.
  std::vector<Status> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] {
      // The count is dropped because it depends on which thread stores the page first. What has to
      // hold for every thread is that losing that race isn't an error.
      auto n = SyncRegistry(core, ctx);
      if (!n) r = Fail(n.error());
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
  // 40 controller statements and the two base entries, however the six syncs interleave.
  EXPECT_EQ(Count("registry_entries"), 42);
  EXPECT_EQ(Count("registry_statements"), 42);
}

// Each bad page is refused whole: nothing of it is stored, the good
// entries before the bad one included, and the held lists stay.
TEST_F(RegistrySync, BadPagesStoreNothing) {
  // A key other than the one the fake's log signs with by default, for the case below that appends
  // a foreign entry.
  auto other = protocol::testing::SeededEd25519(77);
  // The statement hash an entry names, which is also the statement's key in log.statements.
  auto statementOf = [](const std::string& entry) {
    return registry::ParseEntry(entry).value().E.statement;
  };
  struct Case {
    const char* name;
    // Runs with the fake's lock already held and five good entries in its log, so it edits the
    // fields directly and takes no lock.
    std::function<void(testing::FakeRegistry&)> spoil;
    std::string error;  // its start
  };
  // The hash of the statement behind entries[3]. It is known only once a case's log is built, so
  // spoil sets it through the captured reference and the loop then puts it in place of {h3} in the
  // expected text.
  std::string h3;
  const Case cases[] = {
      {"another statement",
       [&](testing::FakeRegistry& r) {
         h3 = statementOf(r.log.entries[3]);
         // The body served is a good statement in itself, the one of entries[2]; it fails only
         // against the hash in the entry that names it.
         r.statement_bodies[h3] = r.log.statements.at(statementOf(r.log.entries[2]));
       },
       "registry: statement {h3} doesn't match its entry"},
      {"no statement",
       [&](testing::FakeRegistry& r) {
         h3 = statementOf(r.log.entries[3]);
         r.statement_bodies[h3] = "{}";
       },
       "registry: statement {h3} doesn't match its entry"},
      {"statement missing",
       [&](testing::FakeRegistry& r) {
         h3 = statementOf(r.log.entries[3]);
         // The entry stays in the page while its body is gone, so the failure comes from the
         // follow-up request for the statement and the error carries that path.
         r.log.statements.erase(h3);
       },
       "registry /v1/registry/statements/{h3}: HTTP 404: no such statement"},
      {"entry by another key",
       [&](testing::FakeRegistry& r) {
         // This entry continues the chain correctly and differs only in who signed it. The five
         // good entries before it on the page must still not be stored.
         r.log.Append(r.log.Next(registry::kTypeController, "org_a",
                                 Payload(registry::ControllerPayload{{"https://b"}, 9, "h"})),
                      other.get());
       },
       "registry: the extended chain doesn't verify: "},
      {"gap", [&](testing::FakeRegistry& r) { r.log.entries.erase(r.log.entries.begin() + 2); },
       "registry: the extended chain doesn't verify: "},
      {"no delegation", [&](testing::FakeRegistry& r) { r.log.delegations.clear(); },
       "registry: the extended chain doesn't verify: "},
      {"entry that doesn't parse",
       [&](testing::FakeRegistry& r) {
         r.entries_answer = net::MakeResponse(
             200, "application/json", R"({"entries":[{"tv":1}],"delegations":[],"rollovers":[]})");
       },
       ""},
      {"refused page",
       [&](testing::FakeRegistry& r) {
         // A refused request is reported with its path, status and body. from=0 in the expected
         // path holds because the tables were emptied first.
         r.entries_answer = net::MakeResponse(500, "text/plain", "boom");
       },
       "registry /v1/registry/entries?from=0&limit=1000: HTTP 500: boom"},
      {"not JSON",
       [&](testing::FakeRegistry& r) {
         r.entries_answer = net::MakeResponse(200, "application/json", "entries");
       },
       ""},
  };
  for (const Case& c : cases) {
    // The database outlives each case while the fake is new, so the tables are emptied to make the
    // zero counts below speak for this case alone.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    testing::FakeRegistry r;
    {
      auto lock = r.Lock();
      r.log.Append(r.log.Next(registry::kTypeParentBlock, "korvel",
                              Payload(registry::ParentBlockPayload{"fd00::/8", {}, {}})));
      r.log.Append(r.log.OrgStatement("org_a", "acme"));
      for (int i = 0; i < 3; ++i)
        r.log.Append(r.log.Next(registry::kTypeController, "org_a",
                                Payload(registry::ControllerPayload{{"https://a"}, i, "h"})));
      c.spoil(r);
    }
    core.Registry->URL = r.url;
    auto got = SyncRegistry(core, ctx);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.error;
    if (auto at = want.find("{h3}"); at != std::string::npos) want.replace(at, 4, h3);
    EXPECT_TRUE(got.error().text().starts_with(want)) << c.name << ": " << got.error().text();
    EXPECT_EQ(Count("registry_entries"), 0) << c.name;
    EXPECT_EQ(Count("registry_statements"), 0) << c.name;
    // The delegations came with the same page as the entries, so a refused page must leave that
    // list empty too.
    std::lock_guard l(core.Registry->mu);
    EXPECT_TRUE(core.Registry->Delegations.empty()) << c.name;
  }

  // A registry that can't be reached.
  std::string closed;
  {
    // The fake ends with this block, which leaves a URL where nothing answers any more.
    testing::FakeRegistry gone;
    closed = gone.url;
  }
  core.Registry->URL = closed;
  auto unreachable = SyncRegistry(core, ctx);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("registry: Get \"" + closed))
      << unreachable.error().text();
}

TEST_F(RegistrySync, ServedRolloversMustExtendTheHeldOnes) {
  // A chain from key 1 to 50 and on to 51. r1_changed has the same seq and starting key as r1 but
  // leads to key 52, so it contradicts r1 instead of following it.
  const std::string r1 = Rollover(1, 50, 1), r2 = Rollover(50, 51, 2);
  const std::string r1_changed = Rollover(1, 52, 1);
  auto serve = [&](std::vector<std::string> list) {
    auto lock = reg.Lock();
    reg.rollovers = std::move(list);
  };
  // Only rollovers, no entry: they replace the held list at once.
  serve({r1});
  EXPECT_EQ(SyncRegistry(core, ctx).value(), 0);
  EXPECT_EQ(HeldRollovers(), std::vector<std::string>{r1});

  Grow(2);
  serve({r1, r2});
  // The two base entries and two controller statements. The served list starts with the held r1,
  // so r2 is taken as an extension.
  EXPECT_EQ(SyncRegistry(core, ctx).value(), 4);
  EXPECT_EQ(HeldRollovers(), (std::vector<std::string>{r1, r2}));
  auto in = RegistryInput(core, ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Rollovers, (std::vector<std::string>{r1, r2}));

  // One new entry waits during the refusals. The count staying at 4 shows that a refused rollover
  // list holds back the entries of its page as well.
  Grow(1);
  // Against the held r1, r2 these are a changed first element, a missing first element and a list
  // cut short. The held list must be a prefix of the served one.
  for (const auto& served : {std::vector<std::string>{r1_changed, r2}, std::vector<std::string>{r2},
                             std::vector<std::string>{r1}}) {
    serve(served);
    auto got = SyncRegistry(core, ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "registry: the served root rollovers don't extend the ones held: refusing them");
    EXPECT_EQ(Count("registry_entries"), 4);
    EXPECT_EQ(HeldRollovers(), (std::vector<std::string>{r1, r2}));
  }
  // A page without rollovers keeps the held ones.
  serve({});
  // The entry held back by the three refusals arrives now.
  EXPECT_EQ(SyncRegistry(core, ctx).value(), 1);
  EXPECT_EQ(HeldRollovers(), (std::vector<std::string>{r1, r2}));

  // Rollovers that extend nothing held but don't chain to the root.
  {
    std::lock_guard l(core.Registry->mu);
    // With nothing held, any list passes as an extension, so the refusal below has to come from
    // checking the rollover's signature chain.
    core.Registry->Rollovers.clear();
  }
  // Key 60 isn't the root: r1, signed by key 1, was accepted above when nothing was held.
  serve({Rollover(60, 61, 1)});
  auto unchained = SyncRegistry(core, ctx);
  ASSERT_FALSE(unchained);
  EXPECT_TRUE(unchained.error().text().starts_with("registry: the served root rollovers: "))
      << unchained.error().text();
  EXPECT_TRUE(HeldRollovers().empty());
}

TEST_F(RegistrySync, TheFoldIsCachedByEntryCount) {
  // An empty copy folds to an empty state that isn't cached.
  auto empty = RegistryState(core, ctx);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE((*empty)->orgs.empty());
  // The cached fold and the count it was folded from.
  auto cached = [&] {
    // Both values are read under one lock so that they belong to the same fold.
    MutexLock lock(core.Registry->mu);
    return std::pair{core.Registry->state, core.Registry->folded_at};
  };
  EXPECT_FALSE(cached().first);

  // A log long enough that the fold takes a while.
  Grow(300);
  ASSERT_TRUE(SyncRegistry(core, ctx));
  // Callers at once share one fold.
  std::vector<std::shared_ptr<const registry::State>> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&] {
      // Assertions wait until the threads are joined; a failed call just leaves its slot null.
      auto r = RegistryState(core, ctx);
      if (r) s = *r;
    });
  for (auto& t : threads) t.join();
  // Guards the dereference below. Every other slot is then compared with this one, so a null among
  // them fails as well.
  ASSERT_TRUE(seen[0]);
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  // 300 controller statements and the two base entries.
  EXPECT_EQ(cached().second, 302);
  EXPECT_TRUE(seen[0]->Org("org_a"));
  EXPECT_EQ(RegistryState(core, ctx).value().get(), seen[0].get());

  // A new entry folds again.
  Grow(1);
  ASSERT_TRUE(SyncRegistry(core, ctx));
  auto next = RegistryState(core, ctx).value();
  // seen still owns the old state, so its address can't have been reused and different pointers
  // mean a new fold.
  EXPECT_NE(next.get(), seen[0].get());
  EXPECT_EQ(cached().second, 303);
  // org_a's org statement has oseq 0 and its 301 controller statements take 1 to 301. The
  // operator's block counts among the 303 entries but not in org_a's chain.
  EXPECT_EQ(next->Org("org_a")->oseq, 301);

  // A held copy that doesn't fold: the error, and the cache stays.
  Sql("INSERT INTO registry_entries (gseq, statement_hash, ts, envelope, allocator_sig) "
      "SELECT 303, statement_hash, ts, '\\x7b7d', allocator_sig FROM registry_entries "
      "WHERE gseq = 302");
  // The inserted row copies the last entry under the next gseq with another envelope. It makes 304
  // rows against a fold of 303, so the cache doesn't answer and the fold runs into the bad row.
  EXPECT_FALSE(RegistryState(core, ctx));
  EXPECT_EQ(cached().first.get(), next.get());
  EXPECT_EQ(cached().second, 303);
}

TEST_F(RegistrySync, AnswersAreCapped) {
  // The read cap holds on a configured client whose own limit is smaller
  // (and whose time limit leaves a loaded machine time for 64 MiB).
  core.Registry->HTTP = std::make_shared<const net::HttpClient>(
      net::ClientOptions{.timeout = std::chrono::minutes(5), .max_response_bytes = 16});
  {
    auto lock = reg.Lock();
    // Both bodies are 4096 bytes over their caps, so a read without a cap would show in the
    // length.
    reg.entries_answer =
        net::MakeResponse(200, "application/json", std::string(kRegistryReadLimit + 4096, 'x'));
    reg.submit_answer =
        net::MakeResponse(409, "text/plain", std::string(kRegistrySubmitLimit + 4096, 'y'));
  }
  std::string raw;
  // A body over the cap isn't an error at this level: the call succeeds with the text cut.
  ASSERT_TRUE(registryGet(core, ctx, "/v1/registry/entries?from=0&limit=1", &raw));
  EXPECT_EQ(raw.size(), kRegistryReadLimit);
  // Cut at the cap, the page no longer decodes.
  EXPECT_FALSE(SyncRegistry(core, ctx));

  Status refused = SubmitStatement(core, ctx, "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrRefused));
  // The registry's answer is quoted up to the cap; the 4096 bytes beyond it are gone.
  EXPECT_EQ(refused.error().text(), "refused by policy: registry refused the statement: " +
                                        std::string(kRegistrySubmitLimit, 'y'));
}

TEST_F(RegistrySync, SubmitSyncsWhatTheRegistryTook) {
  Grow(0);
  ASSERT_TRUE(SyncRegistry(core, ctx));
  std::string st;
  {
    auto lock = reg.Lock();
    // Built to follow the log's head but not appended here; it enters the log when SubmitStatement
    // sends it.
    st = reg.log.Next(registry::kTypeController, "org_a",
                      Payload(registry::ControllerPayload{{"https://c"}, 7, "h"}), {}, true, false);
  }
  Status ok = SubmitStatement(core, ctx, st);
  ASSERT_TRUE(ok) << ok.error().text();
  // The third row is there without a SyncRegistry call from the test, so SubmitStatement did the
  // sync.
  EXPECT_EQ(Count("registry_entries"), 3);
  EXPECT_EQ(RegistryState(core, ctx).value()->Org("org_a")->controller->epoch, 7);

  // The same statement again breaks the chain: the registry refuses it.
  Status again = SubmitStatement(core, ctx, st);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrRefused));
  EXPECT_TRUE(
      again.error().text().starts_with("refused by policy: registry refused the statement: "))
      << again.error().text();
}

TEST_F(RegistrySync, NeedsARegistry) {
  core.Registry->URL = "";
  EXPECT_TRUE(Is(SyncRegistry(core, ctx).error(), kErrNoRegistry));
  EXPECT_TRUE(Is(SubmitStatement(core, ctx, "{}").error(), kErrNoRegistry));
  std::string raw;
  EXPECT_TRUE(Is(registryGet(core, ctx, "/x", &raw).error(), kErrNoRegistry));
  // Without a URL the held copy still folds.
  EXPECT_TRUE(RegistryState(core, ctx));
  // With NoRegistry() in place the reads of the held copy fail too, while the fold just above
  // still worked.
  core.Registry = NoRegistry();
  EXPECT_EQ(RegistryInput(core, ctx).error().text(), "core: no registry configured");
  EXPECT_TRUE(Is(RegistryState(core, ctx).error(), kErrNoRegistry));
  EXPECT_TRUE(Is(CAProof(core, ctx, ParsedOrg("org_a"), "x").error(), kErrNoRegistry));
}

TEST_F(RegistrySync, CAProofOfTheHeldCopy) {
  Grow(2);
  ASSERT_TRUE(SyncRegistry(core, ctx));
  auto proof = CAProof(core, ctx, ParsedOrg("org_a"), "sha");
  ASSERT_TRUE(proof) << proof.error().text();
  registry::CAProof p;
  ASSERT_TRUE(json::Unmarshal(*proof, &p));
  EXPECT_EQ(p.org, "org_a");
  // The org statement and two controller statements. The operator's block isn't org_a's, so it
  // stays out of the proof.
  EXPECT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.statements.size(), 3u);
  EXPECT_EQ(CAProof(core, ctx, ParsedOrg("org_z"), "sha").error().text(),
            "registry: org_z has no entries");
}

}  // namespace
}  // namespace korvel::core
