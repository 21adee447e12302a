// The connection layer and the pool against a real server: server errors
// pass through with their fields, batches carry the first failure forward,
// a done context cancels the running statement and leaves the connection
// usable, the pool bounds its waits, and no session state (an open
// transaction, a session lock) reaches a connection's next user.

#include "store/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/json_impl.h"
#include "store/locks.h"
#include "store/pool.h"
#include "store/record.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

using std::chrono::milliseconds;

// Runs the connection layer and the pool against a live server, with Note as the record that the
// query helpers bind and scan. Most statements go through the fixture's single admin connection,
// so what one leaves in the session is there for the next. Pool tests build their own small pools
// and tell sessions apart by backend pid: the same pid means the connection was reused, a new one
// that it was replaced. Admin also acts as the outside observer, ending other sessions and
// counting their locks.
struct Note {
  std::string org_id;
  std::string body;
};
// The order listed here is the order of use: org_id goes to $1 and body to $2 on insert, and a
// SELECT must name its columns in the same order to be scanned back.
BOOST_DESCRIBE_STRUCT(Note, (), (org_id, body))

class ConnTest : public testing::MiniStoreTest {
 protected:
  // Each call makes a separate pool, so two calls give two independent sets of sessions. The
  // config check is an EXPECT because gtest's ASSERT macros return void and can't be used in a
  // function that returns a value.
  std::shared_ptr<Pool> NewPool(int max) {
    auto cfg = ParsePoolConfig(db().admin_url);
    EXPECT_TRUE(cfg);
    cfg->MaxConns = max;
    return Pool::New(*cfg);
  }

  // The pid identifies the server session behind a connection. pg_backend_pid() is a four-byte
  // integer, so it is scanned into an int32_t and widened on return.
  int64_t Pid(Conn& c) {
    int32_t pid = 0;
    EXPECT_TRUE(c.QueryRow(ctx, "SELECT pg_backend_pid()").Scan(&pid));
    return pid;
  }

  // The count is read through admin, not through the session in question, so it still works after
  // that session has been closed. Starting at -1 keeps a failed read from passing as "no locks".
  int64_t AdvisoryLocksOf(int64_t pid) {
    int64_t n = -1;
    EXPECT_TRUE(
        admin
            ->QueryRow(ctx,
                       "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = $1",
                       Args(pid))
            .Scan(&n));
    return n;
  }
};

