-- A site relay's declared public address and its external probe. Pending
-- (name set) from edge ignition until the relay enrols under that name, then
-- bound to its device so a later rename doesn't lose it.

CREATE TABLE site_relays (
  id             text        NOT NULL PRIMARY KEY CHECK (id ~ '^srl_[0-9A-Z]{26}$'),
  org_id         text        NOT NULL REFERENCES orgs (id),
  name           text,
  device_id      text        REFERENCES devices (id) ON DELETE CASCADE,
  public_addr    text        NOT NULL CHECK (length(public_addr) BETWEEN 1 AND 64),
  probe_ok_since timestamptz,
  probe_passes   integer     NOT NULL DEFAULT 0 CHECK (probe_passes >= 0),
  probe_fails    integer     NOT NULL DEFAULT 0 CHECK (probe_fails >= 0),
  probe_at       timestamptz,
  probe_rtt_ms   integer,
  probe_err      text        CHECK (probe_err IS NULL OR length(probe_err) <= 300),
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  CHECK ((name IS NULL) <> (device_id IS NULL))
);
CREATE UNIQUE INDEX site_relays_device ON site_relays (org_id, device_id) WHERE device_id IS NOT NULL;
CREATE UNIQUE INDEX site_relays_pending ON site_relays (org_id, name) WHERE device_id IS NULL;
CREATE TRIGGER site_relays_updated_at BEFORE UPDATE ON site_relays FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE site_relays ENABLE ROW LEVEL SECURITY;
ALTER TABLE site_relays FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON site_relays USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON site_relays TO korvel_control;
GRANT SELECT (id, org_id, device_id, public_addr) ON site_relays TO korvel_signer;
GRANT SELECT ON site_relays TO korvel_ro;
