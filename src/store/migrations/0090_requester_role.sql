-- The requester role: people who file change requests for a Tech or an
-- Admin to approve.

ALTER TABLE role_bindings DROP CONSTRAINT role_bindings_role_check,
  ADD CONSTRAINT role_bindings_role_check CHECK (role IN ('owner', 'admin', 'tech', 'requester', 'viewer'));
ALTER TABLE oidc_trust_rules DROP CONSTRAINT oidc_trust_rules_role_check,
  ADD CONSTRAINT oidc_trust_rules_role_check CHECK (role IN ('admin', 'tech', 'requester', 'viewer'));
ALTER TABLE user_invites DROP CONSTRAINT user_invites_role_check,
  ADD CONSTRAINT user_invites_role_check CHECK (role IN ('owner', 'admin', 'tech', 'requester', 'viewer'));
