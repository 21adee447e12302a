-- Sign-in across orgs: every person gets a home org and a locked identifier,
-- sessions bind a sign-in to one device key, and two instance indexes tell a
-- sign-in which orgs to look in without reading across org scopes.

ALTER TABLE users ADD COLUMN home_org text, ADD COLUMN ident text;

-- Existing people: the home org is the org of their earliest direct role,
-- else of their earliest rule role; the identifier is their id. The role
-- bindings of every org are read, so row security is lifted for this step.
ALTER TABLE role_bindings NO FORCE ROW LEVEL SECURITY;
UPDATE users u SET
  ident = u.id,
  home_org = (SELECT rb.org_id FROM role_bindings rb
              WHERE rb.user_id = u.id
              ORDER BY (rb.source <> 'direct'), rb.created_at, rb.org_id
              LIMIT 1);
DO $$
DECLARE
  n bigint;
BEGIN
  SELECT count(*) INTO n FROM users u
  WHERE NOT EXISTS (SELECT 1 FROM user_identities i WHERE i.user_id = u.id)
    AND EXISTS (SELECT 1 FROM role_bindings rb
                WHERE rb.user_id = u.id AND rb.source = 'direct'
                  AND rb.org_id IS DISTINCT FROM u.home_org);
  IF n > 0 THEN
    RAISE NOTICE '0013: % person(s) hold a direct role outside their home org and have no SSO identity: they reach those orgs only after linking SSO (decision 182)', n;
  END IF;
END $$;
ALTER TABLE users ALTER COLUMN ident SET NOT NULL;

CREATE UNIQUE INDEX users_ident ON users (home_org, lower(ident));

-- A person's name, identifier and home org never change once set.
CREATE FUNCTION users_locked() RETURNS trigger LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  IF NEW.display_name IS DISTINCT FROM OLD.display_name
     OR NEW.ident IS DISTINCT FROM OLD.ident
     OR (OLD.home_org IS NOT NULL AND NEW.home_org IS DISTINCT FROM OLD.home_org) THEN
    RAISE EXCEPTION USING ERRCODE = 'check_violation',
      MESSAGE = 'a person''s name, identifier and home org are locked (decision 183): remove and re-invite';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER users_locked BEFORE UPDATE ON users
  FOR EACH ROW EXECUTE FUNCTION users_locked();

-- The org directory is read with the owner's rights, whatever the caller's
-- scope and grants.
CREATE FUNCTION users_home_here() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
BEGIN
  IF NEW.home_org IS NULL THEN
    RETURN NEW;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM org_handles h WHERE h.org_id = NEW.home_org) THEN
    RAISE EXCEPTION USING ERRCODE = 'foreign_key_violation',
      MESSAGE = 'a person of this instance has a home org of this instance (users.home_org)';
  END IF;
  RETURN NEW;
END $$;
REVOKE EXECUTE ON FUNCTION users_home_here() FROM PUBLIC;
CREATE TRIGGER users_home_here BEFORE INSERT ON users
  FOR EACH ROW EXECUTE FUNCTION users_home_here();
CREATE TRIGGER users_home_here_update BEFORE UPDATE ON users
  FOR EACH ROW WHEN (OLD.home_org IS DISTINCT FROM NEW.home_org)
  EXECUTE FUNCTION users_home_here();

-- The inviter names the person and may give them a handle as identifier.
ALTER TABLE user_invites ADD COLUMN display_name text, ADD COLUMN handle text;
GRANT SELECT (display_name, handle) ON user_invites TO korvel_ro;

-- A session's id is the SHA-256 of its bearer token; the read-only role
-- sees every column but that one.
CREATE TABLE sessions (
  id text PRIMARY KEY,
  user_id text NOT NULL REFERENCES users(id),
  org_ids text[] NOT NULL,
  kid text NOT NULL,
  amr text[] NOT NULL DEFAULT '{}',
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  last_seen timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER sessions_updated_at BEFORE UPDATE ON sessions
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON sessions TO korvel_control;
GRANT SELECT (user_id, org_ids, kid, amr, expires_at, created_at, updated_at, revoked_at, last_seen)
  ON sessions TO korvel_ro;

-- Instance indexes of org-scoped facts, written only by the triggers below.
CREATE TABLE person_orgs (
  user_id text NOT NULL REFERENCES users(id),
  org_id text NOT NULL REFERENCES orgs(id),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (user_id, org_id)
);
GRANT SELECT ON person_orgs TO korvel_control, korvel_ro;

CREATE TABLE issuer_orgs (
  issuer text NOT NULL,
  org_id text NOT NULL REFERENCES orgs(id),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (issuer, org_id)
);
GRANT SELECT ON issuer_orgs TO korvel_control, korvel_ro;

ALTER TABLE oidc_trust_rules NO FORCE ROW LEVEL SECURITY;
INSERT INTO person_orgs (user_id, org_id)
  SELECT DISTINCT user_id, org_id FROM role_bindings;
INSERT INTO issuer_orgs (issuer, org_id)
  SELECT DISTINCT issuer, org_id FROM oidc_trust_rules;
ALTER TABLE role_bindings FORCE ROW LEVEL SECURITY;
ALTER TABLE oidc_trust_rules FORCE ROW LEVEL SECURITY;

-- The triggers run with the owner's rights; a removal reads the bindings
-- left in the caller's org scope, which is the org the binding belonged to.
CREATE FUNCTION person_orgs_sync() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO person_orgs (user_id, org_id) VALUES (NEW.user_id, NEW.org_id)
      ON CONFLICT DO NOTHING;
    RETURN NEW;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM role_bindings rb
                 WHERE rb.org_id = OLD.org_id AND rb.user_id = OLD.user_id) THEN
    DELETE FROM person_orgs WHERE user_id = OLD.user_id AND org_id = OLD.org_id;
  END IF;
  RETURN OLD;
END $$;
REVOKE EXECUTE ON FUNCTION person_orgs_sync() FROM PUBLIC;
CREATE TRIGGER person_orgs_sync AFTER INSERT OR DELETE ON role_bindings
  FOR EACH ROW EXECUTE FUNCTION person_orgs_sync();

CREATE FUNCTION issuer_orgs_sync() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO issuer_orgs (issuer, org_id) VALUES (NEW.issuer, NEW.org_id)
      ON CONFLICT DO NOTHING;
    RETURN NEW;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM oidc_trust_rules r
                 WHERE r.org_id = OLD.org_id AND r.issuer = OLD.issuer) THEN
    DELETE FROM issuer_orgs WHERE issuer = OLD.issuer AND org_id = OLD.org_id;
  END IF;
  RETURN OLD;
END $$;
REVOKE EXECUTE ON FUNCTION issuer_orgs_sync() FROM PUBLIC;
CREATE TRIGGER issuer_orgs_sync AFTER INSERT OR DELETE ON oidc_trust_rules
  FOR EACH ROW EXECUTE FUNCTION issuer_orgs_sync();
