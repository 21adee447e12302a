-- The operator's levers on the self-serve sign-up limit: per client address
-- range an exemption or a cap of its own (counted per address inside the
-- range), and the default per-address cap. Instance-wide: read in instance
-- transactions, where a row policy would drop every entry.

CREATE TABLE selfserve_limits (
  prefix cidr PRIMARY KEY,
  exempt boolean NOT NULL,
  cap integer,
  note text NOT NULL CHECK (note <> ''),
  set_by text NOT NULL,
  set_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT selfserve_limits_cap CHECK ((exempt AND cap IS NULL) OR (NOT exempt AND cap IS NOT NULL AND cap >= 0))
);

-- At most one row; never 0 (closing sign-up is a configuration change).
CREATE TABLE selfserve_default (
  id boolean PRIMARY KEY DEFAULT true CHECK (id),
  cap integer NOT NULL CHECK (cap >= 1),
  note text NOT NULL CHECK (note <> ''),
  set_by text NOT NULL,
  set_at timestamptz NOT NULL DEFAULT now()
);

GRANT SELECT, INSERT, UPDATE, DELETE ON selfserve_limits, selfserve_default TO korvel_control;
GRANT SELECT ON selfserve_limits, selfserve_default TO korvel_ro;
