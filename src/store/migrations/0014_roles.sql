-- The tech role: people who mint tech certificates and connect from tech
-- devices. Bindings, identity-provider rules and invites may all name it.

ALTER TABLE role_bindings DROP CONSTRAINT role_bindings_role_check,
  ADD CONSTRAINT role_bindings_role_check CHECK (role IN ('owner', 'admin', 'tech', 'viewer'));
ALTER TABLE oidc_trust_rules DROP CONSTRAINT oidc_trust_rules_role_check,
  ADD CONSTRAINT oidc_trust_rules_role_check CHECK (role IN ('admin', 'tech', 'viewer'));
ALTER TABLE user_invites DROP CONSTRAINT user_invites_role_check,
  ADD CONSTRAINT user_invites_role_check CHECK (role IN ('owner', 'admin', 'tech', 'viewer'));
