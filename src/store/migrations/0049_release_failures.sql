-- The durable log of failed agent and overlay-engine updates, one row per
-- device and failed release, kept for the org's life. device_id has no
-- reference: the log outlives the device.

CREATE TABLE release_failures (
  org_id     text        NOT NULL REFERENCES orgs (id),
  device_id  text        NOT NULL,
  component  text        NOT NULL CHECK (component IN ('agent', 'dadaze')),
  version    text        NOT NULL CHECK (length(version) BETWEEN 1 AND 64),
  counter    bigint      NOT NULL CHECK (counter >= 0),
  first_at   timestamptz NOT NULL,
  last_at    timestamptz NOT NULL,
  detail     text        NOT NULL DEFAULT '' CHECK (length(detail) <= 512),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, device_id, component, version, counter)
);
CREATE INDEX release_failures_org_version ON release_failures (org_id, component, version);
CREATE TRIGGER release_failures_updated_at BEFORE UPDATE ON release_failures
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE release_failures ENABLE ROW LEVEL SECURITY;
ALTER TABLE release_failures FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON release_failures USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON release_failures TO korvel_control;
GRANT SELECT ON release_failures TO korvel_ro;
