-- The Owner anchor: Owner passkeys the signer binds to an org, written only
-- by the signer. Approvals gain the anchor-use kind, a signed decision the
-- signer can re-verify, and an expiry.

CREATE TABLE owner_credentials (
  org_id text NOT NULL REFERENCES orgs(id),
  user_id text NOT NULL REFERENCES users(id),
  credential_id bytea NOT NULL,
  public_key bytea NOT NULL,
  sign_count bigint NOT NULL DEFAULT 0,
  bound_by text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, credential_id)
);
ALTER TABLE owner_credentials ENABLE ROW LEVEL SECURITY;
ALTER TABLE owner_credentials FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON owner_credentials USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER owner_credentials_updated_at BEFORE UPDATE ON owner_credentials
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, DELETE ON owner_credentials TO korvel_signer;
GRANT UPDATE (sign_count, updated_at) ON owner_credentials TO korvel_signer;
GRANT SELECT ON owner_credentials TO korvel_control, korvel_ro;

ALTER TABLE approvals DROP CONSTRAINT approvals_kind_check,
  ADD CONSTRAINT approvals_kind_check
    CHECK (kind IN ('device', 'tech-device', 'tech-mint-overlimit', 'anchor-use'));
ALTER TABLE approvals ADD COLUMN decision bytea, ADD COLUMN expires_at timestamptz;
