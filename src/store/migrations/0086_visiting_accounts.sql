-- Visiting accounts: people whose home org lives on another instance, known
-- here by their id at home. Identity-provider rules may name a partner home
-- org that speaks for the people they admit, invites may require a work
-- sign-in name, and the signer's visit vouchers each use a home proof nonce
-- once.

ALTER TABLE users ADD COLUMN home_sub text CONSTRAINT users_home_sub_check CHECK (
  home_sub IS NULL
  OR (home_org IS NOT NULL AND home_org ~ '^org_[0-9A-Za-z_]{1,64}$'
      AND home_sub <> '' AND char_length(home_sub) <= 128));
-- One live visiting account per person at home.
CREATE UNIQUE INDEX users_home_sub ON users (home_org, home_sub)
  WHERE home_sub IS NOT NULL AND removed_at IS NULL;

-- The scrub passes for a removed visiting account too; home_sub is locked
-- like the home org.
CREATE OR REPLACE FUNCTION users_locked() RETURNS trigger LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
  IF OLD.removed_at IS NOT NULL
     AND NEW.home_org IS NOT DISTINCT FROM OLD.home_org
     AND NEW.home_sub IS NOT DISTINCT FROM OLD.home_sub
     AND NEW.display_name = 'removed person'
     AND NEW.ident = 'removed:' || OLD.id
     AND NEW.email IS NULL
     AND NEW.removed_at IS NOT NULL
     AND (OLD.home_sub IS NOT NULL
          OR EXISTS (SELECT 1 FROM orgs o WHERE o.id = OLD.home_org AND o.status = 'deleted')) THEN
    RETURN NEW;
  END IF;
  IF NEW.display_name IS DISTINCT FROM OLD.display_name
     OR NEW.ident IS DISTINCT FROM OLD.ident
     OR (OLD.home_org IS NOT NULL AND NEW.home_org IS DISTINCT FROM OLD.home_org)
     OR NEW.home_sub IS DISTINCT FROM OLD.home_sub THEN
    RAISE EXCEPTION USING ERRCODE = 'check_violation',
      MESSAGE = 'a person''s name, identifier and home org are locked (decision 183): remove and re-invite';
  END IF;
  RETURN NEW;
END $$;

-- A person of this instance has a home org in the directory; a visiting
-- account's home org must not be there.
CREATE OR REPLACE FUNCTION users_home_here() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
BEGIN
  IF NEW.home_org IS NULL THEN
    RETURN NEW;
  END IF;
  IF NEW.home_sub IS NULL THEN
    IF NOT EXISTS (SELECT 1 FROM org_handles h WHERE h.org_id = NEW.home_org) THEN
      RAISE EXCEPTION USING ERRCODE = 'foreign_key_violation',
        MESSAGE = 'a person of this instance has a home org of this instance (users.home_org)';
    END IF;
  ELSIF EXISTS (SELECT 1 FROM org_handles h WHERE h.org_id = NEW.home_org) THEN
    RAISE EXCEPTION USING ERRCODE = 'check_violation',
      MESSAGE = 'a visiting account''s home org is on another instance (users.home_org, home_sub)';
  END IF;
  RETURN NEW;
END $$;
REVOKE EXECUTE ON FUNCTION users_home_here() FROM PUBLIC;
DROP TRIGGER users_home_here_update ON users;
CREATE TRIGGER users_home_here_update BEFORE UPDATE ON users
  FOR EACH ROW WHEN (OLD.home_org IS DISTINCT FROM NEW.home_org OR OLD.home_sub IS DISTINCT FROM NEW.home_sub)
  EXECUTE FUNCTION users_home_here();

ALTER TABLE oidc_trust_rules ADD COLUMN home_org text CONSTRAINT oidc_trust_rules_home_org_check CHECK (
  home_org IS NULL OR (home_org ~ '^org_[0-9A-Za-z_]{1,64}$' AND home_org <> org_id));

ALTER TABLE user_invites
  ADD COLUMN expect_upn text,
  ADD CONSTRAINT user_invites_expect_upn CHECK (
    expect_upn IS NULL OR (role IS NOT NULL AND expect_upn <> '' AND expect_upn = lower(expect_upn)));
GRANT SELECT (expect_upn) ON user_invites TO korvel_ro;

-- Older audit rows are not re-checked; every new row is.
ALTER TABLE signer_audit ADD CONSTRAINT signer_audit_voucher_names_nonce
  CHECK (op <> 'SignHomeVisitVoucher' OR detail ? 'home_proof_nonce') NOT VALID;
CREATE UNIQUE INDEX signer_audit_home_voucher_nonce ON signer_audit (org_id, (detail->>'home_proof_nonce'))
  WHERE op = 'SignHomeVisitVoucher';
