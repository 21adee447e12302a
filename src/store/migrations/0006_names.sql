-- An org's published DNS names and its one DNS zone.

CREATE TABLE names (
  org_id        text        NOT NULL REFERENCES orgs (id),
  label         text        NOT NULL,
  target        text        NOT NULL,
  state         text        NOT NULL CHECK (state IN ('internal', 'gated', 'public')),
  published_gen bigint      NOT NULL DEFAULT 0,
  publish_state text        NOT NULL DEFAULT 'none',
  flagged       boolean     NOT NULL DEFAULT false,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, label)
);

CREATE TABLE zones (
  org_id           text        NOT NULL PRIMARY KEY REFERENCES orgs (id),
  zone             text        NOT NULL UNIQUE,
  delegation_state text        NOT NULL DEFAULT 'none',
  dnssec_ds        text,
  acme_account     text,
  created_at       timestamptz NOT NULL DEFAULT now(),
  updated_at       timestamptz NOT NULL DEFAULT now()
);

CREATE TRIGGER names_updated_at BEFORE UPDATE ON names FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER zones_updated_at BEFORE UPDATE ON zones FOR EACH ROW EXECUTE FUNCTION set_updated_at();

ALTER TABLE names ENABLE ROW LEVEL SECURITY;
ALTER TABLE names FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON names USING (org_id = app_org()) WITH CHECK (org_id = app_org());
ALTER TABLE zones ENABLE ROW LEVEL SECURITY;
ALTER TABLE zones FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON zones USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON names, zones TO korvel_control;
GRANT SELECT ON names TO korvel_ro;
-- acme_account is the org's ACME account private key: the read-only role
-- gets every column but that one.
GRANT SELECT (org_id, zone, delegation_state, dnssec_ds, created_at, updated_at) ON zones TO korvel_ro;
