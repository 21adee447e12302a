/*
 * Runs the audit code against a real PostgreSQL database and checks the committed rows with
 * separate admin SQL. The fixture opens a store into core_.DB, Write commits lines in one org
 * transaction, and Ids, Detail and Value read the result back. Tests make fresh orgs, so counts
 * and chains don't mix, and several then change rows by raw SQL to see what VerifyAudit, AuditSpan
 * or AuditDropped answer. The generation tests also need a second connection, which must be
 * listening before the write it observes.
 */
#include "core/service/audit.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/service/errors.h"
#include "store/db/orgs.h"
#include "store/db/query_testing.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

// A second session LISTENing on "korvel_gen".
class GenListener {
 public:
  // LISTEN runs outside a transaction block and so takes effect at once, but only for later
  // commits: construct the listener before the writes it should see. The status check is
  // non-fatal, so the destructor still releases a connection that failed.
  explicit GenListener(const std::string& url) : pg_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
    PQclear(PQexec(pg_, "LISTEN korvel_gen"));
  }
  ~GenListener() { PQfinish(pg_); }
  // The payloads delivered within `wait`.
  std::vector<std::string> Drain(std::chrono::milliseconds wait) {
    // Drain uses up the whole wait even after a notice has arrived, so an unexpected second notice
    // shows up in the result too.
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // PQconsumeInput takes in what the socket has without blocking, and PQnotifies only hands
      // out what was taken in, so this order matters. Reading before the deadline check also gives
      // input that arrived during the last poll a final pass.
      PQconsumeInput(pg_);
      while (PGnotify* n = PQnotifies(pg_)) {
        // The payload is copied first because it lives inside the notify block that the next line
        // frees.
        out.emplace_back(n->extra);
        PQfreemem(n);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The cast truncates, so less than one millisecond left counts as expired and poll never
      // gets a zero or negative timeout, of which a negative one would block forever.
      if (left <= 0ms) return out;
      pollfd p{PQsocket(pg_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  PGconn* pg_;
};

class AuditTest : public store::db::qtest::QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    core_.DB = OpenStore({});
  }
  // Returns null on failure: ASSERT can't be used in a function with a result, so the check is an
  // EXPECT. Its message is evaluated only on failure, when there is an error to read.
  std::shared_ptr<store::Store> OpenStore(store::StoreOptions opts) {
    auto s = store::Store::Open(ctx, db().control_url, std::move(opts));
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::make_shared<store::Store>(std::move(*s)) : nullptr;
  }
  // Commits the lines queued by fn in one org transaction.
  void Write(const std::string& org, const std::function<void(store::Tx&)>& fn,
             const Context& c = Context::Background()) {
    Status st = core_.DB->InOrg(c, org, [&](store::Tx& tx) {
      // fn reports nothing, so the body always returns success. A line that can't be written shows
      // up in the status of InOrg instead.
      fn(tx);
      return Status();
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // nth counts from 0 in id order. The text is jsonb's own rendering: a space after each colon and
  // comma, and shorter keys first, so "value" (5 letters) precedes "request" (7).
  std::string Detail(const std::string& org, int nth = 0) {
    return Value(
        fmt::format("SELECT detail::text FROM audit WHERE org_id = '{}' ORDER BY id "
                    "OFFSET {} LIMIT 1",
                    org, nth));
  }
  std::vector<int64_t> Ids(const std::string& org) {
    std::vector<int64_t> ids;
    auto rows = admin_->Query(
        ctx, fmt::format("SELECT id FROM audit WHERE org_id = '{}' ORDER BY id", org));
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int64_t id = 0;
      EXPECT_TRUE(rows->Scan(&id));
      ids.push_back(id);
    }
    return ids;
  }
  // An org with n lines.
  std::string OrgWithLines(int n) {
    // Uses one transaction per line, so each link has to be made to an already committed line.
    // OrgWithLines(3) gives subjects k0, k1, k2 with details {"n": 0} to {"n": 2}.
    std::string org = NewOrg();
    for (int i = 0; i < n; ++i)
      Write(org, [&](store::Tx& tx) {
        Audit(ctx, tx, "user:usr_a", "org.set", "k" + std::to_string(i),
              std::map<std::string, int>{{"n", i}});
      });
    return org;
  }

  Core core_;
};

TEST_F(AuditTest, LinesChainInQueueOrder) {
  std::string org = NewOrg();
  Write(org, [&](store::Tx& tx) { Audit(ctx, tx, "system:test", "org.create", org); });
  auto one = VerifyAudit(core_, ctx, ParsedOrg(org));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(Value(fmt::format("SELECT prev_hash IS NULL FROM audit WHERE org_id = '{}'", org)),
            "true");

  // Both lines are queued in one transaction, so "second" has to link to a line that isn't
  // committed yet.
  Write(org, [&](store::Tx& tx) {
    Audit(ctx, tx, "user:usr_a", "org.set", "first");
    Audit(ctx, tx, "user:usr_a", "org.set", "second");
  });
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(subject, ',' ORDER BY id) FROM audit WHERE "
                              "org_id = '{}'",
                              org)),
            org + ",first,second");
  // Row b is the org's line with the smallest id above a's. The successor is looked up this way
  // because ids may have gaps, so a.id + 1 need not exist.
  EXPECT_EQ(Value(fmt::format("SELECT b.prev_hash = a.hash FROM audit a JOIN audit b ON b.id = "
                              "(SELECT min(id) FROM audit WHERE org_id = '{0}' AND id > a.id) "
                              "WHERE a.org_id = '{0}' AND a.subject = 'first'",
                              org)),
            "true");
  auto three = VerifyAudit(core_, ctx, ParsedOrg(org));
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(*three, 3);

  // The stored hash is the audit hash over the stored fields.
  auto rows = admin_->Query(ctx, fmt::format("SELECT ts, actor, verb, subject, detail::text, "
                                             "hash FROM audit WHERE org_id = '{}' ORDER BY id "
                                             "LIMIT 1",
                                             org));
  ASSERT_TRUE(rows && rows->Next());
  Time ts{};
  std::string actor, verb, subject, detail;
  Bytes hash;
  ASSERT_TRUE(rows->Scan(&ts, &actor, &verb, &subject, &detail, &hash));
  // The org's first line has no previous hash, hence the empty first argument. The detail is the
  // text read back from jsonb, which can differ in spacing and key order from the JSON the caller
  // passed.
  Digest want = auditexport::Hash({}, org, ts, actor, verb, subject, detail);
  EXPECT_EQ(hash, Bytes(want.begin(), want.end()));
}

