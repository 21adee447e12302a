-- The update ring a device or fleet code sets on the device it enrols. A
-- table of its own because the signer reads join_codes whole; the row goes
-- with its code.

CREATE TABLE join_code_rings (
  hash       bytea       NOT NULL PRIMARY KEY REFERENCES join_codes (hash) ON DELETE CASCADE,
  org_id     text        NOT NULL REFERENCES orgs (id),
  ring       text        NOT NULL CHECK (ring ~ '^[a-z0-9][a-z0-9-]{0,31}$'),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX join_code_rings_org ON join_code_rings (org_id);
ALTER TABLE join_code_rings ENABLE ROW LEVEL SECURITY;
ALTER TABLE join_code_rings FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON join_code_rings USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, DELETE ON join_code_rings TO korvel_control;
GRANT SELECT ON join_code_rings TO korvel_ro;
