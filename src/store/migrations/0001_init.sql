-- Schema foundations and the first version of the instance, org, device and
-- network tables. Runs as korvel_migrate, which owns every object made here;
-- the six login roles exist already (made by the database bootstrap).

-- Exclusion constraints combine equality on text with prefix overlap.
CREATE EXTENSION IF NOT EXISTS btree_gist;

-- Row-level security reads the transaction's scope through these two. An
-- unset or empty org id is null, so an unscoped transaction matches no row.
CREATE FUNCTION app_org() RETURNS text
  LANGUAGE sql STABLE
  AS $$ SELECT NULLIF(current_setting('app.org_id', true), '') $$;

CREATE FUNCTION app_instance() RETURNS boolean
  LANGUAGE sql STABLE
  AS $$ SELECT coalesce(current_setting('app.instance', true), '') = 'on' $$;

CREATE FUNCTION set_updated_at() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  NEW.updated_at := now();
  RETURN NEW;
END
$$;

-- The backup role reads everything this role creates, now and later.
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO korvel_backup;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON SEQUENCES TO korvel_backup;

-- ---------------------------------------------------------------------------
-- Instance-wide tables (no row security; grants decide access).

CREATE TABLE instance (
  singleton       boolean     NOT NULL DEFAULT true PRIMARY KEY CHECK (singleton),
  controller_id   text        NOT NULL CHECK (controller_id ~ '^ctl_[0-9a-z]+$'),
  urls            text[]      NOT NULL DEFAULT '{}',
  controller_kids text[]      NOT NULL DEFAULT '{}',
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE org_handles (
  org_id     text        NOT NULL PRIMARY KEY,
  handle     text        NOT NULL UNIQUE CHECK (handle ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE identity_keys (
  kid        text        NOT NULL PRIMARY KEY CHECK (kid ~ '^k[a-z2-7]{26}$'),
  alg        text        NOT NULL CHECK (alg IN ('es256', 'ed25519')),
  pub        bytea       NOT NULL,
  ctr_hwm    bigint      NOT NULL DEFAULT 0 CHECK (ctr_hwm >= 0 AND ctr_hwm < 4611686018427387904),
  ctr_bitmap bigint      NOT NULL DEFAULT 0,
  status     text        NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'forgotten', 'blocked')),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE registry_statements (
  hash       bytea       NOT NULL PRIMARY KEY CHECK (length(hash) = 32),
  org_id     text        NOT NULL,
  type       text        NOT NULL,
  oseq       bigint      NOT NULL,
  oprev      bytea,
  body       bytea       NOT NULL,
  sigs       jsonb       NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (org_id, oseq)
);

CREATE TABLE registry_entries (
  gseq           bigint      NOT NULL PRIMARY KEY CHECK (gseq >= 0),
  gprev          bytea,
  statement_hash bytea       NOT NULL REFERENCES registry_statements (hash),
  ts             timestamptz NOT NULL,
  envelope       bytea       NOT NULL,
  allocator_sig  bytea       NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE registry_pins (
  singleton  boolean     NOT NULL DEFAULT true PRIMARY KEY CHECK (singleton),
  gseq       bigint      NOT NULL,
  hash       bytea       NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE ring_membership (
  version     bigint      NOT NULL PRIMARY KEY,
  doc         bytea       NOT NULL,
  sig         bytea       NOT NULL,
  canary_orgs text[]      NOT NULL DEFAULT '{}',
  canary_kids text[]      NOT NULL DEFAULT '{}',
  expires_at  timestamptz NOT NULL,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE db_backups (
  tag            text        NOT NULL PRIMARY KEY,
  location       text        NOT NULL,
  sha256         text        NOT NULL,
  bytes          bigint      NOT NULL,
  schema_version int         NOT NULL,
  taken_at       timestamptz NOT NULL DEFAULT now(),
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now()
);

-- No update trigger: updated_at keeps the insertion time.
CREATE TABLE admin_idempotency (
  key        text        NOT NULL PRIMARY KEY,
  noun       text        NOT NULL,
  verb       text        NOT NULL,
  result     jsonb       NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE job_runs (
  name       text        NOT NULL PRIMARY KEY,
  last_start timestamptz,
  last_ok    timestamptz,
  last_error text,
  runs       bigint      NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- ---------------------------------------------------------------------------
-- The org row and what hangs from it.

CREATE TABLE orgs (
  id             text        NOT NULL PRIMARY KEY REFERENCES org_handles (org_id),
  handle         text        NOT NULL,
  display_name   text        NOT NULL,
  status         text        NOT NULL DEFAULT 'active',
  v6_prefix      cidr        NOT NULL CHECK (family(v6_prefix) = 6 AND masklen(v6_prefix) = 48),
  v4_prefix      cidr        CHECK (v4_prefix IS NULL OR family(v4_prefix) = 4),
  anchor_kid     text,
  registry_state text        NOT NULL DEFAULT 'unregistered'
                             CHECK (registry_state IN ('unregistered', 'pending', 'registered')),
  render_profile text        NOT NULL DEFAULT 'korvel' CHECK (render_profile IN ('korvel', 'v0compat')),
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT orgs_status_check CHECK (status IN ('active', 'suspended')),
  CONSTRAINT orgs_handle_key UNIQUE (handle)
);

CREATE TABLE org_settings (
  org_id     text        NOT NULL REFERENCES orgs (id),
  key        text        NOT NULL,
  value      jsonb       NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, key)
);

CREATE TABLE trust_docs (
  org_id        text        NOT NULL REFERENCES orgs (id),
  epoch         bigint      NOT NULL CHECK (epoch >= 0),
  envelope      bytea       NOT NULL,
  controller_id text        NOT NULL,
  state         text        NOT NULL CHECK (state IN ('current', 'staged', 'superseded')),
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, epoch)
);
CREATE UNIQUE INDEX trust_docs_one_current ON trust_docs (org_id) WHERE state = 'current';

CREATE TABLE generations (
  org_id     text        NOT NULL PRIMARY KEY REFERENCES orgs (id),
  gen        bigint      NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE doc_gens (
  org_id     text        NOT NULL REFERENCES orgs (id),
  device_id  text        NOT NULL,
  kind       text        NOT NULL,
  gen        bigint      NOT NULL,
  fp         text        NOT NULL,
  own_cas    text[]      NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, device_id, kind)
);

-- No two of one org's prefixes may overlap.
CREATE TABLE prefixes (
  org_id     text        NOT NULL REFERENCES orgs (id),
  prefix     cidr        NOT NULL,
  purpose    text        NOT NULL CHECK (purpose ~ '^(infra|servers|devices|tech|nat64-reserved)$'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, prefix),
  EXCLUDE USING gist (org_id WITH =, prefix inet_ops WITH &&)
);

CREATE TABLE sites (
  org_id     text        NOT NULL REFERENCES orgs (id),
  id         text        NOT NULL,
  slug       text        NOT NULL,
  lan_cidrs  cidr[]      NOT NULL DEFAULT '{}',
  nat_slice  cidr,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id),
  UNIQUE (org_id, slug)
);

CREATE TABLE devices (
  id            text        NOT NULL PRIMARY KEY CHECK (id ~ '^dev_[0-9A-Z]{26}$'),
  org_id        text        NOT NULL REFERENCES orgs (id),
  kid           text        NOT NULL REFERENCES identity_keys (kid),
  kind          text        NOT NULL,
  name          text        NOT NULL,
  hostname      text        NOT NULL DEFAULT '',
  status        text        NOT NULL CHECK (status IN ('pending', 'active', 'dormant', 'suspended', 'revoked',
                                                     'decommissioned', 'moved', 'forgotten')),
  groups        text[]      NOT NULL DEFAULT '{}',
  zone          text        NOT NULL DEFAULT 'default',
  posture       text        NOT NULL DEFAULT 'default',
  profiles      text[]      NOT NULL DEFAULT '{}',
  v6_addr       inet        NOT NULL,
  v4_addr       inet,
  host_pub      bytea       NOT NULL,
  host_pub_next bytea,
  allow_rekey   boolean     NOT NULL DEFAULT false,
  caps          text[]      NOT NULL DEFAULT '{}',
  agent         jsonb       NOT NULL DEFAULT '{}',
  health        jsonb       NOT NULL DEFAULT '{}',
  tls_serving   boolean     NOT NULL DEFAULT false,
  last_seen     timestamptz,
  last_claim    jsonb,
  status_at     timestamptz NOT NULL DEFAULT now(),
  dormant_after interval,
  site_id       text,
  ring          text,
  join_code     bytea,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT devices_kind_check
    CHECK (kind IN ('endpoint', 'mobile', 'lighthouse', 'fedlighthouse', 'relay', 'gateway')),
  UNIQUE (org_id, kid)
);
CREATE INDEX devices_org_status ON devices (org_id, status);
CREATE INDEX devices_org_agent_hostname ON devices (org_id, (agent->>'hostname'));

-- Codes are stored only as the SHA-256 of their normalised text.
CREATE TABLE join_codes (
  hash             bytea       NOT NULL PRIMARY KEY CHECK (length(hash) = 32),
  org_id           text        NOT NULL REFERENCES orgs (id),
  kind             text        NOT NULL,
  created_by       text        NOT NULL,
  groups           text[]      NOT NULL DEFAULT '{}',
  zone             text        NOT NULL DEFAULT 'default',
  posture          text        NOT NULL DEFAULT 'default',
  profiles         text[]      NOT NULL DEFAULT '{}',
  cap              int         NOT NULL CHECK (cap >= 1),
  used             int         NOT NULL DEFAULT 0 CHECK (used >= 0 AND used <= cap),
  expires_at       timestamptz NOT NULL,
  require_approval boolean     NOT NULL DEFAULT false,
  bound_kind       text,
  bound_name       text,
  revoked          boolean     NOT NULL DEFAULT false,
  created_at       timestamptz NOT NULL DEFAULT now(),
  updated_at       timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT join_codes_kind_check CHECK (kind IN ('device', 'fleet', 'infra')),
  CHECK (kind <> 'device' OR cap = 1),
  CONSTRAINT join_codes_bound
    CHECK ((kind IN ('infra', 'placement')) = (bound_kind IS NOT NULL AND bound_name IS NOT NULL))
);

-- The primary key is the address allocator's lock.
CREATE TABLE addr_leases (
  org_id     text        NOT NULL REFERENCES orgs (id),
  addr       inet        NOT NULL,
  device_id  text,
  purpose    text        NOT NULL,
  held_until timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, addr)
);

-- device_id has no reference: an event outlives its device.
CREATE TABLE events (
  id         bigserial   NOT NULL PRIMARY KEY,
  org_id     text        NOT NULL REFERENCES orgs (id),
  device_id  text        NOT NULL,
  t          timestamptz NOT NULL,
  code       text        NOT NULL,
  detail     text        NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX events_org_t ON events (org_id, t);

-- ---------------------------------------------------------------------------
-- Network policy.

-- Rows without an org are the shipped catalog.
CREATE TABLE profiles (
  org_id     text        REFERENCES orgs (id),
  name       text        NOT NULL,
  ports      jsonb       NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX profiles_name ON profiles ((coalesce(org_id, '')), name);

INSERT INTO profiles (org_id, name, ports) VALUES
  (NULL, 'rdp',          '[3389]'),
  (NULL, 'ssh',          '[22]'),
  (NULL, 'web',          '[80, 443]'),
  (NULL, 'file-sharing', '[445]'),
  (NULL, 'printing',     '[9100, 631, 515]'),
  (NULL, 'sql-server',   '[1433]'),
  (NULL, 'vnc',          '[5900]'),
  (NULL, 'cameras',      '[554]');

CREATE TABLE nat_mappings (
  org_id     text        NOT NULL REFERENCES orgs (id),
  id         text        NOT NULL,
  site_id    text        NOT NULL,
  nat_ip     inet        NOT NULL,
  lan_ip     inet        NOT NULL,
  ports      jsonb,
  zone       text        NOT NULL DEFAULT 'default',
  profiles   text[]      NOT NULL DEFAULT '{}',
  name       text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id),
  UNIQUE (org_id, nat_ip)
);

CREATE TABLE egress_catalog (
  org_id     text        REFERENCES orgs (id),
  name       text        NOT NULL,
  cidrs      cidr[]      NOT NULL,
  notes      text        NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX egress_catalog_name ON egress_catalog ((coalesce(org_id, '')), name);

CREATE TABLE egress_rows (
  org_id       text        NOT NULL REFERENCES orgs (id),
  name         text        NOT NULL,
  catalog_ref  text,
  cidrs        cidr[],
  status       text        NOT NULL CHECK (status IN ('declared', 'arming', 'active', 'retired')),
  anchor_sites text[]      NOT NULL DEFAULT '{}',
  device_scope jsonb       NOT NULL DEFAULT '{}',
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name)
);

CREATE TABLE firewall_rules (
  org_id      text        NOT NULL REFERENCES orgs (id),
  id          text        NOT NULL,
  direction   text        NOT NULL CHECK (direction IN ('inbound', 'outbound')),
  ports       text        NOT NULL,
  proto       text        NOT NULL CHECK (proto IN ('any', 'tcp', 'udp', 'icmp')),
  from_ca     text        NOT NULL DEFAULT 'own',
  from_groups text[]      NOT NULL DEFAULT '{}',
  to_zone     text,
  to_selector jsonb,
  source      text        NOT NULL,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id)
);

CREATE TABLE rings (
  org_id     text        NOT NULL REFERENCES orgs (id),
  name       text        NOT NULL,
  position   int         NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name)
);

CREATE TABLE release_targets (
  org_id        text        NOT NULL REFERENCES orgs (id),
  component     text        NOT NULL CHECK (component IN ('agent', 'dadaze')),
  ring          text        NOT NULL,
  target        text        NOT NULL,
  manifest_url  text        NOT NULL,
  signing_level text        NOT NULL CHECK (signing_level IN ('canary', 'release')),
  suppressed    text[]      NOT NULL DEFAULT '{}',
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, component, ring)
);

-- A device's last row after it was forgotten or removed; org_id has no
-- reference so the archive survives the org's rows.
CREATE TABLE devices_archive (
  id          text        NOT NULL PRIMARY KEY,
  org_id      text        NOT NULL,
  row         jsonb       NOT NULL,
  reason      text        NOT NULL,
  reap_run_id text,
  archived_at timestamptz NOT NULL DEFAULT now(),
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE reap_plans (
  org_id     text        NOT NULL REFERENCES orgs (id),
  run_id     text        NOT NULL,
  plan       jsonb       NOT NULL,
  state      text        NOT NULL CHECK (state IN ('planned', 'applied', 'capped', 'paused')),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, run_id)
);

-- ---------------------------------------------------------------------------
-- PKI: the org's overlay CAs, the certificate ledger and its archive, the
-- blocklist, and the TLS certificates ordered for devices.

CREATE TABLE cas (
  id              text        NOT NULL PRIMARY KEY,
  org_id          text        NOT NULL REFERENCES orgs (id),
  ca_sha          text        NOT NULL UNIQUE CHECK (ca_sha ~ '^[0-9a-f]{64}$'),
  curve           text        NOT NULL DEFAULT 'CURVE25519' CHECK (curve = 'CURVE25519'),
  networks        cidr[]      NOT NULL,
  unsafe_networks cidr[]      NOT NULL DEFAULT '{}',
  not_before      timestamptz NOT NULL,
  not_after       timestamptz NOT NULL,
  pem             text        NOT NULL,
  state           text        NOT NULL CHECK (state IN ('staged', 'active', 'retiring', 'retired')),
  signer_key_ref  text        NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX cas_one_active ON cas (org_id) WHERE state = 'active';
CREATE UNIQUE INDEX cas_one_staged ON cas (org_id) WHERE state = 'staged';

-- Archive rows are copied from the ledger by position: keep both tables'
-- columns identical and in the same order.
CREATE TABLE issued_certs (
  fp            text        NOT NULL PRIMARY KEY CHECK (fp ~ '^[0-9a-f]{64}$'),
  org_id        text        NOT NULL REFERENCES orgs (id),
  ca_id         text        NOT NULL REFERENCES cas (id),
  device_id     text,
  subject_kind  text        NOT NULL,
  host_pub      bytea       NOT NULL,
  networks      inet[]      NOT NULL,
  groups        text[]      NOT NULL DEFAULT '{}',
  not_before    timestamptz NOT NULL,
  not_after     timestamptz NOT NULL,
  issuance_path text        NOT NULL,
  state         text        NOT NULL CHECK (state IN ('staged', 'live', 'superseded', 'revoked', 'expired')),
  pem           text        NOT NULL,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  tech_user     text,
  tech_kid      text,
  CONSTRAINT issued_certs_subject_kind_check
    CHECK (subject_kind IN ('endpoint', 'mobile', 'edge', 'tech'))
);
CREATE INDEX issued_certs_device ON issued_certs (device_id, not_after DESC);
CREATE INDEX issued_certs_org_state ON issued_certs (org_id, state);
CREATE INDEX issued_certs_tech ON issued_certs (org_id, tech_user, not_before) WHERE tech_user IS NOT NULL;

CREATE TABLE issued_certs_archive (
  fp            text        NOT NULL PRIMARY KEY CHECK (fp ~ '^[0-9a-f]{64}$'),
  org_id        text        NOT NULL,
  ca_id         text        NOT NULL,
  device_id     text,
  subject_kind  text        NOT NULL,
  host_pub      bytea       NOT NULL,
  networks      inet[]      NOT NULL,
  groups        text[]      NOT NULL DEFAULT '{}',
  not_before    timestamptz NOT NULL,
  not_after     timestamptz NOT NULL,
  issuance_path text        NOT NULL,
  state         text        NOT NULL CHECK (state IN ('staged', 'live', 'superseded', 'revoked', 'expired')),
  pem           text        NOT NULL,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  tech_user     text,
  tech_kid      text,
  CONSTRAINT issued_certs_archive_subject_kind_check
    CHECK (subject_kind IN ('endpoint', 'mobile', 'edge', 'tech'))
);

CREATE TABLE blocklist (
  org_id         text        NOT NULL REFERENCES orgs (id),
  fp             text        NOT NULL CHECK (fp ~ '^[0-9a-f]{64}$'),
  reason         text        NOT NULL,
  cert_not_after timestamptz NOT NULL,
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, fp)
);

CREATE TABLE tls_bundles (
  org_id     text        NOT NULL REFERENCES orgs (id),
  fp         text        NOT NULL,
  cert_pem   text        NOT NULL,
  not_after  timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, fp)
);