TEST_F(ConnTest, ServerErrorsPassThroughWithTheirFields) {
  // A temporary table belongs to one session, so all three statements must run on admin itself.
  // The constraint is named so that the constraint field has a known value to compare.
  ASSERT_TRUE(admin->ExecSimple(ctx, "CREATE TEMP TABLE u (k text CONSTRAINT u_k PRIMARY KEY)"));
  ASSERT_TRUE(admin->Exec(ctx, "INSERT INTO u VALUES ($1)", Args("a")));
  Result<CommandTag> r = admin->Exec(ctx, "INSERT INTO u VALUES ($1)", Args("a"));
  ASSERT_FALSE(r);
  const PgError* pe = As<PgError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->sqlstate, "23505");
  EXPECT_EQ(pe->constraint, "u_k");
  EXPECT_EQ(pe->detail, "Key (k)=(a) already exists.");
  EXPECT_EQ(r.error().text(),
            "ERROR: duplicate key value violates unique constraint \"u_k\" (SQLSTATE 23505)");

  // A trigger's or function's refusal keeps its text.
  Status st =
      admin->ExecSimple(ctx, "DO $$ BEGIN RAISE EXCEPTION 'org % is not deleted', 'org_x'; END $$");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ERROR: org org_x is not deleted (SQLSTATE P0001)");
  // A refusal by the server is an answer, so it must not be classed with outages, unlike the
  // connect failure and pool timeout tested below.
  EXPECT_FALSE(Unavailable(st.error()));

  // The connection stays usable after errors.
  int32_t one = 0;
  ASSERT_TRUE(admin->QueryRow(ctx, "SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
}

TEST_F(ConnTest, QueryShapes) {
  // The exact counts below hold only if the table starts empty.
  ASSERT_TRUE(admin->ExecSimple(ctx, "DELETE FROM notes"));
  Note a{"org_a", "first"}, b{"org_a", "second"};
  for (const Note& n : {a, b})
    ASSERT_TRUE(
        ExecOnly(ctx, *admin, "INSERT INTO notes (org_id, body) VALUES ($1, $2)", ParamsOf(n)));

  Result<std::vector<Note>> many =
      QueryMany<Note>(ctx, *admin, "SELECT org_id, body FROM notes ORDER BY body");
  ASSERT_TRUE(many) << many.error().text();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[1].body, "second");

  // No match is a success with an empty vector for QueryMany, while the one-row reads below turn
  // it into kErrNoRows.
  Result<std::vector<Note>> none =
      QueryMany<Note>(ctx, *admin, "SELECT org_id, body FROM notes WHERE body = $1", Args("x"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Result<Note> missing = QueryOne<Note>(ctx, *admin, "SELECT org_id, body FROM notes WHERE false");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNoRows));
  std::string s;
  EXPECT_TRUE(
      Is(admin->QueryRow(ctx, "SELECT body FROM notes WHERE false").Scan(&s).error(), kErrNoRows));

  Result<int64_t> n = QueryOne<int64_t>(ctx, *admin, "SELECT count(*) FROM notes");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);

  // Needs a row to be present, or the no-rows error would come first. One column against Note's
  // two members gives "got 1 and 2".
  Result<Note> wrongShape = QueryOne<Note>(ctx, *admin, "SELECT body FROM notes LIMIT 1");
  ASSERT_FALSE(wrongShape);
  EXPECT_EQ(wrongShape.error().text(),
            "number of field descriptions must equal number of destinations, got 1 and 2");

  // The count is of rows matched by the WHERE clause: both notes for the first update, none for
  // the second, which is still a success.
  EXPECT_EQ(*ExecRows(ctx, *admin, "UPDATE notes SET body = body || '!'"), 2);
  EXPECT_EQ(*ExecRows(ctx, *admin, "UPDATE notes SET body = 'x' WHERE false"), 0);
}

TEST_F(ConnTest, BatchCarriesTheFirstFailureForward) {
  Batch b;
  b.Queue("SELECT $1::int", Args(1));
  // Dividing by zero fails when the statement runs, with SQLSTATE 22012. The statements on either
  // side are valid, so the third can only fail by inheriting this error.
  b.Queue("SELECT 1 / $1::int", Args(0));
  b.Queue("SELECT 2");
  BatchResults br = admin->SendBatch(ctx, b);
  int32_t v = 0;
  ASSERT_TRUE(br.QueryRow(0).Scan(&v));
  EXPECT_EQ(v, 1);
  Status second = br.QueryRow(1).Scan(&v);
  ASSERT_FALSE(second);
  EXPECT_EQ(As<PgError>(second.error())->sqlstate, "22012");
  Status third = br.QueryRow(2).Scan(&v);
  ASSERT_FALSE(third);
  EXPECT_EQ(As<PgError>(third.error())->sqlstate, "22012");
  EXPECT_EQ(As<PgError>(br.Close().error())->sqlstate, "22012");
  // A failed batch must leave neither a transaction open nor a pipeline running, or the next batch
  // on this connection could not start cleanly.
  EXPECT_TRUE(admin->Idle());

  Batch ok;
  // The last argument, false, makes the setting last for the session instead of the transaction,
  // so the second statement can read it back. It also shows that a batch runs in the order queued.
  ok.Queue("SELECT set_config('app.x', $1, false)", Args("y"));
  ok.Queue("SELECT current_setting('app.x')");
  BatchResults r2 = admin->SendBatch(ctx, ok);
  ASSERT_TRUE(r2.Close());
  std::string x;
  ASSERT_TRUE(r2.QueryRow(1).Scan(&x));
  EXPECT_EQ(x, "y");
}

