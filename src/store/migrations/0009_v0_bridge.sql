-- Import from the predecessor system and the bridge that keeps it informed
-- until an imported org is cut over. Every table but bridge_identities is
-- org-scoped.

CREATE TABLE v0_orgs (
  org_id             text        NOT NULL PRIMARY KEY REFERENCES orgs (id),
  slug               text        NOT NULL,
  export_sha         text        NOT NULL,
  exported_at        timestamptz NOT NULL,
  backup_tag         text        NOT NULL,
  org_row            jsonb       NOT NULL,
  policy             jsonb       NOT NULL,
  catalogs           jsonb       NOT NULL,
  blocklist          jsonb       NOT NULL DEFAULT '[]',
  site_rows          jsonb       NOT NULL DEFAULT '{}',
  fleet              jsonb       NOT NULL DEFAULT '{}',
  state              text        NOT NULL DEFAULT 'imported'
                                 CHECK (state IN ('imported', 'shadow', 'bridged', 'detached')),
  writeback          boolean     NOT NULL DEFAULT true,
  writeback_paused   text,
  feed_seq           bigint      NOT NULL DEFAULT 0,
  feed_acked         bigint      NOT NULL DEFAULT 0,
  bridge_tech_issuer jsonb,
  created_at         timestamptz NOT NULL DEFAULT now(),
  updated_at         timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE v0_devices (
  org_id      text        NOT NULL REFERENCES orgs (id),
  v4_addr     inet        NOT NULL,
  device_id   text,
  disposition text        NOT NULL CHECK (disposition IN ('device', 'lease', 'skipped')),
  reason      text        NOT NULL DEFAULT '',
  row         jsonb       NOT NULL,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, v4_addr)
);
CREATE UNIQUE INDEX v0_devices_device ON v0_devices (org_id, device_id) WHERE device_id IS NOT NULL;

CREATE TABLE v0_ledger (
  org_id         text        NOT NULL REFERENCES orgs (id),
  n              int         NOT NULL,
  line           jsonb       NOT NULL,
  v4_addr        inet,
  pubkey_fp      text        NOT NULL DEFAULT '',
  dadaze_cert_fp text        NOT NULL DEFAULT '',
  issuance_path  text        NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, n)
);
CREATE INDEX v0_ledger_pubkey ON v0_ledger (org_id, pubkey_fp);

CREATE TABLE v0_blocklist_raw (
  org_id     text        NOT NULL REFERENCES orgs (id),
  entry      text        NOT NULL,
  form       text        NOT NULL,
  reason     text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, entry)
);

-- The predecessor's edge nodes are recreated, not imported; their
-- addresses stay reserved meanwhile.
CREATE TABLE edge_plan (
  org_id     text        NOT NULL REFERENCES orgs (id),
  name       text        NOT NULL,
  kind       text        NOT NULL CHECK (kind IN ('lighthouse', 'relay', 'gateway')),
  v4_addr    inet        NOT NULL,
  site_id    text,
  state      text        NOT NULL DEFAULT 'v0' CHECK (state IN ('v0', 'recreated')),
  v0_row     jsonb       NOT NULL,
  receipt    jsonb,
  receipt_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name)
);

CREATE TABLE v0_import_reports (
  org_id     text        NOT NULL REFERENCES orgs (id),
  run_id     text        NOT NULL,
  mode       text        NOT NULL CHECK (mode IN ('import', 'verify', 'shadow')),
  ok         boolean     NOT NULL,
  report     jsonb       NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, run_id)
);

CREATE TABLE v0_shadow_log (
  id         bigserial   NOT NULL PRIMARY KEY,
  org_id     text        NOT NULL REFERENCES orgs (id),
  device_id  text        NOT NULL,
  kid_ok     boolean     NOT NULL,
  render_ok  boolean     NOT NULL,
  diff       jsonb       NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX v0_shadow_log_org ON v0_shadow_log (org_id, created_at);

-- Written only by v0_feed_capture().
CREATE TABLE v0_feed (
  org_id     text        NOT NULL REFERENCES orgs (id),
  seq        bigint      NOT NULL,
  kind       text        NOT NULL,
  op         text        NOT NULL CHECK (op IN ('insert', 'update', 'delete')),
  row        jsonb       NOT NULL,
  old        jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, seq)
);

CREATE TABLE v0_trust_prepared (
  org_id     text        NOT NULL REFERENCES orgs (id),
  epoch      bigint      NOT NULL,
  body       bytea       NOT NULL,
  body_sha   text        NOT NULL,
  root_kid   text        NOT NULL,
  state      text        NOT NULL DEFAULT 'prepared' CHECK (state IN ('prepared', 'imported', 'superseded')),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, epoch, body_sha)
);