TEST_F(AuditTest, DetailsAreNormalisedAndDecorated) {
  Context req = WithRequest(ctx, "req_01");
  Context batch = WithBatchItem(ctx, {.Ticket = "stu_9", .Idx = 2});
  // The age of 90.9 seconds must be stored as 90, cut to whole seconds and not rounded to 91. The
  // length of 15 minutes becomes 900.
  Context window = WithWindow(ctx, {.Age = 90s + 900ms, .Length = 15min, .Cred = ToBytes("cred")});
  // The fingerprint is the first 16 hex digits, that is 8 bytes, of the credential's SHA-256.
  std::string fp = HexEncode(Sha256("cred")).substr(0, 16);
  // What the context adds needs an object to hold it. An absent detail becomes {}, a plain string
  // is wrapped under "value" when there is something to add, and a list is stored unchanged
  // without the additions.
  struct Case {
    std::string name;
    Context ctx;
    std::function<void(store::Tx&)> write;
    std::string stored;
  } cases[] = {
      {"no detail", ctx, [&](store::Tx& tx) { Audit(ctx, tx, "system:t", "v", "s"); }, "{}"},
      {"null", ctx,
       [&](store::Tx& tx) { Audit(ctx, tx, "system:t", "v", "s", std::optional<int>()); }, "{}"},
      {"a string", ctx,
       [&](store::Tx& tx) { Audit(ctx, tx, "system:t", "v", "s", std::string("hi")); }, R"("hi")"},
      {"a string with a request", req,
       [&](store::Tx& tx) { Audit(req, tx, "system:t", "v", "s", std::string("hi")); },
       R"({"value": "hi", "request": "req_01"})"},
      {"an object with a request", req,
       [&](store::Tx& tx) {
         Audit(req, tx, "system:t", "v", "s", json::RawJson{R"({"b":1,"a":2})"});
       },
       R"({"a": 2, "b": 1, "request": "req_01"})"},
      {"an object keeps its own request", req,
       [&](store::Tx& tx) {
         // A key already in the detail wins over the one from the context: "mine" stays and req_01
         // is not recorded.
         Audit(req, tx, "system:t", "v", "s", json::RawJson{R"({"request":"mine"})"});
       },
       R"({"request": "mine"})"},
      {"jsonb key order", ctx,
       [&](store::Tx& tx) {
         Audit(ctx, tx, "system:t", "v", "s", json::RawJson{R"({"zz":1,"a":{"y":1,"b":2}})"});
       },
       R"({"a": {"b": 2, "y": 1}, "zz": 1})"},
      {"a batch item", batch,
       [&](store::Tx& tx) { Audit(batch, tx, "system:t", "v", "s", json::RawJson{"{}"}); },
       R"({"stepup_idx": 2, "stepup_ticket": "stu_9"})"},
      {"a batch item on a list", batch,
       [&](store::Tx& tx) { Audit(batch, tx, "system:t", "v", "s", json::RawJson{"[1]"}); }, "[1]"},
      {"a write window", window, [&](store::Tx& tx) { Audit(window, tx, "system:t", "v", "s"); },
       fmt::format(
           R"({{"via": "window", "window_s": 900, "passkey_fp": "{}", "passkey_age_s": 90}})", fp)},
  };
  for (const Case& c : cases) {
    // A new org per case makes the case's line the first and only one, which Detail's default nth
    // and the expected count of 1 rely on.
    std::string org = NewOrg();
    Write(org, c.write, c.ctx);
    EXPECT_EQ(Detail(org), c.stored) << c.name;
    // Verifying after the read shows that the hash was made over the normalised detail, not over
    // the JSON as it was queued.
    auto n = VerifyAudit(core_, ctx, ParsedOrg(org));
    EXPECT_TRUE(n && *n == 1) << c.name << ": " << (n ? "" : n.error().text());
  }
}

