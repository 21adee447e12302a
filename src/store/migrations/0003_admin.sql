-- People and what lets them administer an org: people with their sign-in
-- identities and passkeys, role bindings, identity-provider trust rules,
-- admin devices, approvals, tech devices and their mints, invites, and the
-- hash-chained audit log.

-- People are instance-wide: one person may hold roles in several orgs.
CREATE TABLE users (
  id text PRIMARY KEY,
  display_name text NOT NULL,
  email text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER users_updated_at BEFORE UPDATE ON users
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON users TO korvel_control;
GRANT SELECT ON users TO korvel_ro, korvel_signer;

CREATE TABLE user_identities (
  user_id text NOT NULL REFERENCES users(id),
  issuer text NOT NULL,
  subject text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (issuer, subject)
);
CREATE TRIGGER user_identities_updated_at BEFORE UPDATE ON user_identities
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON user_identities TO korvel_control;
GRANT SELECT ON user_identities TO korvel_ro, korvel_signer;

-- Sign-in passkeys only; the Owner anchor's credentials live elsewhere.
CREATE TABLE passkeys (
  user_id text NOT NULL REFERENCES users(id),
  credential_id bytea PRIMARY KEY,
  public_key bytea NOT NULL,
  sign_count bigint NOT NULL DEFAULT 0,
  transports text[] NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER passkeys_updated_at BEFORE UPDATE ON passkeys
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON passkeys TO korvel_control;
GRANT SELECT ON passkeys TO korvel_ro, korvel_signer;

-- A role may be held twice, directly and through an identity-provider rule,
-- so the source is part of the key.
CREATE TABLE role_bindings (
  org_id text NOT NULL REFERENCES orgs(id),
  user_id text NOT NULL REFERENCES users(id),
  role text NOT NULL CONSTRAINT role_bindings_role_check CHECK (role IN ('owner', 'admin', 'viewer')),
  source text NOT NULL DEFAULT 'direct',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, user_id, role, source)
);
ALTER TABLE role_bindings ENABLE ROW LEVEL SECURITY;
ALTER TABLE role_bindings FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON role_bindings USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER role_bindings_updated_at BEFORE UPDATE ON role_bindings
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON role_bindings TO korvel_control;
GRANT SELECT ON role_bindings TO korvel_ro, korvel_signer;

CREATE TABLE oidc_trust_rules (
  org_id text NOT NULL REFERENCES orgs(id),
  id text NOT NULL,
  issuer text NOT NULL,
  client_id text NOT NULL,
  claim text NOT NULL DEFAULT 'groups',
  value text NOT NULL,
  role text NOT NULL CONSTRAINT oidc_trust_rules_role_check CHECK (role IN ('admin', 'viewer')),
  mfa_claim jsonb NOT NULL DEFAULT '{"amr": ["hwk", "fido", "mfa"]}',
  auto_approve_devices boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id)
);
ALTER TABLE oidc_trust_rules ENABLE ROW LEVEL SECURITY;
ALTER TABLE oidc_trust_rules FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON oidc_trust_rules USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER oidc_trust_rules_updated_at BEFORE UPDATE ON oidc_trust_rules
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON oidc_trust_rules TO korvel_control;
GRANT SELECT ON oidc_trust_rules TO korvel_ro, korvel_signer;

-- user_id carries no reference: an outside person's device may be recorded
-- before the person is known here.
CREATE TABLE admin_devices (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  user_id text NOT NULL,
  status text NOT NULL CHECK (status IN ('pending', 'approved', 'revoked')),
  approved_by text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid)
);
ALTER TABLE admin_devices ENABLE ROW LEVEL SECURITY;
ALTER TABLE admin_devices FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON admin_devices USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER admin_devices_updated_at BEFORE UPDATE ON admin_devices
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON admin_devices TO korvel_control;
GRANT SELECT ON admin_devices TO korvel_ro, korvel_signer;

