-- IPv4 addresses kept for migrated machines until a device claims one at
-- enrolment. A reservation holds its address as an addr_leases row with no
-- device and the purpose "reservation". A join code that claims
-- reservations carries its rule in a table of its own, because the signer
-- reads join_codes whole.

CREATE TABLE reservations (
  org_id     text        NOT NULL REFERENCES orgs (id),
  hostname   text        NOT NULL CHECK (hostname <> '' AND hostname !~ '[A-Z]' AND length(hostname) <= 255),
  v4_addr    inet        NOT NULL CHECK (family(v4_addr) = 4 AND masklen(v4_addr) = 32),
  zone       text        NOT NULL CHECK (zone <> ''),
  groups     text[]      NOT NULL DEFAULT '{}',
  profiles   text[]      NOT NULL DEFAULT '{}',
  claimed_by text,
  claimed_at timestamptz,
  created_by text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, hostname),
  CHECK ((claimed_by IS NULL) = (claimed_at IS NULL))
);
-- One device claims at most one reservation.
CREATE UNIQUE INDEX reservations_claimed_by ON reservations (org_id, claimed_by) WHERE claimed_by IS NOT NULL;
CREATE TRIGGER reservations_updated_at BEFORE UPDATE ON reservations FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE join_code_reservations (
  hash       bytea       NOT NULL PRIMARY KEY REFERENCES join_codes (hash) ON DELETE CASCADE,
  org_id     text        NOT NULL REFERENCES orgs (id),
  on_miss    text        NOT NULL CHECK (on_miss IN ('refuse', 'allocate')),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX join_code_reservations_org ON join_code_reservations (org_id);

ALTER TABLE reservations ENABLE ROW LEVEL SECURITY;
ALTER TABLE reservations FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON reservations USING (org_id = app_org()) WITH CHECK (org_id = app_org());
ALTER TABLE join_code_reservations ENABLE ROW LEVEL SECURITY;
ALTER TABLE join_code_reservations FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON join_code_reservations USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON reservations TO korvel_control;
GRANT SELECT, INSERT, DELETE ON join_code_reservations TO korvel_control;
GRANT SELECT ON reservations, join_code_reservations TO korvel_ro;
