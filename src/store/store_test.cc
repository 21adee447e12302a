// The runners as korvel_control against a schema under forced row security:
// the org id form, the scope check and the founding exception, isolation
// between orgs, the instance and unscoped settings, dry runs, last hooks,
// rescoping, and what counts as the database being unavailable.

#include "store/store.h"

#include <gtest/gtest.h>

#include "store/record.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

using testing::MiniStoreTest;

class StoreTest : public MiniStoreTest {};

// The org comes from the caller, not from the transaction, so a test can write a row for an org
// other than the one in scope and see the policy refuse it.
Status Insert(const Context& ctx, Tx& tx, std::string_view org, std::string_view body) {
  return ExecOnly(ctx, tx, "INSERT INTO notes (org_id, body) VALUES ($1, $2)", Args(org, body));
}

// The statement has no WHERE clause on purpose: row security alone decides what is counted, so the
// number shows which scope the transaction is in at that moment.
Result<int64_t> Visible(const Context& ctx, Tx& tx) {
  return QueryOne<int64_t>(ctx, tx, "SELECT count(*) FROM notes");
}

TEST(OrgIDForm, Table) {
  struct Case {
    std::string id;
    bool ok;
  };
  // After the lower-case prefix come 1 to 64 characters. The two long ids sit on either side of
  // the limit: 65 letters are one too many, while 60 letters plus the four of "0_9a" make exactly
  // 64 and use each allowed kind of character.
  const Case cases[] = {
      {"org_", false},
      {"org_a-b", false},
      {"org_" + std::string(65, 'a'), false},
      {"ORG_abc", false},
      {"org_" + std::string(60, 'Z') + "0_9a", true},
      {"org_x", true},
      {"", false},
      {"org_a b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OrgIDForm(c.id), c.ok) << c.id;
}

// Is() follows an error to what it wraps. A caller that tests for kErrNoOrg therefore catches both
// a malformed id and an unknown org, and one that tests for kErrNoSuchOrg catches the unknown org
// alone. The last check shows that a further wrapping does not break the chain.
TEST(Errors, NoSuchOrgCountsAsNoOrgButNotTheReverse) {
  EXPECT_EQ(kErrNoSuchOrg.text(), "no such org");
  EXPECT_TRUE(Is(kErrNoSuchOrg, kErrNoOrg));
  EXPECT_FALSE(Is(kErrNoOrg, kErrNoSuchOrg));
  EXPECT_TRUE(Is(Error::Wrap(kErrNoSuchOrg, "x"), kErrNoOrg));
}

TEST(Unavailable, Table) {
  // Builds an error as the server would report it, with the SQLSTATE both in the text and in the
  // typed PgError.
  auto pg = [](std::string code) {
    return Error::Typed("ERROR: x (SQLSTATE " + code + ")", PgError{"ERROR", code, "x"});
  };
  Error net = Error::Typed("server closed the connection unexpectedly",
                           DriverError{DriverError::Kind::kNetwork, false});
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // Pairs that look alike but differ: kErrDBTimeout counts as unavailable, while
  // kErrDeadlineExceeded is the caller's own limit and does not. A cancellation wins even when a
  // network error is joined to it, though the same network error alone counts. A full
  // five-character code of class 08 counts, but the bare "08" does not.
  const Case cases[] = {
      {"timeout", Error::Wrap(kErrDBTimeout, "read retry"), true},
      {"cancelled over network", Error::Wrapped("x", Error::Join({kErrCanceled, net})), false},
      {"deadline", kErrDeadlineExceeded, false},
      {"08006", pg("08006"), true},
      {"08P01", pg("08P01"), true},
      {"57P01", pg("57P01"), true},
      {"57P02", pg("57P02"), true},
      {"57P03", pg("57P03"), true},
      {"53300", pg("53300"), true},
      {"unique violation", pg("23505"), false},
      {"short code", pg("08"), false},
      {"network", net, true},
      {"connect", Error::Typed("c", DriverError{DriverError::Kind::kConnect, true}), true},
      {"closed pool", kErrPoolClosed, true},
      {"protocol", Error::Typed("p", DriverError{DriverError::Kind::kProtocol, false}), false},
      {"plain", NewError("no"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Unavailable(c.err), c.want) << c.name;
  // A success goes through the Status overload, which must answer false without asking for an
  // error.
  EXPECT_FALSE(Unavailable(Status(Ok())));
}

TEST_F(StoreTest, BadOrgIdTouchesNoDatabase) {
  store->Close();  // any database work would now fail with "closed pool"
  bool ran = false;
  for (std::string id : {"org_", "org_a-b", "ORG_x"}) {
    Status st = store->InOrg(ctx, id, [&](Tx&) {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(st);
    // The exact text and the check below tell a refusal by form from a failed lookup:
    // kErrNoSuchOrg would also pass as kErrNoOrg, so Is(kErrNoOrg) alone could not separate them.
    EXPECT_EQ(st.error().text(), "store: an org id is required");
    EXPECT_FALSE(Is(st.error(), kErrNoSuchOrg));
  }
  EXPECT_FALSE(ran);
}

TEST_F(StoreTest, ScopeCheckAndFounding) {
  bool ran = false;
  // One function serves all three calls, and `ran` is never reset. The refused calls must
  // therefore come before the one that succeeds.
  auto fn = [&](Tx& tx) -> Status {
    ran = true;
    Result<int64_t> n = QueryOne<int64_t>(ctx, tx, "SELECT count(*) FROM orgs");
    if (!n) return Fail(n.error());
    EXPECT_EQ(*n, 0);  // the org row is not there yet
    return Ok();
  };
  Status st = store->InOrg(ctx, "org_unborn", fn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no such org");
  EXPECT_TRUE(Is(st.error(), kErrNoOrg));
  EXPECT_FALSE(ran);

  // The founding marker is good only for the org it names: a context founding org_other still gets
  // the lookup's refusal for org_unborn.
  EXPECT_EQ(store->InOrg(Founding(ctx, "org_other"), "org_unborn", fn).error().text(),
            "no such org");
  EXPECT_FALSE(ran);
  ASSERT_TRUE(store->InOrg(Founding(ctx, "org_unborn"), "org_unborn", fn));
  EXPECT_TRUE(ran);
}

TEST_F(StoreTest, OrgsSeeOnlyTheirOwnRows) {
  ASSERT_TRUE(MakeOrg("org_iso_a"));
  ASSERT_TRUE(MakeOrg("org_iso_b"));
  ASSERT_TRUE(store->InOrg(ctx, "org_iso_a", [&](Tx& tx) {
    EXPECT_EQ(tx.OrgID, OrgID::Parse("org_iso_a"));
    return Insert(ctx, tx, "org_iso_a", "mine");
  }));
  ASSERT_TRUE(store->InOrg(ctx, "org_iso_b", [&](Tx& tx) -> Status {
    EXPECT_EQ(*Visible(ctx, tx), 0);
    return Ok();
  }));
  // Writing another org's row breaks the policy's check; the server's error
  // comes back unchanged.
  Status st = store->InOrg(ctx, "org_iso_b",
                           [&](Tx& tx) { return Insert(ctx, tx, "org_iso_a", "sneaky"); });
  // SQLSTATE 42501 is PostgreSQL's insufficient_privilege, the code it gives when a new row fails
  // a row-security policy.
  ASSERT_FALSE(st);
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "42501");
  EXPECT_EQ(
      st.error().text(),
      "ERROR: new row violates row-level security policy for table \"notes\" (SQLSTATE 42501)");
  // A snapshot is one repeatable-read view: the renders that read through
  // it see one state of the org however many queries they run.
  ASSERT_TRUE(store->Snapshot(ctx, "org_iso_a", [&](Tx& tx) -> Status {
    // One row, the committed "mine": the refused insert above left nothing behind.
    EXPECT_EQ(*Visible(ctx, tx), 1);
    auto rows = tx.Query(ctx,
                         "SELECT current_setting('transaction_isolation') || ' ' || "
                         "current_setting('transaction_read_only')");
    if (!rows) return Fail(rows.error());
    std::string mode;
    if (rows->Next()) KORVEL_TRY(rows->Scan(&mode));
    EXPECT_EQ(mode, "repeatable read on");
    return Ok();
  }));
  // The org matches the scope here, so the policy has no objection and the refusal can only come
  // from the access mode. SQLSTATE 25006 is read_only_sql_transaction.
  st = store->Snapshot(ctx, "org_iso_a",
                       [&](Tx& tx) { return Insert(ctx, tx, "org_iso_a", "in a snapshot"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "25006");
  // A pooled connection carries no scope into the next transaction.
  ASSERT_TRUE(store->Unscoped(ctx, [&](Tx& tx) -> Status {
    EXPECT_EQ(*Visible(ctx, tx), 0);
    return Ok();
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM notes WHERE body = 'sneaky'"), 0);
}

TEST_F(StoreTest, InstanceAndUnscopedSettings) {
  ASSERT_TRUE(MakeOrg("org_inst"));
  ASSERT_TRUE(store->InOrg(ctx, "org_inst", [&](Tx& tx) {
    return ExecOnly(ctx, tx, "INSERT INTO audit_lines (org_id, line) VALUES ($1, 'org line')",
                    Args(tx.OrgText()));
  }));
  // `org` is optional because app_org() is NULL when no org is set, and the test has to tell that
  // from an empty text.
  struct Seen {
    std::optional<std::string> org;
    bool instance = false;
    int64_t lines = 0;
  };
  // Shared by the three runners, so each is also checked to leave OrgID empty.
  auto look = [&](Tx& tx, Seen* s) -> Status {
    KORVEL_TRY(tx.QueryRow(ctx, "SELECT app_org(), app_instance()").Scan(&s->org, &s->instance));
    s->lines = KORVEL_TRY(QueryOne<int64_t>(ctx, tx, "SELECT count(*) FROM audit_lines"));
    EXPECT_EQ(tx.OrgID, std::nullopt);
    return Ok();
  };
  Seen inst, read, none;
  // This runner goes first because it commits the row with a NULL org_id that InInstanceRead then
  // has to find. With the org's line from above the table holds two rows, of which the instance
  // scope shows one and the unscoped transaction none.
  ASSERT_TRUE(store->InInstance(ctx, [&](Tx& tx) -> Status {
    KORVEL_TRY(
        ExecOnly(ctx, tx, "INSERT INTO audit_lines (org_id, line) VALUES (NULL, 'instance line')"));
    return look(tx, &inst);
  }));
  ASSERT_TRUE(store->InInstanceRead(ctx, [&](Tx& tx) { return look(tx, &read); }));
  ASSERT_TRUE(store->Unscoped(ctx, [&](Tx& tx) { return look(tx, &none); }));
  EXPECT_FALSE(inst.org.has_value());
  EXPECT_TRUE(inst.instance);
  EXPECT_EQ(inst.lines, 1);  // the instance's own row, not the org's
  EXPECT_TRUE(read.instance);
  EXPECT_EQ(read.lines, 1);
  EXPECT_FALSE(none.org.has_value());
  EXPECT_FALSE(none.instance);
  EXPECT_EQ(none.lines, 0);
  // The instance-read runner is read only.
  Status st = store->InInstanceRead(
      ctx, [&](Tx& tx) { return ExecOnly(ctx, tx, "INSERT INTO counters (name) VALUES ('x')"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "25006");
}

TEST_F(StoreTest, DryRunLeavesNothingAndRunsNoEffect) {
  ASSERT_TRUE(MakeOrg("org_dry"));
  int effects = 0;
  Context dry = WithDryRun(ctx);
  EXPECT_TRUE(IsDryRun(dry));
  EXPECT_FALSE(IsDryRun(ctx));
  // Only the runner gets the dry context; the statements inside use the plain one. The dry run is
  // thus a matter of how the transaction ends, and the function sees its own two rows as in a real
  // run.
  ASSERT_TRUE(store->InOrg(dry, "org_dry", [&](Tx& tx) -> Status {
    KORVEL_TRY(Insert(ctx, tx, "org_dry", "one"));
    KORVEL_TRY(Insert(ctx, tx, "org_dry", "two"));
    tx.AfterCommit([&](const Context&) {
      ++effects;
      return Ok();
    });
    EXPECT_EQ(*Visible(ctx, tx), 2);
    return Ok();
  }));
  EXPECT_EQ(effects, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM notes WHERE org_id = 'org_dry'"), 0);
  // The instance runner has to honour the marker too, not just the org runner.
  ASSERT_TRUE(store->InInstance(dry, [&](Tx& tx) {
    return ExecOnly(ctx, tx, "INSERT INTO counters (name) VALUES ('dry')");
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM counters WHERE name = 'dry'"), 0);
}

TEST_F(StoreTest, LastHooksRunBeforeCommitAndCanRollBack) {
  ASSERT_TRUE(MakeOrg("org_last"));
  std::vector<std::string> order;
  ASSERT_TRUE(store->InOrg(ctx, "org_last", [&](Tx& tx) -> Status {
    tx.Last([&](const Context& c) -> Status {
      order.push_back("first");
      // A hook may queue another; it runs too, inside the transaction.
      tx.Last([&](const Context& c2) -> Status {
        order.push_back("queued by first");
        return Insert(c2, tx, "org_last", "from a hook");
      });
      return Ok();
    });
    tx.Last([&](const Context&) {
      order.push_back("second");
      return Ok();
    });
    order.push_back("fn");
    return Ok();
  }));
  // Hooks run in the order they were queued. The list holds "first" and "second" when the function
  // returns; while "first" runs it adds a third at the end, so that one comes after "second".
  EXPECT_EQ(order, (std::vector<std::string>{"fn", "first", "second", "queued by first"}));
  // The row written by the nested hook was committed, so that hook ran before the commit and
  // within the org's scope.
  EXPECT_EQ(Count("SELECT count(*) FROM notes WHERE org_id = 'org_last'"), 1);

  Error boom = NewError("audit failed");
  int effects = 0;
  Status st = store->InOrg(ctx, "org_last", [&](Tx& tx) -> Status {
    KORVEL_TRY(Insert(ctx, tx, "org_last", "rolled back"));
    tx.AfterCommit([&](const Context&) {
      ++effects;
      return Ok();
    });
    // A failing hook ends the run: the hook queued after it is skipped, the insert is rolled back
    // and the queued effect is dropped.
    tx.Last([&](const Context&) { return Status(Fail(boom)); });
    tx.Last([&](const Context&) {
      ADD_FAILURE() << "a hook after a failed one ran";
      return Ok();
    });
    return Ok();
  });
  ASSERT_FALSE(st);
  // SameAs asks for the very error the hook returned, where Is() would also accept one wrapped
  // around it.
  EXPECT_TRUE(st.error().SameAs(boom));
  EXPECT_EQ(effects, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM notes WHERE body = 'rolled back'"), 0);

  // The function's error skips the hooks.
  st = store->InOrg(ctx, "org_last", [&](Tx& tx) -> Status {
    tx.Last([&](const Context&) {
      ADD_FAILURE() << "a hook ran after the function failed";
      return Ok();
    });
    return Fail(boom);
  });
  EXPECT_TRUE(st.error().SameAs(boom));
}

TEST_F(StoreTest, RescopeMovesTheScopeButNotOrgID) {
  ASSERT_TRUE(MakeOrg("org_rs_a"));
  ASSERT_TRUE(MakeOrg("org_rs_b"));
  ASSERT_TRUE(
      store->InOrg(ctx, "org_rs_b", [&](Tx& tx) { return Insert(ctx, tx, "org_rs_b", "b1"); }));
  // The count follows the scope: 0 rows under org_rs_a, 1 after the move to org_rs_b, and 0 again
  // after the move back. The malformed id in between is refused without failing the transaction,
  // since the statements after it still succeed.
  ASSERT_TRUE(store->InOrg(ctx, "org_rs_a", [&](Tx& tx) -> Status {
    EXPECT_EQ(*Visible(ctx, tx), 0);
    KORVEL_TRY(tx.Rescope(ctx, "org_rs_b"));
    EXPECT_EQ(tx.OrgID, OrgID::Parse("org_rs_a"));
    EXPECT_EQ(*Visible(ctx, tx), 1);
    EXPECT_EQ(tx.Rescope(ctx, "org_rs-b").error().text(), "store: an org id is required");
    KORVEL_TRY(tx.Rescope(ctx, "org_rs_a"));
    EXPECT_EQ(*Visible(ctx, tx), 0);
    return Ok();
  }));
  Status st = store->InOrg(ctx, "org_rs_a", [&](Tx& tx) { return tx.Rescope(ctx, "org_rs_gone"); });
  EXPECT_EQ(st.error().text(), "no such org");
  Context founding = Founding(ctx, "org_rs_new");
  // The runner opens on the existing org_rs_a although the marker names another org. Rescope is
  // also given the founding context, which lets it move to an org that has no row yet.
  st = store->InOrg(founding, "org_rs_a",
                    [&](Tx& tx) { return tx.Rescope(founding, "org_rs_new"); });
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(StoreTest, CommitOfAFailedTransactionIsAnError) {
  ASSERT_TRUE(MakeOrg("org_fail"));
  // After a failed statement PostgreSQL answers COMMIT by rolling back, without raising an error.
  // The function returns success here, so the runner must notice this at the commit, or the caller
  // would believe that the insert was kept.
  Status st = store->InOrg(ctx, "org_fail", [&](Tx& tx) -> Status {
    KORVEL_TRY(Insert(ctx, tx, "org_fail", "kept?"));
    (void)tx.Exec(ctx, "SELECT 1/0");  // the error is dropped: the transaction is still failed
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrTxCommitRollback));
  EXPECT_EQ(Count("SELECT count(*) FROM notes WHERE org_id = 'org_fail'"), 0);
}

TEST_F(StoreTest, ATxIsUnusableAfterItsRunner) {
  ASSERT_TRUE(MakeOrg("org_after"));
  Tx* kept = nullptr;
  ASSERT_TRUE(store->InOrg(ctx, "org_after", [&](Tx& tx) {
    kept = &tx;
    // Effects run after the commit, when the transaction has ended. A call through the kept
    // pointer must then come back as kErrTxClosed and not reach the connection.
    tx.AfterCommit([&](const Context& c) -> Status {
      Result<CommandTag> r = kept->Exec(c, "SELECT 1");
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), kErrTxClosed));
      }
      return Ok();
    });
    return Ok();
  }));
}

}  // namespace
}  // namespace korvel::store