CREATE TABLE approvals (
  id text PRIMARY KEY,
  org_id text NOT NULL REFERENCES orgs(id),
  kind text NOT NULL CONSTRAINT approvals_kind_check CHECK (kind IN ('device', 'tech-device', 'tech-mint-overlimit')),
  subject jsonb NOT NULL,
  requested_by text NOT NULL,
  state text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'approved', 'denied', 'used', 'expired')),
  decided_by text,
  decided_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE approvals ENABLE ROW LEVEL SECURITY;
ALTER TABLE approvals FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON approvals USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER approvals_updated_at BEFORE UPDATE ON approvals
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON approvals TO korvel_control;
GRANT SELECT ON approvals TO korvel_ro, korvel_signer;

CREATE TABLE tech_devices (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  user_id text NOT NULL,
  status text NOT NULL CHECK (status IN ('pending', 'approved', 'dormant', 'revoked')),
  approved_by text,
  auto boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid)
);
ALTER TABLE tech_devices ENABLE ROW LEVEL SECURITY;
ALTER TABLE tech_devices FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON tech_devices USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER tech_devices_updated_at BEFORE UPDATE ON tech_devices
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON tech_devices TO korvel_control;
GRANT SELECT ON tech_devices TO korvel_ro, korvel_signer;

CREATE TABLE tech_mints (
  org_id text NOT NULL REFERENCES orgs(id),
  user_id text NOT NULL,
  kid text NOT NULL,
  cert_fp text NOT NULL,
  issued_at timestamptz NOT NULL,
  not_after timestamptz NOT NULL,
  approval_id text,
  reason text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, cert_fp)
);
ALTER TABLE tech_mints ENABLE ROW LEVEL SECURITY;
ALTER TABLE tech_mints FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON tech_mints USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER tech_mints_updated_at BEFORE UPDATE ON tech_mints
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON tech_mints TO korvel_control;
GRANT SELECT ON tech_mints TO korvel_ro, korvel_signer;

-- Invite codes are stored only as their hash. The hash stays out of the
-- read-only role's reach: a short human code can be recovered from it by
-- trying every code.
CREATE TABLE user_invites (
  org_id text NOT NULL REFERENCES orgs(id),
  hash bytea NOT NULL CHECK (length(hash) = 32),
  role text NOT NULL CONSTRAINT user_invites_role_check CHECK (role IN ('owner', 'admin', 'viewer')),
  created_by text NOT NULL,
  expires_at timestamptz NOT NULL,
  used_at timestamptz,
  used_by text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, hash)
);
ALTER TABLE user_invites ENABLE ROW LEVEL SECURITY;
ALTER TABLE user_invites FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON user_invites USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER user_invites_updated_at BEFORE UPDATE ON user_invites
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON user_invites TO korvel_control;
GRANT SELECT (org_id, role, created_by, expires_at, used_at, used_by, created_at, updated_at)
  ON user_invites TO korvel_ro;

-- The audit log: each org's rows form a hash chain that the audit writer
-- computes under the org's audit lock; rows without an org are the
-- instance's own. Append-only: no role may update or delete a row.
CREATE TABLE audit (
  id bigserial PRIMARY KEY,
  org_id text,
  ts timestamptz NOT NULL DEFAULT now(),
  actor text NOT NULL CONSTRAINT audit_actor_check CHECK (actor ~ '^(user|device|system|operator):'),
  verb text NOT NULL,
  subject text NOT NULL,
  detail jsonb NOT NULL DEFAULT '{}',
  prev_hash bytea,
  hash bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX audit_org_id ON audit (org_id, id);
ALTER TABLE audit ENABLE ROW LEVEL SECURITY;
ALTER TABLE audit FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON audit
  USING (org_id = app_org() OR (org_id IS NULL AND app_instance()))
  WITH CHECK (org_id = app_org() OR (org_id IS NULL AND app_instance()));
CREATE TRIGGER audit_updated_at BEFORE UPDATE ON audit
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT ON audit TO korvel_control;
GRANT SELECT ON audit TO korvel_ro;
GRANT USAGE ON SEQUENCE audit_id_seq TO korvel_control, korvel_signer;