TEST_F(AuditTest, AnUnencodableDetailFailsTheTransaction) {
  std::string org = NewOrg();
  Status st = core_.DB->InOrg(ctx, org, [&](store::Tx& tx) {
    // The body still returns success after this call, so the failure has to come from InOrg
    // itself, and no line may remain.
    AuditJSON(ctx, tx, "system:t", "v", "s", "{not json");
    return Status();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}'", org)), "0");
}

TEST_F(AuditTest, VerifyNamesTheFirstAlteredOrUnlinkedLine) {
  // The edits hit the middle of three lines, so the first still verifies and checked is 1. An
  // altered field is reported at its own row. A deleted line can only be noticed at its successor,
  // whose prev_hash no longer matches the line before it.
  struct Case {
    std::string name;
    // The edit is itself a format string, so literal braces in it are doubled: {{"n": 7}} reaches
    // the database as {"n": 7}.
    std::string edit;  // {id} is the middle line's id
    std::string want;  // {id} the middle line's, {next} the one after it
    int64_t checked;
  } cases[] = {
      {"time", "UPDATE audit SET ts = ts + interval '1 microsecond' WHERE id = {id}",
       "audit: row {id} was altered", 1},
      {"actor", "UPDATE audit SET actor = 'user:usr_b' WHERE id = {id}",
       "audit: row {id} was altered", 1},
      {"verb", "UPDATE audit SET verb = 'org.unset' WHERE id = {id}", "audit: row {id} was altered",
       1},
      {"subject", "UPDATE audit SET subject = 'x' WHERE id = {id}", "audit: row {id} was altered",
       1},
      {"detail", "UPDATE audit SET detail = '{{\"n\": 7}}' WHERE id = {id}",
       "audit: row {id} was altered", 1},
      {"hash", "UPDATE audit SET hash = '\\x00' WHERE id = {id}", "audit: row {id} was altered", 1},
      {"previous hash", "UPDATE audit SET prev_hash = NULL WHERE id = {id}",
       "audit: chain broken at row {id} (prev)", 1},
      {"deleted line", "DELETE FROM audit WHERE id = {id}",
       "audit: chain broken at row {next} (prev)", 1},
  };
  for (const Case& c : cases) {
    std::string org = OrgWithLines(3);
    std::vector<int64_t> ids = Ids(org);
    ASSERT_EQ(ids.size(), 3u);
    Sql(fmt::format(fmt::runtime(c.edit), fmt::arg("id", ids[1])));
    // Starting at -1, a value no count can have, shows that VerifyAudit sets the count even when
    // it fails.
    int64_t checked = -1;
    auto r = VerifyAudit(core_, ctx, ParsedOrg(org), &checked);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(),
              fmt::format(fmt::runtime(c.want), fmt::arg("id", ids[1]), fmt::arg("next", ids[2])))
        << c.name;
    EXPECT_EQ(checked, c.checked) << c.name;
  }
}

