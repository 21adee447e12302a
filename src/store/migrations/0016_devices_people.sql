-- Admin devices come from people: the approver sees the device's name,
-- system, address and passkey facts; a pending request expires after a day.
-- People can be removed (their identifier is then free again), invites can
-- add a device to an existing person, and an outside person's admin device
-- is recorded the first time it acts in an org.

ALTER TABLE admin_devices
  ADD COLUMN name text NOT NULL DEFAULT '',
  ADD COLUMN os text NOT NULL DEFAULT '',
  ADD COLUMN ip text NOT NULL DEFAULT '',
  ADD COLUMN passkey jsonb NOT NULL DEFAULT '{}',
  ADD COLUMN expires_at timestamptz;
ALTER TABLE admin_devices NO FORCE ROW LEVEL SECURITY;
UPDATE admin_devices SET expires_at = created_at + interval '24 hours'
  WHERE status = 'pending' AND expires_at IS NULL;
ALTER TABLE admin_devices FORCE ROW LEVEL SECURITY;

ALTER TABLE passkeys
  ADD COLUMN name text NOT NULL DEFAULT '',
  ADD COLUMN aaguid bytea,
  ADD COLUMN backup_eligible boolean,
  ADD COLUMN backup_state boolean,
  ADD COLUMN att_fmt text NOT NULL DEFAULT '',
  ADD COLUMN attested boolean NOT NULL DEFAULT false;

ALTER TABLE users ADD COLUMN removed_at timestamptz;
DROP INDEX users_ident;
CREATE UNIQUE INDEX users_ident ON users (home_org, lower(ident)) WHERE removed_at IS NULL;

-- The one change allowed to a locked person: the scrub of a removed person
-- whose home org is deleted (the home org's row is read in the caller's scope).
CREATE OR REPLACE FUNCTION users_locked() RETURNS trigger LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  IF OLD.removed_at IS NOT NULL
     AND NEW.home_org IS NOT DISTINCT FROM OLD.home_org
     AND NEW.display_name = 'removed person'
     AND NEW.ident = 'removed:' || OLD.id
     AND NEW.email IS NULL
     AND NEW.removed_at IS NOT NULL
     AND EXISTS (SELECT 1 FROM orgs o WHERE o.id = OLD.home_org AND o.status = 'deleted') THEN
    RETURN NEW;
  END IF;
  IF NEW.display_name IS DISTINCT FROM OLD.display_name
     OR NEW.ident IS DISTINCT FROM OLD.ident
     OR (OLD.home_org IS NOT NULL AND NEW.home_org IS DISTINCT FROM OLD.home_org) THEN
    RAISE EXCEPTION USING ERRCODE = 'check_violation',
      MESSAGE = 'a person''s name, identifier and home org are locked (decision 183): remove and re-invite';
  END IF;
  RETURN NEW;
END $$;

-- An add-device invite names the person and carries no role.
ALTER TABLE user_invites ADD COLUMN user_id text REFERENCES users(id);
ALTER TABLE user_invites ALTER COLUMN role DROP NOT NULL;
ALTER TABLE user_invites ADD CONSTRAINT user_invites_kind CHECK ((user_id IS NULL) = (role IS NOT NULL));
GRANT SELECT (user_id) ON user_invites TO korvel_ro;

-- The org blocks such a device locally with a revoked admin device row.
CREATE TABLE outside_devices (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  user_id text NOT NULL REFERENCES users(id),
  home_org text NOT NULL,
  first_seen timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid)
);
ALTER TABLE outside_devices ENABLE ROW LEVEL SECURITY;
ALTER TABLE outside_devices FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON outside_devices USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT ON outside_devices TO korvel_control;
GRANT SELECT ON outside_devices TO korvel_ro;
