// Shared transactions and after-commit effects: joined calls commit once,
// the refusals, effects queued once, effects that fail or throw, and what an
// effect's context carries.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "store/record.h"
#include "store/store.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

using testing::MiniStoreTest;

// Scope refuses an org without a row in orgs with kErrNoSuchOrg, so the orgs have to be there
// before a test opens its first transaction.
class SharedTest : public MiniStoreTest {
 protected:
  void SetUp() override {
    MiniStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    EnsureOrgs({"org_sa", "org_sb"});
  }
  // Goes through InOrg with the caller's context: given a shared context it joins the open
  // transaction, given a plain one it commits on its own.
  Status Note(const Context& c, std::string_view body) {
    return store->InOrg(c, "org_sa", [&, body](Tx& tx) {
      return ExecOnly(c, tx, "INSERT INTO notes (org_id, body) VALUES ($1, $2)",
                      Args(tx.OrgText(), body));
    });
  }
  // Matches by body alone, which is why the tests give their notes distinct texts.
  int64_t Notes(std::string_view body) {
    return Count("SELECT count(*) FROM notes WHERE body = $1", Args(body));
  }
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink keeps a raw pointer to this object, so the destructor must unregister it. It clears
  // the sink instead of restoring an earlier one, so captures can't be nested.
  LogCapture() { SetLogSink(&LogCapture::Sink, this); }
  ~LogCapture() { SetLogSink(nullptr, nullptr); }
  std::vector<std::string> lines;

 private:
  static void Sink(void* self, std::string_view line) {
    static_cast<LogCapture*>(self)->lines.emplace_back(line);
  }
};

TEST_F(SharedTest, JoinedCallsCommitOnce) {
  std::vector<std::string> events;
  int64_t backends = 0;
  ASSERT_TRUE(store->Shared(ctx, "org_sa", [&](const Context& sc) -> Status {
    EXPECT_TRUE(InShared(sc));
    for (std::string body : {"joined-1", "joined-2"}) {
      KORVEL_TRY(store->InOrg(sc, "org_sa", [&, body](Tx& tx) -> Status {
        // The hook runs after the shared function has returned, when the loop variable is gone;
        // body is therefore captured by value.
        tx.Last([&, body](const Context&) {
          events.push_back("hook " + body);
          return Ok();
        });
        KORVEL_TRY(AfterCommit(sc, [&, body](const Context&) {
          events.push_back("effect " + body);
          return Ok();
        }));
        return ExecOnly(sc, tx, "INSERT INTO notes (org_id, body) VALUES ($1, $2)",
                        Args(tx.OrgText(), body));
      }));
      // Nothing committed yet: another connection sees neither row.
      EXPECT_EQ(Notes(body), 0);
      events.push_back("returned " + body);
    }
    // Counted while the shared function is still running, since after the commit no session would
    // be left in a transaction. Two here would mean that the second call had opened its own.
    backends = Count(
        "SELECT count(DISTINCT pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "usename = 'korvel_control' AND "
        "state LIKE 'idle in transaction%'");
    return Ok();
  }));
  EXPECT_EQ(backends, 1);
  // Joined calls run directly on the open Tx, so both return first. Tx::run then goes through the
  // Last hooks before COMMIT, and RunHooks runs the effects after it.
  EXPECT_EQ(events,
            (std::vector<std::string>{"returned joined-1", "returned joined-2", "hook joined-1",
                                      "hook joined-2", "effect joined-1", "effect joined-2"}));
  EXPECT_EQ(Notes("joined-1"), 1);
  EXPECT_EQ(Notes("joined-2"), 1);

  // The second call's failure, returned from the shared function, leaves
  // neither row.
  Error boom = NewError("second failed");
  Status st = store->Shared(ctx, "org_sa", [&](const Context& sc) -> Status {
    KORVEL_TRY(Note(sc, "undone-1"));
    return store->InOrg(sc, "org_sa", [&](Tx& tx) -> Status {
      KORVEL_TRY(ExecOnly(sc, tx, "INSERT INTO notes (org_id, body) VALUES ($1, 'undone-2')",
                          Args(tx.OrgText())));
      return Fail(boom);
    });
  });
  // The error passes through the join and the rollback unwrapped, so it is still the same error
  // and not merely one with equal text.
  EXPECT_TRUE(st.error().SameAs(boom));
  EXPECT_EQ(Notes("undone-1") + Notes("undone-2"), 0);
}