TEST_F(ConnTest, DoneContextCancelsTheStatement) {
  // One clock covers both cancellations. They should take about 200 ms and 100 ms, so the 5 s
  // bound below fails if either 30 s sleep is left to run.
  auto start = std::chrono::steady_clock::now();
  Context deadline = ctx.WithTimeout(milliseconds(200));
  Result<CommandTag> r = admin->Exec(deadline, "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().text();
  EXPECT_FALSE(Unavailable(r.error()));

  auto [cancellable, cancel] = ctx.WithCancel();
  // The thread gets its own copy of the cancel function and fires it while the main thread is
  // blocked in Exec.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  r = admin->Exec(cancellable, "SELECT pg_sleep(30)");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A context done before the call sends nothing.
  EXPECT_TRUE(Is(admin->Exec(cancellable, "SELECT 1").error(), kErrCanceled));
  // After two cancelled statements and one never sent, the same connection must still answer; a
  // cancel that closed it would fail here.
  int32_t one = 0;
  ASSERT_TRUE(admin->QueryRow(ctx, "SELECT 1").Scan(&one));
  EXPECT_FALSE(admin->Broken());
}

TEST_F(ConnTest, ConnectFailureIsUnavailable) {
  // The host is a socket directory that doesn't exist, so the connect fails locally, without
  // depending on a network or a server.
  Result<std::unique_ptr<Conn>> c =
      Conn::Connect(ctx, "postgresql://x@/db?host=/nonexistent-korvel-dir&port=1");
  ASSERT_FALSE(c);
  const DriverError* de = As<DriverError>(c.error());
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->kind, DriverError::Kind::kConnect);
  EXPECT_TRUE(Unavailable(c.error()));
  EXPECT_FALSE(ParsePoolConfig("postgresql://x@/db?nonsense=1"));
}

TEST_F(ConnTest, PoolWaitPastTheDeadlineIsTimeout) {
  // With a single connection, holding it forces the next Acquire to wait.
  auto pool = NewPool(1);
  auto held = pool->Acquire(ctx);
  ASSERT_TRUE(held) << held.error().text();
  auto start = std::chrono::steady_clock::now();
  auto second = pool->Acquire(ctx.WithTimeout(milliseconds(150)));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrDBTimeout));
  EXPECT_EQ(second.error().text(), "store: the database did not answer in time");
  EXPECT_TRUE(Unavailable(second.error()));
  // The bound is 10 ms under the 150 ms timeout to allow for timer slack, yet still proves that
  // Acquire waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(140));

  // A waiter gets the connection as soon as it comes back.
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(100));
    held->Release();
  });
  auto third = pool->Acquire(ctx.WithTimeout(std::chrono::seconds(5)));
  t.join();
  ASSERT_TRUE(third) << third.error().text();
  // Closing while a connection is still out checks that a late Release is accepted and that later
  // Acquires get kErrPoolClosed.
  pool->Close();
  third->Release();
  EXPECT_TRUE(Is(pool->Acquire(ctx).error(), kErrPoolClosed));
}

// Idle connections whose server sessions ended while they sat in the pool
// (as in a database restart) are found out when taken: every next user's
// first statement succeeds, on connections made afresh.
TEST_F(ConnTest, IdleConnectionsWhoseSessionsEndedAreNotHandedOut) {
  constexpr int kConns = 3;
  auto pool = NewPool(kConns);
  std::vector<int64_t> pids;
  {
    // All three are held together, because a connection given back early would be handed out again
    // and yield the same pid twice. The end of this block returns them to the pool.
    std::vector<PooledConn> held;
    for (int i = 0; i < kConns; ++i) {
      auto c = pool->Acquire(ctx);
      ASSERT_TRUE(c) << c.error().text();
      pids.push_back(Pid(**c));
      held.push_back(std::move(*c));
    }
  }
  ASSERT_EQ(pool->Stat().idle, kConns);
  for (int64_t pid : pids) {
    bool ended = false;
    // pg_terminate_backend reports that the signal was sent, not that the session has ended, hence
    // the polling below.
    ASSERT_TRUE(admin->QueryRow(ctx, "SELECT pg_terminate_backend($1)", Args(pid)).Scan(&ended));
    ASSERT_TRUE(ended) << pid;
  }
  // The sessions are gone once the server lists them no more.
  for (int64_t left = kConns; left > 0;) {
    ASSERT_TRUE(
        admin
            ->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = ANY($1)", Args(pids))
            .Scan(&left));
    if (left > 0) std::this_thread::sleep_for(milliseconds(10));
  }
  // Keeping each connection here makes the next Acquire take another one, so every stale
  // connection is met.
  std::vector<PooledConn> again;
  for (int i = 0; i < kConns; ++i) {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c) << c.error().text();
    int32_t one = 0;
    Status st = (*c)->QueryRow(ctx, "SELECT 1").Scan(&one);
    EXPECT_TRUE(st) << "user " << i << ": " << st.error().text();
    EXPECT_EQ(one, 1);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), Pid(**c)), 0) << "user " << i;
    again.push_back(std::move(*c));
  }
}

