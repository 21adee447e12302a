-- Echoes over the tunnel to a hosted lighthouse, counted apart from the
-- handshake probe: consecutive runs in which none of three was answered.
ALTER TABLE edge_placements
  ADD COLUMN echo_fails  integer NOT NULL DEFAULT 0 CHECK (echo_fails >= 0),
  ADD COLUMN echo_ok_at  timestamptz;
GRANT SELECT (echo_fails, echo_ok_at) ON edge_placements TO korvel_ro;