TEST_F(AuditTest, VerifyPagesThroughLongChains) {
  std::string org = NewOrg();
  // The exact total matters: a line skipped or read twice where one page follows another would
  // break the chain or change the count.
  Write(org, [&](store::Tx& tx) {
    for (int i = 0; i < 2100; ++i) Audit(ctx, tx, "system:t", "v", std::to_string(i));
  });
  auto n = VerifyAudit(core_, ctx, ParsedOrg(org));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2100);
}

// Another transaction holding the org's audit lock past the wait fails the
// whole waiting transaction with the busy error: its other writes go too.
TEST_F(AuditTest, ALockTimeoutFailsTheWholeTransactionAsBusy) {
  std::string org = NewOrg();
  // Replaces the fixture's store with one that gives up on the lock after 200 ms, which keeps the
  // test short.
  core_.DB = OpenStore({.audit_lock_wait = std::chrono::milliseconds(200)});
  // The two promises order the threads: locked says that the holder has the lock, done lets it
  // finish its transaction.
  std::promise<void> locked, done;
  std::shared_future<void> release = done.get_future().share();
  std::thread holder([&] {
    Status st = core_.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(tx.LockAudit(ctx));
      locked.set_value();
      release.wait();
      return Status();
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  // Without this wait the second transaction could take the lock first and succeed.
  locked.get_future().wait();
  Status st = core_.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The setting is written before the audit line, so its absence afterwards proves that the
    // rollback covers more than the audit table.
    KORVEL_TRY(store::db::SetOrgSetting(
        ctx, tx, {.org_id = ParsedOrg(org), .key = "bench", .value = {"1"}}));
    Audit(ctx, tx, "system:t", "org.set", "bench", json::RawJson{R"({"value":1})"});
    return Status();
  });
  // The holder must be released before the join, or the join would never return. The fatal
  // assertions come after it because leaving the test with a joinable std::thread terminates the
  // process.
  done.set_value();
  holder.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrBusy));
  EXPECT_TRUE(Is(st.error(), store::kErrOrgBusy));
  EXPECT_EQ(AdminCode(st.error()), "busy");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM org_settings WHERE org_id = '{}'", org)), "0");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}'", org)), "0");
}

TEST_F(AuditTest, BumpNotifiesOnlyAtCommit) {
  std::string org = NewOrg();
  GenListener listen(db().admin_url);
  int64_t first = 0, second = 0;
  Write(org, [&](store::Tx& tx) {
    auto a = Bump(ctx, tx);
    auto b = Bump(ctx, tx);
    // This ASSERT leaves only the lambda, so Write would still commit. The checks after Write then
    // fail on the zero values.
    ASSERT_TRUE(a && b);
    first = *a;
    second = *b;
    EXPECT_TRUE(listen.Drain(100ms).empty()) << "a notice before the commit";
  });
  EXPECT_GT(second, first);
  // Two bumps give one notice: PostgreSQL folds notifications with the same channel and payload
  // within a transaction. The payload is the org's id.
  EXPECT_EQ(listen.Drain(500ms), std::vector<std::string>{org});

  // Neither a rolled-back nor a dry-run bump may leave a trace, although the dry run reports
  // success. One Drain covers both, and the stored generation must still be second.
  const Error rollback = NewError("roll back");
  Status st = core_.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(Bump(ctx, tx));
    return Fail(rollback);
  });
  EXPECT_TRUE(!st && Is(st.error(), rollback));
  st = core_.DB->InOrg(store::WithDryRun(ctx), org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(Bump(ctx, tx));
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(listen.Drain(300ms).empty());
  EXPECT_EQ(Value(fmt::format("SELECT gen FROM generations WHERE org_id = '{}'", org)),
            std::to_string(second));

  // Ahead of the database clock, the generation still only rises.
  int64_t ahead = second + 3'600'000'000'000;
  Sql(fmt::format("UPDATE generations SET gen = {} WHERE org_id = '{}'", ahead, org));
  // With the stored value past the clock, the next generation is exactly one more than the stored
  // one. A failed Bump gives 0 here and so fails the comparison.
  Write(org, [&](store::Tx& tx) { EXPECT_EQ(Bump(ctx, tx).value_or(0), ahead + 1); });

  std::string none = NewOrg();
  // Bump needs an existing generations row: it answers kErrNoRows and doesn't create one.
  Sql(fmt::format("DELETE FROM generations WHERE org_id = '{}'", none));
  st = core_.DB->InOrg(ctx, none, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(Bump(ctx, tx));
    return Ok();
  });
  EXPECT_TRUE(!st && Is(st.error(), store::kErrNoRows));
}