-- ---------------------------------------------------------------------------
-- Updated-at triggers (admin_idempotency keeps its insertion time).

DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY[
    'instance', 'org_handles', 'identity_keys', 'registry_statements', 'registry_entries',
    'registry_pins', 'ring_membership', 'db_backups', 'job_runs', 'orgs', 'org_settings',
    'trust_docs', 'generations', 'doc_gens', 'prefixes', 'sites', 'devices', 'join_codes',
    'addr_leases', 'events', 'profiles', 'nat_mappings', 'egress_catalog', 'egress_rows',
    'firewall_rules', 'rings', 'release_targets', 'devices_archive', 'reap_plans', 'cas',
    'issued_certs', 'issued_certs_archive', 'blocklist', 'tls_bundles']
  LOOP
    EXECUTE format('CREATE TRIGGER %I BEFORE UPDATE ON %I FOR EACH ROW EXECUTE FUNCTION set_updated_at()',
                   t || '_updated_at', t);
  END LOOP;
END
$$;

-- ---------------------------------------------------------------------------
-- Row-level security. Enabled and forced, so the owner is bound too.

ALTER TABLE orgs ENABLE ROW LEVEL SECURITY;
ALTER TABLE orgs FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON orgs USING (id = app_org()) WITH CHECK (id = app_org());

DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY[
    'org_settings', 'trust_docs', 'generations', 'doc_gens', 'prefixes', 'sites', 'devices',
    'join_codes', 'addr_leases', 'events', 'nat_mappings', 'egress_rows', 'firewall_rules',
    'rings', 'release_targets', 'devices_archive', 'reap_plans', 'cas', 'issued_certs',
    'issued_certs_archive', 'blocklist', 'tls_bundles']
  LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
    EXECUTE format('CREATE POLICY org_scope ON %I USING (org_id = app_org()) WITH CHECK (org_id = app_org())', t);
  END LOOP;
  -- Shipped catalogs: rows without an org are readable inside any org and
  -- never writable.
  FOREACH t IN ARRAY ARRAY['profiles', 'egress_catalog']
  LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
    EXECUTE format('CREATE POLICY org_read ON %I FOR SELECT '
                   'USING (app_org() IS NOT NULL AND (org_id IS NULL OR org_id = app_org()))', t);
    EXECUTE format('CREATE POLICY org_write ON %I FOR INSERT WITH CHECK (org_id = app_org())', t);
    EXECUTE format('CREATE POLICY org_update ON %I FOR UPDATE '
                   'USING (org_id = app_org()) WITH CHECK (org_id = app_org())', t);
    EXECUTE format('CREATE POLICY org_delete ON %I FOR DELETE USING (org_id = app_org())', t);
  END LOOP;
