-- The home side of home-org federation: the instance's switches for where
-- an outside person's device approval is decided, the home org's revocation
-- counter (the rev of its signed answers), and the orgs it has answered
-- about a device, which are the only ones it answers without a device proof
-- and the ones its revoke notices go to.

ALTER TABLE instance
  ADD COLUMN home_approval_source text NOT NULL DEFAULT 'db'
    CONSTRAINT instance_home_approval_source_check CHECK (home_approval_source IN ('db', 'signed', 'carried')),
  ADD COLUMN home_audit_clean text NOT NULL DEFAULT '',
  ADD COLUMN home_old_clients text NOT NULL DEFAULT 'serve' CHECK (home_old_clients IN ('serve', 'refuse'));

-- Raised by one upsert (1 for a new row, +1 otherwise). A client that has
-- seen rev N refuses any answer below N, so the counter must never fall:
-- neither by an update nor by a delete followed by a lower insert.
CREATE TABLE home_rev (
  org_id text PRIMARY KEY REFERENCES orgs(id),
  rev bigint NOT NULL DEFAULT 0 CHECK (rev >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE home_rev ENABLE ROW LEVEL SECURITY;
ALTER TABLE home_rev FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON home_rev USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON home_rev TO korvel_control;
GRANT SELECT ON home_rev TO korvel_ro, korvel_signer;

CREATE FUNCTION home_rev_never_falls() RETURNS trigger LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  IF TG_OP = 'UPDATE' THEN
    IF NEW.rev < OLD.rev OR NEW.org_id IS DISTINCT FROM OLD.org_id THEN
      RAISE EXCEPTION 'an org''s home_rev never falls (decision 599): % to %', OLD.rev, NEW.rev;
    END IF;
    RETURN NEW;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM org_deletions d WHERE d.org_id = OLD.org_id AND d.state = 'purging') THEN
    RAISE EXCEPTION 'an org''s home_rev is deleted only by the org''s purge (decision 599)';
  END IF;
  RETURN OLD;
END $$;
CREATE TRIGGER home_rev_never_falls BEFORE UPDATE OR DELETE ON home_rev
  FOR EACH ROW EXECUTE FUNCTION home_rev_never_falls();

-- aud may live on another instance: no reference.
CREATE TABLE home_approvals_issued (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  user_id text NOT NULL REFERENCES users(id),
  aud text NOT NULL CONSTRAINT home_approvals_issued_aud_check CHECK (aud <> '' AND aud <> org_id),
  kind text NOT NULL CHECK (kind IN ('admin', 'tech')),
  last_asked timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid, user_id, aud, kind)
);
CREATE INDEX home_approvals_issued_aud ON home_approvals_issued (org_id, aud);
ALTER TABLE home_approvals_issued ENABLE ROW LEVEL SECURITY;
ALTER TABLE home_approvals_issued FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON home_approvals_issued USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON home_approvals_issued TO korvel_control;
GRANT SELECT ON home_approvals_issued TO korvel_ro, korvel_signer;
