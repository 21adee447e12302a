-- The first time an outside person's tech device minted in an org, and an
-- instance index of the orgs each such key minted in: a revoke at home must
-- blocklist the key's live tech certificates in every one of them, and
-- control cannot look across orgs through row security.

CREATE TABLE outside_tech_devices (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  user_id text NOT NULL REFERENCES users(id),
  home_org text NOT NULL
    CONSTRAINT outside_tech_devices_home_org_id CHECK (home_org ~ '^org_[0-9A-Za-z_]{1,64}$')
    CONSTRAINT outside_tech_devices_home_org_other CHECK (home_org <> org_id),
  first_seen timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid, user_id)
);
ALTER TABLE outside_tech_devices ENABLE ROW LEVEL SECURITY;
ALTER TABLE outside_tech_devices FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON outside_tech_devices USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, DELETE ON outside_tech_devices TO korvel_control;
GRANT SELECT ON outside_tech_devices TO korvel_ro;

-- Maintained by the trigger below and by nothing else.
CREATE TABLE outside_tech_orgs (
  kid text NOT NULL REFERENCES identity_keys(kid),
  org_id text NOT NULL REFERENCES orgs(id),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (kid, org_id)
);
GRANT SELECT ON outside_tech_orgs TO korvel_control, korvel_ro;

-- Another person's record of the same computer keeps the org listed. A
-- delete runs in the org's scope, so the remaining rows are that org's.
CREATE FUNCTION outside_tech_orgs_sync() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO outside_tech_orgs (kid, org_id) VALUES (NEW.kid, NEW.org_id)
      ON CONFLICT DO NOTHING;
    RETURN NEW;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM outside_tech_devices d
                 WHERE d.kid = OLD.kid AND d.org_id = OLD.org_id) THEN
    DELETE FROM outside_tech_orgs WHERE kid = OLD.kid AND org_id = OLD.org_id;
  END IF;
  RETURN OLD;
END $$;
REVOKE EXECUTE ON FUNCTION outside_tech_orgs_sync() FROM PUBLIC;
CREATE TRIGGER outside_tech_orgs_sync AFTER INSERT OR DELETE ON outside_tech_devices
  FOR EACH ROW EXECUTE FUNCTION outside_tech_orgs_sync();
