-- The signer's own tables: its key records, its append-only audit, the
-- org's issuance policy it reads, and the import keys and CA claims it uses
-- when it takes over a predecessor org's CA. Control holds at most read
-- grants on the signer's tables, so it can neither add a key nor forge an
-- audit line.

-- An org's keys are seen only in that org's scope, the instance's keys only
-- in the instance scope. Keys are destroyed by emptying sealed; rows stay.
CREATE TABLE signer_keys (
  ref text PRIMARY KEY,
  org_id text,
  class text NOT NULL CONSTRAINT signer_keys_class_check
    CHECK (class IN ('ca', 'anchor', 'controller', 'registry-allocator', 'dnsauth')),
  backend text NOT NULL CHECK (backend IN ('envelope', 'transit', 'devsigner')),
  public bytea NOT NULL,
  sealed bytea,
  transit_path text,
  escrow_ref text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT signer_keys_transit_path CHECK ((backend = 'transit') = (transit_path IS NOT NULL)),
  CONSTRAINT signer_keys_sealed CHECK (backend = 'transit' OR sealed IS NOT NULL)
);
ALTER TABLE signer_keys ENABLE ROW LEVEL SECURITY;
ALTER TABLE signer_keys FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON signer_keys
  USING (org_id = app_org() OR (org_id IS NULL AND app_instance()))
  WITH CHECK (org_id = app_org() OR (org_id IS NULL AND app_instance()));
CREATE TRIGGER signer_keys_updated_at BEFORE UPDATE ON signer_keys
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE ON signer_keys TO korvel_signer;

-- One row per signer operation, success or refusal; append-only.
CREATE TABLE signer_audit (
  id bigserial PRIMARY KEY,
  org_id text,
  ts timestamptz NOT NULL DEFAULT now(),
  op text NOT NULL,
  key_ref text NOT NULL,
  purpose text NOT NULL,
  subject text NOT NULL,
  request_id text NOT NULL,
  detail jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE signer_audit ENABLE ROW LEVEL SECURITY;
ALTER TABLE signer_audit FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON signer_audit
  USING (org_id = app_org() OR (org_id IS NULL AND app_instance()))
  WITH CHECK (org_id = app_org() OR (org_id IS NULL AND app_instance()));
CREATE TRIGGER signer_audit_updated_at BEFORE UPDATE ON signer_audit
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT ON signer_audit TO korvel_signer;
GRANT SELECT ON signer_audit TO korvel_control, korvel_ro;
GRANT USAGE ON SEQUENCE signer_audit_id_seq TO korvel_signer, korvel_control;

CREATE TABLE policy_issuance (
  org_id text NOT NULL REFERENCES orgs(id),
  key text NOT NULL,
  value jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, key)
);
ALTER TABLE policy_issuance ENABLE ROW LEVEL SECURITY;
ALTER TABLE policy_issuance FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON policy_issuance USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER policy_issuance_updated_at BEFORE UPDATE ON policy_issuance
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON policy_issuance TO korvel_control;
GRANT SELECT ON policy_issuance TO korvel_ro, korvel_signer;

-- X25519 keys for importing a predecessor org: one open key per handle,
-- single use within one import run.
CREATE TABLE signer_import_keys (
  ref text PRIMARY KEY,
  handle text NOT NULL,
  public bytea NOT NULL CHECK (length(public) = 32),
  sealed bytea NOT NULL,
  state text NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'used', 'superseded')),
  used_org text,
  expires_at timestamptz NOT NULL DEFAULT now() + interval '24 hours',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX signer_import_keys_open ON signer_import_keys (handle) WHERE state = 'open';
ALTER TABLE signer_import_keys ENABLE ROW LEVEL SECURITY;
ALTER TABLE signer_import_keys FORCE ROW LEVEL SECURITY;
CREATE POLICY instance_scope ON signer_import_keys USING (app_instance()) WITH CHECK (app_instance());
CREATE TRIGGER signer_import_keys_updated_at BEFORE UPDATE ON signer_import_keys
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE ON signer_import_keys TO korvel_signer;

-- One CA key, one org, instance-wide: the signer must see every claim, so
-- the table has no row security.
CREATE TABLE signer_ca_claims (
  public bytea PRIMARY KEY CHECK (length(public) = 32),
  org_id text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER signer_ca_claims_updated_at BEFORE UPDATE ON signer_ca_claims
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT ON signer_ca_claims TO korvel_signer;
