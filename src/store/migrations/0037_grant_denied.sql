-- Tombstones of denied incoming offers, keeping the offer's chain as it was
-- held, so the grantor's daily re-delivery cannot bring an offer back.

CREATE TABLE grant_denied (
  org_id text NOT NULL REFERENCES orgs(id),
  grant_id text NOT NULL,
  grantor_org text NOT NULL,
  seq bigint NOT NULL,
  last_hash bytea NOT NULL,
  offer bytea NOT NULL,
  not_after timestamptz NOT NULL,
  denied_by text NOT NULL,
  denied_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, grant_id)
);
ALTER TABLE grant_denied ENABLE ROW LEVEL SECURITY;
ALTER TABLE grant_denied FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON grant_denied USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON grant_denied TO korvel_control;
GRANT SELECT ON grant_denied TO korvel_ro;
