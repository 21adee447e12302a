-- Batch step-up: one assertion approves an ordered list of 2 to 20 writes in
-- one org, redeemed one by one in order before run_until. Rows are only
-- inserted and deleted, so a delete's success decides every race.

CREATE TABLE stepup_batch_items (
  ticket text NOT NULL,
  idx integer NOT NULL CHECK (idx BETWEEN 1 AND 20),
  verb text NOT NULL,
  args_hash text NOT NULL,
  run_until timestamptz NOT NULL,
  PRIMARY KEY (ticket, idx)
);
CREATE INDEX stepup_batch_items_run_until ON stepup_batch_items (run_until);

-- Exists once item 1's assertion verified.
CREATE TABLE stepup_batch_open (
  ticket text NOT NULL PRIMARY KEY,
  session_id text NOT NULL,
  kid text NOT NULL,
  org_id text NOT NULL,
  run_until timestamptz NOT NULL
);
CREATE INDEX stepup_batch_open_run_until ON stepup_batch_open (run_until);

-- One row per item that succeeded.
CREATE TABLE stepup_batch_done (
  ticket text NOT NULL,
  idx integer NOT NULL,
  run_until timestamptz NOT NULL,
  PRIMARY KEY (ticket, idx)
);
CREATE INDEX stepup_batch_done_run_until ON stepup_batch_done (run_until);

GRANT SELECT, INSERT, DELETE ON stepup_batch_items, stepup_batch_open, stepup_batch_done TO korvel_control;
GRANT SELECT ON stepup_batch_items, stepup_batch_done TO korvel_ro;
-- session_id names the session by its token hash, kept from the read-only role.
GRANT SELECT (ticket, kid, org_id, run_until) ON stepup_batch_open TO korvel_ro;
