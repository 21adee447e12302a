-- Grants reach across instances: each copy records which side this org is,
-- the partner's URLs, the chain's last hash and newest document, and the
-- grantor's endpoints and names as the grantee sees them. The grantee org
-- keeps a list of orgs that may offer it a grant.

ALTER TABLE grants
  ADD COLUMN my_role text NOT NULL DEFAULT 'grantor' CHECK (my_role IN ('grantor', 'grantee')),
  ADD COLUMN peer_urls text[] NOT NULL DEFAULT '{}',
  ADD COLUMN last_hash bytea,
  ADD COLUMN refreshed_at timestamptz,
  ADD COLUMN last_doc bytea,
  ADD COLUMN endpoints jsonb NOT NULL DEFAULT '[]',
  ADD COLUMN granted_names jsonb NOT NULL DEFAULT '[]';

CREATE TABLE grant_intake_allow (
  org_id text NOT NULL REFERENCES orgs(id),
  peer_org text NOT NULL CONSTRAINT grant_intake_allow_peer_org_check CHECK (peer_org <> '' AND peer_org <> org_id),
  handle text NOT NULL DEFAULT '',
  added_by text NOT NULL,
  added_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, peer_org)
);
ALTER TABLE grant_intake_allow ENABLE ROW LEVEL SECURITY;
ALTER TABLE grant_intake_allow FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON grant_intake_allow USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON grant_intake_allow TO korvel_control;
GRANT SELECT ON grant_intake_allow TO korvel_ro;
