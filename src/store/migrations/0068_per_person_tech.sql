-- A tech device is a pair of a computer's key and a person: several people
-- may each register and connect from one computer with their own passkey.
-- A revoked row blocks only its own person; a computer is blocked for
-- everyone by a block row. A released device's key is retired for good.

ALTER TABLE tech_devices DROP CONSTRAINT tech_devices_pkey,
  ADD PRIMARY KEY (org_id, kid, user_id);
ALTER TABLE tech_devices
  ADD COLUMN name text NOT NULL DEFAULT '',
  ADD COLUMN last_mint_at timestamptz;

-- Deleted only by the unblock and by the org purge.
CREATE TABLE tech_device_blocks (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  blocked_by text NOT NULL,
  reason text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid)
);
ALTER TABLE tech_device_blocks ENABLE ROW LEVEL SECURITY;
ALTER TABLE tech_device_blocks FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON tech_device_blocks USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, DELETE ON tech_device_blocks TO korvel_control;
GRANT SELECT ON tech_device_blocks TO korvel_ro, korvel_signer;

-- No key is ever reinstated: rows are deleted only by the org purge.
CREATE TABLE retired_keys (
  org_id text NOT NULL REFERENCES orgs(id),
  kid text NOT NULL REFERENCES identity_keys(kid),
  device_id text NOT NULL,
  retired_by text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, kid)
);
ALTER TABLE retired_keys ENABLE ROW LEVEL SECURITY;
ALTER TABLE retired_keys FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON retired_keys USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, DELETE ON retired_keys TO korvel_control;
GRANT SELECT ON retired_keys TO korvel_ro, korvel_signer;
