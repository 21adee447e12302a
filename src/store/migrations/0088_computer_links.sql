-- The home org's record that a person's admin key and the machine key of
-- the same computer are one computer, so the home's signed statement can
-- list both, each with its own standing. A link never confers standing and
-- is written once, never updated.

CREATE TABLE computer_links (
  org_id text NOT NULL REFERENCES orgs(id),
  user_id text NOT NULL REFERENCES users(id),
  admin_kid text NOT NULL REFERENCES identity_keys(kid),
  tech_kid text NOT NULL REFERENCES identity_keys(kid)
    CONSTRAINT computer_links_tech_kid_check CHECK (tech_kid <> admin_kid),
  link text NOT NULL CHECK (link IN ('same-machine', 'tpm')),
  source text NOT NULL CHECK (source IN ('join', 'link-step', 'backfill')),
  join_id text CHECK (join_id <> ''),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, admin_kid),
  UNIQUE (org_id, user_id, tech_kid),
  CONSTRAINT computer_links_join_id CHECK ((join_id IS NULL) = (source = 'link-step'))
);
ALTER TABLE computer_links ENABLE ROW LEVEL SECURITY;
ALTER TABLE computer_links FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON computer_links USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, DELETE ON computer_links TO korvel_control;
GRANT SELECT ON computer_links TO korvel_ro, korvel_signer;