-- Instance-wide: no org is known yet when the bridge's envelope is checked.
CREATE TABLE bridge_identities (
  kid        text        NOT NULL PRIMARY KEY CHECK (kid ~ '^k[a-z2-7]{26}$'),
  name       text        NOT NULL UNIQUE,
  pub        bytea       NOT NULL CHECK (length(pub) = 32),
  orgs       text[]      NOT NULL DEFAULT '{}',
  status     text        NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'revoked')),
  ctr_hwm    bigint      NOT NULL DEFAULT 0 CHECK (ctr_hwm >= 0 AND ctr_hwm < 4611686018427387904),
  ctr_bitmap bigint      NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE bridge_tech_mints (
  id         bigserial   NOT NULL PRIMARY KEY,
  org_id     text        NOT NULL REFERENCES orgs (id),
  issuer     text        NOT NULL,
  subject    text        NOT NULL,
  upn        text        NOT NULL DEFAULT '',
  cert_fp    text        NOT NULL,
  host_pub   bytea       NOT NULL,
  not_after  timestamptz NOT NULL,
  request_id text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX bridge_tech_mints_user ON bridge_tech_mints (org_id, issuer, subject, created_at);

DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY[
    'v0_orgs', 'v0_devices', 'v0_ledger', 'v0_blocklist_raw', 'edge_plan', 'v0_import_reports',
    'v0_shadow_log', 'v0_feed', 'v0_trust_prepared', 'bridge_identities', 'bridge_tech_mints']
  LOOP
    EXECUTE format('CREATE TRIGGER %I BEFORE UPDATE ON %I FOR EACH ROW EXECUTE FUNCTION set_updated_at()',
                   t || '_updated_at', t);
    IF t <> 'bridge_identities' THEN
      EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
      EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
      EXECUTE format('CREATE POLICY org_scope ON %I USING (org_id = app_org()) WITH CHECK (org_id = app_org())', t);
    END IF;
  END LOOP;
END
$$;

-- The write-back feed. Runs as the owner under forced row security, so it
-- sees the org's v0_orgs row only inside that org's scope, which is where
-- the changes it records are made. Bumping feed_seq locks the org's row, so
-- feed numbers follow commit order and a reader's cursor never skips a row
-- that commits late.
CREATE FUNCTION v0_feed_capture() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
DECLARE
  changed jsonb;
  before  jsonb;
  org     text;
  next    bigint;
BEGIN
  IF TG_OP = 'DELETE' THEN
    changed := to_jsonb(OLD);
  ELSE
    changed := to_jsonb(NEW);
  END IF;
  org := changed->>'org_id';
  UPDATE v0_orgs SET feed_seq = feed_seq + 1
   WHERE org_id = org AND state = 'bridged' AND writeback
   RETURNING feed_seq INTO next;
  IF NOT FOUND THEN
    RETURN NULL;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    before := to_jsonb(OLD);
  END IF;
  INSERT INTO v0_feed (org_id, seq, kind, op, row, old)
  VALUES (org, next, TG_TABLE_NAME, lower(TG_OP), changed, before);
  RETURN NULL;
END
$$;
REVOKE EXECUTE ON FUNCTION v0_feed_capture() FROM PUBLIC;

CREATE TRIGGER v0_feed_certs AFTER INSERT ON issued_certs
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();
CREATE TRIGGER v0_feed_devices AFTER UPDATE OF status, groups, zone, posture, profiles, v4_addr, host_pub ON devices
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();
CREATE TRIGGER v0_feed_leases AFTER INSERT OR DELETE ON addr_leases
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();
CREATE TRIGGER v0_feed_blocklist AFTER INSERT ON blocklist
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();
CREATE TRIGGER v0_feed_nat AFTER INSERT OR UPDATE OR DELETE ON nat_mappings
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();
CREATE TRIGGER v0_feed_egress AFTER INSERT OR UPDATE OR DELETE ON egress_rows
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();
CREATE TRIGGER v0_feed_sites AFTER INSERT OR UPDATE OR DELETE ON sites
  FOR EACH ROW EXECUTE FUNCTION v0_feed_capture();

-- Imported rows carry their origin; bridged devices their transport until
-- their first native check-in.
ALTER TABLE cas ADD COLUMN origin text NOT NULL DEFAULT 'korvel' CHECK (origin IN ('korvel', 'v0'));
ALTER TABLE devices
  ADD COLUMN transport text NOT NULL DEFAULT 'v1' CHECK (transport IN ('v1', 'bridge')),
  ADD COLUMN handoff_ready boolean NOT NULL DEFAULT false;

GRANT SELECT, INSERT, UPDATE, DELETE ON
  v0_orgs, v0_devices, v0_ledger, v0_blocklist_raw, edge_plan, v0_import_reports, v0_shadow_log,
  v0_trust_prepared, bridge_identities
  TO korvel_control;
GRANT SELECT ON v0_feed, bridge_tech_mints TO korvel_control;
GRANT SELECT ON v0_orgs, v0_devices, v0_blocklist_raw TO korvel_signer;
GRANT SELECT, INSERT ON bridge_tech_mints TO korvel_signer;
GRANT USAGE ON SEQUENCE v0_shadow_log_id_seq, bridge_tech_mints_id_seq TO korvel_control, korvel_signer;
GRANT SELECT ON
  v0_orgs, v0_devices, v0_ledger, v0_blocklist_raw, edge_plan, v0_import_reports, v0_shadow_log,
  v0_feed, v0_trust_prepared, bridge_identities, bridge_tech_mints
  TO korvel_ro;
