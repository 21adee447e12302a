-- Legal acceptance records: what a device's person accepted in the app's
-- clickwrap, by document, version and the hash of the text shown.
-- Append-only; a resent acceptance inserts nothing.

CREATE TABLE acceptances (
  id bigserial PRIMARY KEY,
  org_id text NOT NULL REFERENCES orgs(id),
  device_id text NOT NULL,
  kid text NOT NULL,
  doc text NOT NULL CHECK (doc ~ '^[a-z][a-z0-9-]{0,63}$'),
  version text NOT NULL CHECK (version ~ '^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,5})$'),
  sha256 text NOT NULL CHECK (sha256 ~ '^[0-9a-f]{64}$'),
  accepted_at timestamptz NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  method text NOT NULL CONSTRAINT acceptances_method_check CHECK (method IN ('app-clickwrap')),
  -- The device's own clock may run a little ahead; a year-old claim is refused.
  CONSTRAINT acceptances_accepted_at_window CHECK (
    accepted_at <= received_at + interval '15 minutes'
    AND accepted_at >= received_at - interval '366 days'),
  UNIQUE (org_id, kid, doc, version, sha256)
);
CREATE INDEX acceptances_org_device ON acceptances (org_id, device_id, id);
ALTER TABLE acceptances ENABLE ROW LEVEL SECURITY;
ALTER TABLE acceptances FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON acceptances USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT ON acceptances TO korvel_control;
GRANT USAGE ON SEQUENCE acceptances_id_seq TO korvel_control;
GRANT SELECT ON acceptances TO korvel_ro;
