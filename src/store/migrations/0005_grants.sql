-- Each org's side of cross-org grants: its copy of each grant, the signed
-- document chain behind it, the partner CAs admitted through grants and the
-- highest trust document seen from each federation peer. Two orgs on one
-- instance keep separate copies of the same grant, so keys start with org_id.

CREATE TABLE grants (
  id text NOT NULL,
  org_id text NOT NULL REFERENCES orgs(id),
  grantor_org text NOT NULL,
  grantee_org text NOT NULL,
  grantee_ca_shas text[] NOT NULL DEFAULT '{}',
  resources jsonb NOT NULL,
  grantee_groups text[] NOT NULL DEFAULT '{}',
  ports jsonb NOT NULL DEFAULT '[]',
  names text[] NOT NULL DEFAULT '{}',
  not_after timestamptz NOT NULL,
  seq bigint NOT NULL,
  prev_hash bytea,
  state text NOT NULL CHECK (state IN ('offered', 'accepted', 'active', 'revoked', 'expired')),
  offer bytea NOT NULL,
  acceptance bytea,
  visibility text NOT NULL DEFAULT 'unlisted' CHECK (visibility IN ('listed', 'unlisted')),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id)
);
ALTER TABLE grants ENABLE ROW LEVEL SECURITY;
ALTER TABLE grants FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON grants USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER grants_updated_at BEFORE UPDATE ON grants
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON grants TO korvel_control;
GRANT SELECT ON grants TO korvel_ro;

CREATE TABLE grant_docs (
  org_id text NOT NULL REFERENCES orgs(id),
  grant_id text NOT NULL,
  seq bigint NOT NULL,
  hash bytea NOT NULL,
  author_org text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('offer', 'accept', 'refresh', 'revoke')),
  envelope bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, grant_id, seq)
);
ALTER TABLE grant_docs ENABLE ROW LEVEL SECURITY;
ALTER TABLE grant_docs FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON grant_docs USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER grant_docs_updated_at BEFORE UPDATE ON grant_docs
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON grant_docs TO korvel_control;
GRANT SELECT ON grant_docs TO korvel_ro;

CREATE TABLE partner_cas (
  org_id text NOT NULL REFERENCES orgs(id),
  foreign_org text NOT NULL,
  ca_sha text NOT NULL,
  pem text NOT NULL,
  networks cidr[] NOT NULL,
  admitted_at timestamptz NOT NULL,
  verdict jsonb NOT NULL,
  source_record bytea,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, ca_sha)
);
ALTER TABLE partner_cas ENABLE ROW LEVEL SECURITY;
ALTER TABLE partner_cas FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON partner_cas USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER partner_cas_updated_at BEFORE UPDATE ON partner_cas
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON partner_cas TO korvel_control;
GRANT SELECT ON partner_cas TO korvel_ro;

-- A lower trust epoch than the one kept here is refused.
CREATE TABLE fed_peers (
  org_id text NOT NULL REFERENCES orgs(id),
  foreign_org text NOT NULL,
  handle text NOT NULL,
  trust_epoch bigint NOT NULL,
  trust_env bytea NOT NULL,
  urls text[] NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, foreign_org)
);
ALTER TABLE fed_peers ENABLE ROW LEVEL SECURITY;
ALTER TABLE fed_peers FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON fed_peers USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER fed_peers_updated_at BEFORE UPDATE ON fed_peers
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON fed_peers TO korvel_control;
GRANT SELECT ON fed_peers TO korvel_ro;
