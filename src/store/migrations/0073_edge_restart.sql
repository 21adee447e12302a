-- Control asks a host for a same-identity restart of one instance by raising
-- restart_seq; the host acts once per value.
ALTER TABLE edge_placements
  ADD COLUMN restart_seq          bigint NOT NULL DEFAULT 0 CHECK (restart_seq >= 0),
  ADD COLUMN restart_requested_at timestamptz;
GRANT SELECT (restart_seq, restart_requested_at) ON edge_placements TO korvel_ro;