END
$$;

-- ---------------------------------------------------------------------------
-- Privileges. Nothing for PUBLIC; each role gets exactly its rights.

REVOKE ALL ON ALL TABLES IN SCHEMA public FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM PUBLIC;

GRANT SELECT, INSERT, UPDATE, DELETE ON
  instance, org_handles, identity_keys, registry_pins, ring_membership,
  orgs, org_settings, trust_docs, generations, doc_gens, prefixes, sites, devices, join_codes,
  addr_leases, events, profiles, nat_mappings, egress_catalog, egress_rows, firewall_rules,
  rings, release_targets, devices_archive, cas, blocklist, tls_bundles
  TO korvel_control;
GRANT SELECT, INSERT, UPDATE ON registry_statements, registry_entries, job_runs, reap_plans TO korvel_control;
GRANT SELECT, INSERT ON db_backups, admin_idempotency, issued_certs_archive TO korvel_control;
GRANT SELECT, DELETE ON issued_certs TO korvel_control;
GRANT UPDATE (state, updated_at) ON issued_certs TO korvel_control;
GRANT USAGE ON SEQUENCE events_id_seq TO korvel_control, korvel_signer;

GRANT SELECT ON
  instance, identity_keys, registry_statements, registry_entries, registry_pins,
  orgs, org_settings, trust_docs, prefixes, sites, devices, join_codes, addr_leases, cas, blocklist
  TO korvel_signer;
GRANT SELECT, INSERT ON issued_certs TO korvel_signer;

GRANT SELECT ON
  instance, org_handles, identity_keys, registry_statements, registry_entries, registry_pins,
  ring_membership, db_backups, admin_idempotency, job_runs,
  orgs, org_settings, trust_docs, generations, doc_gens, prefixes, sites, devices, join_codes,
  addr_leases, events, profiles, nat_mappings, egress_catalog, egress_rows, firewall_rules,
  rings, release_targets, devices_archive, reap_plans, cas, issued_certs, issued_certs_archive,
  blocklist, tls_bundles
  TO korvel_ro;
