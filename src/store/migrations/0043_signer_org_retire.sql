-- The signer's own record of an org's deletion, on the signer's clock, and
-- the proofs that authorised each retire or cancel, each usable once.
-- Control can read but never start, stop or forge a key destruction.

CREATE TABLE signer_org_retire (
  org_id text PRIMARY KEY REFERENCES orgs(id),
  deletion_id text NOT NULL,
  class text NOT NULL CHECK (class IN ('owner', 'operator', 'legal')),
  proof text NOT NULL,
  state text NOT NULL CHECK (state IN ('requested', 'cancelled', 'destroyed')),
  requested_at timestamptz NOT NULL,
  decided_at timestamptz,
  destroyed text[] NOT NULL DEFAULT '{}'
);
ALTER TABLE signer_org_retire ENABLE ROW LEVEL SECURITY;
ALTER TABLE signer_org_retire FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON signer_org_retire USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE ON signer_org_retire TO korvel_signer;
GRANT SELECT ON signer_org_retire TO korvel_control, korvel_ro, korvel_backup;

-- A cancel never removes a proof, so no proof starts a second clock.
CREATE TABLE signer_org_retire_proofs (
  org_id text NOT NULL REFERENCES orgs(id),
  proof text NOT NULL,
  op text NOT NULL CHECK (op IN ('retire', 'cancel')),
  deletion_id text NOT NULL,
  used_at timestamptz NOT NULL,
  PRIMARY KEY (org_id, proof)
);
ALTER TABLE signer_org_retire_proofs ENABLE ROW LEVEL SECURITY;
ALTER TABLE signer_org_retire_proofs FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON signer_org_retire_proofs USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT ON signer_org_retire_proofs TO korvel_signer;
GRANT SELECT ON signer_org_retire_proofs TO korvel_control, korvel_ro, korvel_backup;
