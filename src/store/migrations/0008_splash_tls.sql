-- The splash server: a device kind of its own that holds TLS certificates
-- for other orgs' gated zones, so a certificate row names its zone.

ALTER TABLE devices DROP CONSTRAINT devices_kind_check;
ALTER TABLE devices ADD CONSTRAINT devices_kind_check
  CHECK (kind IN ('endpoint', 'mobile', 'lighthouse', 'fedlighthouse', 'relay', 'gateway', 'splash'));

ALTER TABLE tls_bundles ADD COLUMN zone text NOT NULL;
CREATE INDEX tls_bundles_zone ON tls_bundles (org_id, zone, not_after);

ALTER TABLE zones ADD COLUMN acme_account_url text;
GRANT SELECT (acme_account_url) ON zones TO korvel_ro;