TEST_F(AuditTest, SpanCountsTheRangeAndTakesAnchorsInIt) {
  std::string org = OrgWithLines(4);
  std::vector<int64_t> ids = Ids(org);
  ASSERT_EQ(ids.size(), 4u);
  // Spread the lines over known times (the chain is not verified here).
  for (size_t i = 0; i < ids.size(); ++i)
    Sql(fmt::format("UPDATE audit SET ts = '2026-06-01T10:0{}:00Z' WHERE id = {}", i, ids[i]));
  auto hex = [&](const char* col, int64_t id) {
    // A NULL hash reads as the empty string, the same form Span uses for a missing previous hash.
    return Value(
        fmt::format("SELECT coalesce(encode({}, 'hex'), '') FROM audit WHERE id = {}", col, id));
  };
  Time start = store::db::qtest::At("2026-06-01T10:01:00Z");
  Time end = store::db::qtest::At("2026-06-01T10:03:00Z");  // lines 1 and 2
  // Adds an instance-level anchor line whose detail maps the org's id to a text of the form "line
  // id:hash".
  auto anchor = [&](const std::string& at, const std::string& value) {
    Sql(
        fmt::format("INSERT INTO audit (org_id, ts, actor, verb, subject, detail, hash) VALUES "
                    "(NULL, '{}', 'system:anchor', 'audit.anchor', 'anchor', "
                    "jsonb_build_object('{}', '{}'::text), '\\x00')",
                    at, org, value));
  };
  // An anchor counts from the start of the range until just before one hour past its end, here
  // 11:03:00, and only if its line id lies in the span. Texts without a colon or with a
  // non-numeric id are skipped without an error.
  anchor("2026-06-01T10:02:00Z", fmt::format("{}:{}", ids[2], hex("hash", ids[2])));
  anchor("2026-06-01T11:02:59Z", fmt::format("{}:{}", ids[1], hex("hash", ids[1])));  // < end+1h
  anchor("2026-06-01T11:03:00Z", fmt::format("{}:late", ids[1]));                     // past it
  anchor("2026-06-01T10:02:30Z", fmt::format("{}:other", ids[2]));                    // id taken
  anchor("2026-06-01T10:02:31Z", fmt::format("{}:outside", ids[3]));
  anchor("2026-06-01T10:02:32Z", "nocolon");
  anchor("2026-06-01T10:02:33Z", "x1:abc");
  anchor("2026-06-01T09:00:00Z", fmt::format("{}:early", ids[1]));

  auditexport::Span span;
  Status st = AuditSpan(core_, ctx, ParsedOrg(org), start, end, &span);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(span.org_id, org);
  EXPECT_EQ(span.rows, 2);
  EXPECT_EQ(span.first_id, ids[1]);
  EXPECT_EQ(span.last_id, ids[2]);
  EXPECT_EQ(span.first_prev_hash, hex("prev_hash", ids[1]));
  EXPECT_EQ(span.last_hash, hex("hash", ids[2]));
  // The checkpoints come out by line id, not by anchor time: ids[1] is first although its anchor
  // was taken an hour after the one for ids[2].
  ASSERT_EQ(span.checkpoints.size(), 2u);
  EXPECT_EQ(span.checkpoints[0].id, ids[1]);
  EXPECT_EQ(span.checkpoints[0].hash, hex("hash", ids[1]));
  EXPECT_EQ(span.checkpoints[1].id, ids[2]);
  // The distinct values are read unordered: either of the two for ids[2]
  // may win, but only one is kept.
  EXPECT_TRUE(span.checkpoints[1].hash == hex("hash", ids[2]) ||
              span.checkpoints[1].hash == "other");

  // The org's first line: no previous hash.
  auditexport::Span first;
  ASSERT_TRUE(AuditSpan(core_, ctx, ParsedOrg(org), store::db::qtest::At("2026-06-01T10:00:00Z"),
                        store::db::qtest::At("2026-06-01T10:00:01Z"), &first));
  EXPECT_EQ(first.rows, 1);
  EXPECT_EQ(first.first_prev_hash, "");

  auditexport::Span empty;
  st = AuditSpan(core_, ctx, ParsedOrg(org), store::db::qtest::At("2026-06-02T00:00:00Z"),
                 store::db::qtest::At("2026-06-03T00:00:00Z"), &empty);
  ASSERT_TRUE(st) << st.error().text();
  // A range without lines is a success. The JSON then leaves out both line ids but keeps the empty
  // hashes and an empty checkpoint list.
  EXPECT_EQ(json::Marshal(empty),
            fmt::format(R"({{"org_id":"{}","rows":0,"first_prev_hash":"","last_hash":"",)"
                        R"("checkpoints":[]}})",
                        org));

  // An unknown org is an error, which keeps it apart from a known org with nothing in the range.
  st = AuditSpan(core_, ctx, ParsedOrg("org_nosuchorg"), start, end, &empty);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), store::kErrNoSuchOrg)) << st.error().text();
}

