-- An Owner's emergency key, public half only: with two of its three printed
-- parts and the Owner passkey, an Owner who lost every approved device
-- approves the one they are signed in on. At most one active key per Owner.

CREATE TABLE owner_emergency_keys (
  org_id text NOT NULL REFERENCES orgs(id),
  user_id text NOT NULL REFERENCES users(id),
  set_id text NOT NULL,
  public_key bytea NOT NULL CHECK (length(public_key) = 32),
  made_by text NOT NULL,
  made_at timestamptz NOT NULL DEFAULT now(),
  used_at timestamptz,
  used_for_kid text,
  retired_at timestamptz,
  retired_by text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, set_id),
  CONSTRAINT owner_emergency_keys_used CHECK ((used_at IS NULL) = (used_for_kid IS NULL))
);
CREATE UNIQUE INDEX owner_emergency_keys_active ON owner_emergency_keys (org_id, user_id)
  WHERE used_at IS NULL AND retired_at IS NULL;
ALTER TABLE owner_emergency_keys ENABLE ROW LEVEL SECURITY;
ALTER TABLE owner_emergency_keys FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON owner_emergency_keys USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER owner_emergency_keys_updated_at BEFORE UPDATE ON owner_emergency_keys
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON owner_emergency_keys TO korvel_control;
GRANT SELECT ON owner_emergency_keys TO korvel_ro, korvel_backup;
