-- Weekly OS update windows of site nodes (a site's gateways, an org's site
-- relays), by node name.

CREATE TABLE node_windows (
  org_id         text        NOT NULL REFERENCES orgs (id),
  name           text        NOT NULL,
  kind           text        NOT NULL CHECK (kind IN ('gateway', 'relay')),
  site_id        text,
  day            text        NOT NULL CHECK (day IN ('Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun')),
  start_time     text        NOT NULL CHECK (start_time ~ '^([01][0-9]|2[0-3]):[0-5][0-9]$'),
  length_minutes int         NOT NULL CHECK (length_minutes BETWEEN 30 AND 240),
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name),
  FOREIGN KEY (org_id, site_id) REFERENCES sites (org_id, id),
  CHECK ((kind = 'gateway') = (site_id IS NOT NULL))
);
CREATE TRIGGER node_windows_updated_at BEFORE UPDATE ON node_windows FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE node_windows ENABLE ROW LEVEL SECURITY;
ALTER TABLE node_windows FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON node_windows USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON node_windows TO korvel_control;
GRANT SELECT ON node_windows TO korvel_ro;
