-- The hosted edge: edge hosts declare themselves at check-in, each org's
-- hosted lighthouses and relays are placed on them under a port of their
-- own, and image rollouts move placements a batch at a time. A placement
-- enrols through a placement code bound to its host.

ALTER TABLE devices DROP CONSTRAINT devices_kind_check;
ALTER TABLE devices ADD CONSTRAINT devices_kind_check
  CHECK (kind IN ('endpoint', 'mobile', 'lighthouse', 'fedlighthouse', 'relay', 'gateway', 'splash', 'edgehost'));

-- Instance-wide: the placement reconciler places every org on every host.
CREATE TABLE edge_hosts (
  device_id   text        NOT NULL PRIMARY KEY CHECK (device_id ~ '^dev_[0-9A-Z]{26}$'),
  org_id      text        NOT NULL REFERENCES orgs (id),
  kid         text        NOT NULL REFERENCES identity_keys (kid),
  role        text        NOT NULL CHECK (role IN ('lighthouse', 'relay')),
  public_v4   inet        CHECK (public_v4 IS NULL OR family(public_v4) = 4),
  public_v6   inet        CHECK (public_v6 IS NULL OR family(public_v6) = 6),
  port_lo     int         NOT NULL,
  port_hi     int         NOT NULL,
  cap         int         NOT NULL CHECK (cap >= 0),
  mem_pct     int         NOT NULL DEFAULT 0 CHECK (mem_pct BETWEEN 0 AND 100),
  instances   jsonb       NOT NULL DEFAULT '[]',
  last_report timestamptz NOT NULL DEFAULT now(),
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  CHECK (public_v4 IS NOT NULL OR public_v6 IS NOT NULL),
  CHECK (port_lo BETWEEN 1024 AND 65535 AND port_hi BETWEEN port_lo AND 65535)
);

-- UDP 443 is never shared across orgs and 4500 is IPsec NAT traversal.
CREATE TABLE edge_ports (
  host       text        NOT NULL,
  port       int         NOT NULL CHECK (port BETWEEN 1 AND 65535),
  org_id     text        NOT NULL REFERENCES orgs (id),
  kind       text        NOT NULL CHECK (kind IN ('lighthouse', 'fedlighthouse', 'relay')),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (host, port),
  CONSTRAINT edge_ports_reserved CHECK (port NOT IN (443, 4500))
);

CREATE TABLE edge_placements (
  id               text             NOT NULL PRIMARY KEY CHECK (id ~ '^plc_[0-9A-Z]{26}$'),
  org_id           text             NOT NULL REFERENCES orgs (id),
  host_id          text             NOT NULL REFERENCES edge_hosts (device_id),
  kind             text             NOT NULL CHECK (kind IN ('lighthouse', 'fedlighthouse', 'relay')),
  name             text             NOT NULL,
  port             int              NOT NULL,
  v6_addr          inet             NOT NULL,
  v4_addr          inet,
  image            text             NOT NULL,
  prev_image       text,
  rollout_state    text             NOT NULL DEFAULT 'idle'
                                    CHECK (rollout_state IN ('idle', 'restarting', 'direct', 'failed')),
  rollout_at       timestamptz,
  rollout_baseline double precision,
  code             text,
  code_hash        bytea,
  code_expires     timestamptz,
  device_id        text,
  live_since       timestamptz,
  created_at       timestamptz      NOT NULL DEFAULT now(),
  updated_at       timestamptz      NOT NULL DEFAULT now(),
  FOREIGN KEY (host_id, port) REFERENCES edge_ports (host, port),
  UNIQUE (host_id, port),
  UNIQUE (org_id, host_id, kind),
  UNIQUE (org_id, name),
  CHECK ((code IS NULL) = (code_hash IS NULL) AND (code IS NULL) = (code_expires IS NULL))
);
CREATE INDEX edge_placements_host ON edge_placements (host_id);

-- At most one rollout runs at a time; the starter recognises a clash by the
-- index name.
CREATE TABLE edge_rollouts (
  id         bigserial   NOT NULL PRIMARY KEY,
  digest     text        NOT NULL CHECK (digest ~ '^sha256:[0-9a-f]{64}$'),
  state      text        NOT NULL CHECK (state IN ('running', 'done', 'aborted')),
  batch      int         NOT NULL DEFAULT 5 CHECK (batch BETWEEN 1 AND 50),
  started_by text        NOT NULL,
  detail     text        NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX edge_rollouts_one_running ON edge_rollouts ((true)) WHERE state = 'running';

CREATE TRIGGER edge_hosts_updated_at BEFORE UPDATE ON edge_hosts FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER edge_ports_updated_at BEFORE UPDATE ON edge_ports FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER edge_placements_updated_at BEFORE UPDATE ON edge_placements FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER edge_rollouts_updated_at BEFORE UPDATE ON edge_rollouts FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- Each org sees its own ports and placements; the reconciler reads every
-- org's in an instance transaction, and a host's operator org reads the
-- placements on its own hosts.
ALTER TABLE edge_ports ENABLE ROW LEVEL SECURITY;
ALTER TABLE edge_ports FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON edge_ports USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE POLICY instance_read ON edge_ports FOR SELECT USING (app_instance());

ALTER TABLE edge_placements ENABLE ROW LEVEL SECURITY;
ALTER TABLE edge_placements FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON edge_placements USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE POLICY host_operator_read ON edge_placements FOR SELECT
  USING (EXISTS (SELECT 1 FROM edge_hosts h WHERE h.device_id = host_id AND h.org_id = app_org()));
CREATE POLICY instance_read ON edge_placements FOR SELECT USING (app_instance());

-- Placement codes. creator_role records the role a code was minted under,
-- so the signer checks a Tech-minted code against it at redemption.
ALTER TABLE join_codes DROP CONSTRAINT join_codes_kind_check;
ALTER TABLE join_codes ADD CONSTRAINT join_codes_kind_check
  CHECK (kind IN ('device', 'fleet', 'infra', 'placement'));
ALTER TABLE join_codes
  ADD COLUMN creator_role text CHECK (creator_role IS NULL OR creator_role IN ('owner', 'admin', 'tech', 'operator')),
  ADD COLUMN bound_host   text CHECK (bound_host IS NULL OR bound_host ~ '^k[a-z2-7]{26}$'),
  ADD COLUMN placement_id text,
  ADD COLUMN host_sig     bytea,
  ADD CONSTRAINT join_codes_placement
    CHECK ((kind = 'placement') = (bound_host IS NOT NULL AND placement_id IS NOT NULL)
           AND (kind = 'placement' OR host_sig IS NULL));

GRANT SELECT, INSERT, UPDATE, DELETE ON edge_hosts, edge_ports, edge_placements TO korvel_control;
GRANT SELECT, INSERT, UPDATE ON edge_rollouts TO korvel_control;
GRANT USAGE ON SEQUENCE edge_rollouts_id_seq TO korvel_control;
-- The signer checks a placement code's host countersignature itself and
-- issues probe certificates only for orgs with a placed instance.
GRANT SELECT ON edge_hosts, edge_placements TO korvel_signer;
GRANT SELECT ON edge_hosts, edge_ports, edge_rollouts TO korvel_ro;
-- code is an unredeemed join code in clear: every column but that one.
GRANT SELECT (id, org_id, host_id, kind, name, port, v6_addr, v4_addr, image, prev_image, rollout_state,
              rollout_at, rollout_baseline, code_hash, code_expires, device_id, live_since, created_at,
              updated_at)
  ON edge_placements TO korvel_ro;