TEST_F(ConnTest, ConnectionWithOpenTransactionIsNotReused) {
  auto pool = NewPool(1);
  int64_t first = 0;
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c);
    first = Pid(**c);
    // BEGIN is left open on purpose; the handle's destructor has to notice it at the end of the
    // block.
    ASSERT_TRUE((*c)->Exec(ctx, "BEGIN"));
    ASSERT_TRUE((*c)->Exec(ctx, "SELECT set_config('app.org_id', 'org_leak', true)"));
  }
  // A total of 0 means the connection was closed; one put back as idle would still be counted.
  EXPECT_EQ(pool->Stat().total, 0);
  auto c = pool->Acquire(ctx);
  ASSERT_TRUE(c);
  EXPECT_NE(Pid(**c), first);
  std::string setting;
  // With true as second argument, current_setting gives NULL for an unknown setting, which
  // coalesce turns into text that a std::string can take.
  ASSERT_TRUE((*c)->QueryRow(ctx, "SELECT coalesce(current_setting('app.org_id', true), '')")
                  .Scan(&setting));
  EXPECT_EQ(setting, "");
}

TEST_F(ConnTest, SessionLockNeverReachesTheNextUser) {
  auto pool = NewPool(1);
  const LockKey key = LockKey::Fixed(kIPv4RangeLockKey);
  int64_t pid = 0;
  {
    auto lock = SessionLock::Acquire(ctx, pool, key);
    ASSERT_TRUE(lock) << lock.error().text();
    pid = Pid(lock->conn());
    EXPECT_EQ(AdvisoryLocksOf(pid), 1);
    // While held, the connection is out of the pool.
    EXPECT_TRUE(Is(pool->Acquire(ctx.WithTimeout(milliseconds(50))).error(), kErrDBTimeout));
    ASSERT_TRUE(lock->Release(ctx));
  }
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c);
    EXPECT_EQ(Pid(**c), pid);  // the same session, back in the pool
    EXPECT_EQ(AdvisoryLocksOf(pid), 0);
  }

  // Taken twice on one session, one unlock leaves a lock behind: the
  // session is closed instead of being returned.
  {
    auto lock = SessionLock::Acquire(ctx, pool, key);
    ASSERT_TRUE(lock);
    pid = Pid(lock->conn());
    // Advisory locks are counted per session: two locks need two unlocks, so the single unlock on
    // release leaves one held.
    ASSERT_TRUE(lock->conn().Exec(ctx, "SELECT pg_advisory_lock($1)", Args(kIPv4RangeLockKey)));
  }  // released by the destructor
  auto c = pool->Acquire(ctx);
  ASSERT_TRUE(c);
  EXPECT_NE(Pid(**c), pid);
  // The server ends a session a little after the client closes its side, so the count is read
  // after a pause.
  std::this_thread::sleep_for(milliseconds(100));  // the closed session's locks go with it
  EXPECT_EQ(AdvisoryLocksOf(pid), 0);

  // A held lock is refused to a try, then granted after release.
  auto holder = SessionLock::Acquire(ctx, NewPool(1), key);
  ASSERT_TRUE(holder);
  auto tried = SessionLock::TryAcquire(ctx, NewPool(1), key);
  // A lock held elsewhere isn't an error: the Result succeeds and the optional inside it is empty.
  ASSERT_TRUE(tried);
  EXPECT_FALSE(tried->has_value());
  ASSERT_TRUE(holder->Release(ctx));
  auto retried = SessionLock::TryAcquire(ctx, NewPool(1), key);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->has_value());
}

}  // namespace
}  // namespace korvel::store