TEST_F(SharedTest, Refusals) {
  // Each refusal comes back before its callback runs or a statement is sent, so the open
  // transaction stays usable and can still commit at the end.
  Status st = store->Shared(ctx, "org_sa", [&](const Context& sc) -> Status {
    Status other = store->InOrg(sc, "org_sb", [](Tx&) { return Ok(); });
    EXPECT_EQ(other.error().text(),
              "store: a shared transaction is one org's: it is org_sa's, not org_sb's");
    EXPECT_TRUE(Is(other.error(), kErrSharedOtherOrg));
    Status snap = store->Snapshot(sc, "org_sa", [](Tx&) { return Ok(); });
    EXPECT_EQ(snap.error().text(), "store: a snapshot can't join a shared transaction");
    // The org check comes first.
    Status otherSnap = store->Snapshot(sc, "org_sb", [](Tx&) { return Ok(); });
    EXPECT_TRUE(Is(otherSnap.error(), kErrSharedOtherOrg));
    Status nested = store->Shared(sc, "org_sa", [](const Context&) { return Ok(); });
    EXPECT_EQ(nested.error().text(), "store: a shared transaction can't open another");
    // Instance runners open a transaction of their own, committed at once.
    KORVEL_TRY(store->InInstance(sc, [&](Tx& tx) {
      return ExecOnly(sc, tx, "INSERT INTO counters (name) VALUES ('independent')");
    }));
    // The row is visible while the shared transaction is still open, so it can't depend on that
    // transaction's commit.
    EXPECT_EQ(Count("SELECT count(*) FROM counters WHERE name = 'independent'"), 1);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().text();

  // Inside an effect of a committed shared transaction a new one may open.
  bool inner = false;
  ASSERT_TRUE(store->Shared(ctx, "org_sa", [&](const Context& sc) {
    return AfterCommit(sc, [&](const Context& ec) -> Status {
      EXPECT_FALSE(InShared(ec));
      // This must use ec. The captured sc still carries the shared state, but its tx has been
      // cleared by now, so opening with sc would fail with kErrTxClosed.
      return store->Shared(ec, "org_sa", [&](const Context& sc2) {
        inner = true;
        return Note(sc2, "from an effect");
      });
    });
  }));
  EXPECT_TRUE(inner);
  EXPECT_EQ(Notes("from an effect"), 1);
}

TEST_F(SharedTest, AfterCommitOnce) {
  std::vector<int> ran;
  ASSERT_TRUE(store->Shared(ctx, "org_sa", [&](const Context& sc) -> Status {
    for (int i = 1; i <= 3; ++i)
      KORVEL_TRY(AfterCommitOnce(sc, "reconcile", [&, i](const Context&) {
        // The first effect queued under a key wins: i = 1 enters the key set, while 2 and 3 find
        // "reconcile" there and are dropped, though their calls still return Ok.
        ran.push_back(i);
        return Ok();
      }));
    EXPECT_TRUE(ran.empty());
    return Ok();
  }));
  EXPECT_EQ(ran, std::vector<int>{1});

  // Outside a shared transaction every effect runs at once.
  ran.clear();
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(AfterCommitOnce(ctx, "reconcile", [&, i](const Context&) {
      ran.push_back(i);
      return Ok();
    }));
  // The key set lives in the Tx. With no transaction open there is nowhere to remember
  // "reconcile", so the repeated key is not filtered.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(SharedTest, FailingEffectsAreLoggedAndJoined) {
  LogCapture log;
  Error boom = NewError("notify failed");
  Status st = AfterCommit(ctx, [&](const Context&) { return Status(Fail(boom)); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "store: committed, but an after-commit effect failed: notify failed");
  // The returned error wraps both the marker and the cause, so callers can test for either one.
  EXPECT_TRUE(Is(st.error(), kErrAfterCommit));
  EXPECT_TRUE(Is(st.error(), boom));

  // The direct call above has logged a failure too; without this the count below would be 3.
  log.lines.clear();
  int after = 0;
  st = store->InOrg(ctx, "org_sa", [&](Tx& tx) -> Status {
    KORVEL_TRY(ExecOnly(ctx, tx, "INSERT INTO notes (org_id, body) VALUES ($1, 'committed anyway')",
                        Args(tx.OrgText())));
    // RunHook catches the exception and turns it into a "panic: ..." error, so the loop goes on to
    // the remaining effects.
    tx.AfterCommit([&](const Context&) -> Status { throw std::runtime_error("boom"); });
    tx.AfterCommit([&](const Context&) { return Status(Fail(boom)); });
    tx.AfterCommit([&](const Context&) {
      ++after;
      return Ok();
    });
    return Ok();
  });
  // A false status doesn't mean a rollback here: the row is committed. A caller that retries
  // without checking for kErrAfterCommit would insert it twice.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "store: committed, but an after-commit effect failed: panic: boom\nnotify failed");
  EXPECT_EQ(after, 1);
  EXPECT_EQ(Notes("committed anyway"), 1);
  // One line per failed effect, numbered from 0 by its place in the queue; the third succeeds and
  // logs nothing.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("ERROR store: after-commit effect failed hook=0 err=\"panic: boom\""),
            std::string::npos)
      << log.lines[0];
  EXPECT_NE(
      log.lines[1].find("ERROR store: after-commit effect failed hook=1 err=\"notify failed\""),
      std::string::npos)
      << log.lines[1];
}

TEST_F(SharedTest, EffectsRunAfterCommitOnlyAndSeeValuesNotCancellation) {
  struct Marker {
    std::string v;
  };
  auto [c, cancel] =
      ctx.WithValue(Marker{"request-42"}).WithTimeout(std::chrono::seconds(30)).WithCancel();
  // Stays -1 unless an effect runs, which tells "never ran" apart from "ran and saw 0 rows".
  int64_t seenRows = -1;
  std::string seenValue;
  bool seenDone = true, seenDeadline = true;
  Status st = store->InOrg(c, "org_sa", [&](Tx& tx) -> Status {
    tx.AfterCommit([&](const Context&) {
      seenRows = 0;
      return Ok();
    });
    // The function still returns Ok, so it is the COMMIT, sent with the cancelled context, that
    // fails. TxEnd then rolls back with a detached context.
    cancel();  // the request ends before its commit
    return Ok();
  });
  // The runner's own context was cancelled before the commit: nothing
  // committed and the effect never ran.
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled)) << st.error().text();
  EXPECT_EQ(seenRows, -1);

  auto [c2, cancel2] =
      ctx.WithValue(Marker{"request-43"}).WithTimeout(std::chrono::seconds(30)).WithCancel();
  ASSERT_TRUE(store->Shared(c2, "org_sa", [&](const Context& sc) -> Status {
    KORVEL_TRY(Note(sc, "before effect"));
    return AfterCommit(sc, [&, cancel2 = cancel2](const Context& ec) {
      // Cancels the context the transaction was opened with. The effect's context is detached from
      // it, so it keeps the Marker value but shows neither this cancellation nor the 30 second
      // deadline.
      cancel2();
      seenRows = Notes("before effect");
      seenValue = ec.Value<Marker>()->v;
      seenDone = ec.Done();
      seenDeadline = ec.Deadline().has_value();
      return Ok();
    });
  }));
  EXPECT_EQ(seenRows, 1);
  EXPECT_EQ(seenValue, "request-43");
  EXPECT_FALSE(seenDone);
  EXPECT_FALSE(seenDeadline);

  // A failed transaction drops its effects.
  bool ran = false;
  st = store->InOrg(ctx, "org_sa", [&](Tx& tx) -> Status {
    tx.AfterCommit([&](const Context&) {
      ran = true;
      return Ok();
    });
    // inOrg returns the failure before it gets to RunHooks, and the queue goes away with the Tx.
    return Fail("no");
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
}

TEST_F(SharedTest, DryRunSharedRollsBackAndRunsNoEffect) {
  bool ran = false;
  // sc inherits the dry-run marker. The insert really executes, then runTx rolls back although the
  // function returned Ok, and the call as a whole still succeeds.
  ASSERT_TRUE(store->Shared(WithDryRun(ctx), "org_sa", [&](const Context& sc) -> Status {
    KORVEL_TRY(Note(sc, "dry shared"));
    // The effect is queued as usual, because the open transaction is looked up before the dry-run
    // marker; inOrg then skips the queue.
    return AfterCommit(sc, [&](const Context&) {
      ran = true;
      return Ok();
    });
  }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(Notes("dry shared"), 0);

  // Outside a shared transaction a dry run's effect doesn't run either.
  EXPECT_TRUE(AfterCommit(WithDryRun(ctx), [&](const Context&) {
    ran = true;
    return Ok();
  }));
  EXPECT_TRUE(AfterCommitOnce(WithDryRun(ctx), "reconcile", [&](const Context&) {
    ran = true;
    return Ok();
  }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel::store
