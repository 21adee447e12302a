-- A device holds its own TLS key: the control side keeps only its signing
-- requests and the certificates ordered for them.

ALTER TABLE tls_bundles
  ADD COLUMN device_id   text    NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  ADD COLUMN label       text    NOT NULL,
  ADD COLUMN spki_sha256 text    NOT NULL CHECK (spki_sha256 ~ '^[0-9a-f]{64}$'),
  ADD COLUMN order_url   text    NOT NULL DEFAULT '',
  ADD COLUMN renewal     boolean NOT NULL DEFAULT false;
CREATE INDEX tls_bundles_device ON tls_bundles (org_id, device_id, zone, not_after);

CREATE TABLE tls_csrs (
  org_id      text        NOT NULL REFERENCES orgs (id),
  device_id   text        NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  zone        text        NOT NULL,
  csr         bytea       NOT NULL,
  spki_sha256 text        NOT NULL CHECK (spki_sha256 ~ '^[0-9a-f]{64}$'),
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, device_id, zone)
);
CREATE TRIGGER tls_csrs_updated_at BEFORE UPDATE ON tls_csrs FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE tls_csrs ENABLE ROW LEVEL SECURITY;
ALTER TABLE tls_csrs FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON tls_csrs USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON tls_csrs TO korvel_control;
GRANT SELECT ON tls_csrs TO korvel_ro;
