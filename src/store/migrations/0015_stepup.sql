-- Step-up: a single admin write approved by one passkey assertion, bound to
-- the session, device key, org, verb and exact arguments. Sessions keep the
-- SSO identity of their sign-in so a step-up re-checks that same identity,
-- which replaces the identity-provider rules' former default MFA claim.

CREATE TABLE stepup_tickets (
  id text PRIMARY KEY,
  nonce bytea NOT NULL CHECK (length(nonce) = 32),
  session_id text NOT NULL,
  kid text NOT NULL,
  org_id text NOT NULL,
  verb text NOT NULL,
  args_hash text NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX stepup_tickets_expires ON stepup_tickets (expires_at);
-- Rows are only inserted and burnt by deleting them: no update grant.
-- session_id names the session by its token hash, kept from the read-only role.
GRANT SELECT, INSERT, DELETE ON stepup_tickets TO korvel_control;
GRANT SELECT (id, nonce, kid, org_id, verb, args_hash, expires_at, created_at, updated_at)
  ON stepup_tickets TO korvel_ro;

ALTER TABLE sessions
  ADD COLUMN sso_issuer text,
  ADD COLUMN sso_subject text,
  ADD COLUMN sso_at timestamptz;
GRANT SELECT (sso_issuer, sso_subject, sso_at) ON sessions TO korvel_ro;

ALTER TABLE oidc_trust_rules ALTER COLUMN mfa_claim SET DEFAULT '{}';
ALTER TABLE oidc_trust_rules NO FORCE ROW LEVEL SECURITY;
UPDATE oidc_trust_rules SET mfa_claim = '{}'
  WHERE mfa_claim = '{"amr": ["hwk", "fido", "mfa"]}'::jsonb;
ALTER TABLE oidc_trust_rules FORCE ROW LEVEL SECURITY;
