-- An outside person's first work with a key in this org waits for the home
-- org's acknowledgement, which also puts this org on the home's notice
-- list. This records that acknowledgement.

CREATE TABLE home_first_use (
  org_id text NOT NULL REFERENCES orgs(id),
  home_org text NOT NULL CONSTRAINT home_first_use_home_org_check CHECK (home_org <> org_id),
  kid text NOT NULL,
  user_id text NOT NULL REFERENCES users(id),
  kind text NOT NULL CHECK (kind IN ('admin', 'tech')),
  ack_rev bigint NOT NULL CHECK (ack_rev >= 0),
  acked_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, home_org, kid, user_id, kind)
);
ALTER TABLE home_first_use ENABLE ROW LEVEL SECURITY;
ALTER TABLE home_first_use FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON home_first_use USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON home_first_use TO korvel_control;
GRANT SELECT ON home_first_use TO korvel_ro;