TEST_F(AuditTest, ADroppedChainIsRefused) {
  std::string org = OrgWithLines(1);
  EXPECT_TRUE(RefuseDroppedAudit(core_, ctx, ParsedOrg(org)));
  // The result has three outcomes: an error, an empty optional for a chain that still stands, or
  // the time of the drop.
  auto none = AuditDropped(core_, ctx, ParsedOrg(org));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto deletion = [&](const std::string& id, const std::string& state, const std::string& started,
                      const std::string& late) {
    Sql(
        fmt::format("INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
                    "started_at, purge_after, late_purges) VALUES ('{}', '{}', 'owner', "
                    "'user:usr_a', 'active', '{}', '{}', '{}', '{}')",
                    id, org, state, started, started, late));
  };
  // The 12m entry alone doesn't count: this deletion was cancelled, so the chain still stands.
  deletion("odl_1", "cancelled", "2025-01-01T00:00:00Z",
           R"({"12m": {"at": "2025-02-01T00:00:00Z"}})");
  EXPECT_TRUE(RefuseDroppedAudit(core_, ctx, ParsedOrg(org)))
      << "only a deleted org's chain is dropped";
  // Of the two purge entries, only the 12m one gives the time of the drop.
  deletion("odl_2", "deleted", "2025-03-01T00:00:00Z",
           R"({"3m": {"at": "2025-06-01T00:00:00Z"}, "12m": {"at": "2026-03-02T04:05:06Z"}})");
  auto at = AuditDropped(core_, ctx, ParsedOrg(org));
  ASSERT_TRUE(at && at->has_value());
  EXPECT_EQ(FormatRFC3339(**at), "2026-03-02T04:05:06Z");

  Status st = RefuseDroppedAudit(core_, ctx, ParsedOrg(org));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: the org's audit chain was dropped at 2026-03-02T04:05:06Z, 12 "
            "months after the org's deletion (decision 380(2)): only the instance's anchors keep "
            "its head hashes");
  EXPECT_TRUE(Is(st.error(), kErrRefused));
  EXPECT_TRUE(Is(st.error(), kErrAuditDropped));
  EXPECT_EQ(AdminCode(st.error()), "refused");
  // Inside the caller's transaction: the same answer.
  Status in_tx = core_.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return RefuseDroppedAudit(ctx, tx, ParsedOrg(org));
  });
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().text(), st.error().text());
  EXPECT_TRUE(Is(in_tx.error(), kErrAuditDropped));
  auto verify = VerifyAudit(core_, ctx, ParsedOrg(org));
  ASSERT_FALSE(verify);
  EXPECT_TRUE(Is(verify.error(), kErrAuditDropped));

  // The latest deleted row decides; a time that doesn't parse is an error.
  deletion("odl_3", "deleted", "2025-04-01T00:00:00Z", R"({"12m": {"at": "soon"}})");
  auto bad = AuditDropped(core_, ctx, ParsedOrg(org));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parsing time \"soon\"")) << bad.error().text();
}

TEST_F(AuditTest, InstanceLinesHashTheirDetail) {
  InInstance([&](store::Tx& tx) {
    Status st = writeInstanceAudit(ctx, tx, "operator:local", "selfserve.limits", "instance",
                                   std::map<std::string, int>{{"per_day", 5}});
    ASSERT_TRUE(st) << st.error().text();
  });
  EXPECT_EQ(Value("SELECT org_id IS NULL AND prev_hash IS NULL AND detail = '{\"per_day\": 5}' "
                  "FROM audit WHERE verb = 'selfserve.limits'"),
            "true");
  // Unlike an org's line, an instance line is hashed over its detail alone, in the compact form
  // {"per_day":5} without the space that jsonb's text would have.
  EXPECT_EQ(Value("SELECT encode(hash, 'hex') FROM audit WHERE verb = 'selfserve.limits'"),
            Sha256Hex(R"({"per_day":5})"));
}

}  // namespace
}  // namespace korvel::core
