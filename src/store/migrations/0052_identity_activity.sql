-- Hourly counts behind the cloned-identity alarm: per device and UTC hour,
-- the replay refusals and the check-ins. Two machines holding one identity
-- key overtake each other's counter, so their check-ins keep being refused
-- once as replays. device_id has no reference: a row may outlive its device
-- by the seven days the roll-up keeps rows.

CREATE TABLE identity_activity (
  org_id text NOT NULL REFERENCES orgs(id),
  device_id text NOT NULL,
  hour timestamptz NOT NULL,
  replays integer NOT NULL DEFAULT 0 CHECK (replays >= 0),
  checkins integer NOT NULL DEFAULT 0 CHECK (checkins >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, device_id, hour)
);
CREATE INDEX identity_activity_org_hour ON identity_activity (org_id, hour);
ALTER TABLE identity_activity ENABLE ROW LEVEL SECURITY;
ALTER TABLE identity_activity FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON identity_activity USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER identity_activity_updated_at BEFORE UPDATE ON identity_activity
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON identity_activity TO korvel_control;
GRANT SELECT ON identity_activity TO korvel_ro;
