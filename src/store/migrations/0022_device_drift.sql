-- Devices report the document fingerprints they hold; the convergence job
-- compares them with what control last sent and records each drift.

ALTER TABLE devices ADD COLUMN have jsonb;

CREATE TABLE device_drift (
  org_id      text        NOT NULL REFERENCES orgs (id),
  device_id   text        NOT NULL,
  kind        text        NOT NULL,
  desired_fp  text        NOT NULL,
  observed_fp text        NOT NULL,
  drift_since timestamptz NOT NULL,
  offered_at  timestamptz,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, device_id, kind)
);
CREATE TRIGGER device_drift_updated_at BEFORE UPDATE ON device_drift FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE device_drift ENABLE ROW LEVEL SECURITY;
ALTER TABLE device_drift FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON device_drift USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON device_drift TO korvel_control;
GRANT SELECT ON device_drift TO korvel_ro;
