-- The asking org's side of home-org federation: the cache of signed home
-- answers (a signed no is kept too, briefly) and, per home org, the highest
-- revocation counter and newest trust epoch seen, below which an answer is
-- refused as a replay or a rolled-back home.

CREATE TABLE home_approvals (
  org_id text NOT NULL REFERENCES orgs(id),
  home_org text NOT NULL CONSTRAINT home_approvals_home_org_check CHECK (home_org <> org_id),
  kid text NOT NULL,
  user_id text NOT NULL REFERENCES users(id),
  kind text NOT NULL CHECK (kind IN ('admin', 'tech')),
  status text NOT NULL CHECK (status IN ('approved', 'pending', 'revoked', 'blocked', 'retired', 'none')),
  envelope bytea NOT NULL,
  trust bytea NOT NULL,
  rev bigint NOT NULL,
  epoch bigint NOT NULL CHECK (epoch >= 0),
  iat timestamptz NOT NULL,
  not_after timestamptz NOT NULL,
  asked_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, home_org, kid, user_id, kind)
);
ALTER TABLE home_approvals ENABLE ROW LEVEL SECURITY;
ALTER TABLE home_approvals FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON home_approvals USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON home_approvals TO korvel_control;
GRANT SELECT ON home_approvals TO korvel_ro;

-- Each value only rises: the writer stores the greater of old and new.
CREATE TABLE home_seen (
  org_id text NOT NULL REFERENCES orgs(id),
  home_org text NOT NULL CONSTRAINT home_seen_home_org_check CHECK (home_org <> org_id),
  rev bigint NOT NULL CHECK (rev >= 0),
  epoch bigint NOT NULL CHECK (epoch >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, home_org)
);
ALTER TABLE home_seen ENABLE ROW LEVEL SECURITY;
ALTER TABLE home_seen FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON home_seen USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON home_seen TO korvel_control;
GRANT SELECT ON home_seen TO korvel_ro;
