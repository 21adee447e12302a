-- Org-owned service keys for the published API, with the instance index of
-- key ids to orgs, the notices shown on a key, hourly usage counts and the
-- answers kept for idempotent POSTs. A key's secret is stored only as its
-- SHA-256, which the read-only role cannot read. Acts made with a key are
-- audited with the actor "key:" and the key id.

-- Client addresses are unmapped before matching, so an IPv4-mapped entry
-- could never match and is refused with the too-wide ones.
CREATE FUNCTION api_ip_allow_ok(a cidr[]) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(cardinality(a), 0) <= 20
     AND NOT EXISTS (
       SELECT 1 FROM unnest(a) AS e(p)
       WHERE p IS NULL
          OR NOT ((family(p) = 4 AND masklen(p) >= 16)
               OR (family(p) = 6 AND masklen(p) >= 48 AND NOT p <<= '::ffff:0:0/96'::cidr)))
$$;

CREATE TABLE api_keys (
  org_id text NOT NULL REFERENCES orgs(id),
  id text PRIMARY KEY CHECK (id ~ '^[a-z2-7]{16}$'),
  name text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 64),
  secret_sha256 bytea NOT NULL CHECK (length(secret_sha256) = 32),
  scopes text[] NOT NULL CHECK (cardinality(scopes) >= 1 AND scopes <@ ARRAY[
    'devices:read', 'requests:read', 'requests:text', 'events:read', 'audit:read',
    'requests:file', 'requests:annotate']::text[]),
  ip_allow cidr[] NOT NULL DEFAULT '{}' CHECK (api_ip_allow_ok(ip_allow)),
  kind text NOT NULL CHECK (kind IN ('read', 'write')),
  state text NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'revoked', 'expired', 'suspended')),
  suspended_reason text NOT NULL DEFAULT '' CHECK (suspended_reason IN ('', 'creator-left')),
  survives_creator boolean NOT NULL DEFAULT false,
  created_by text NOT NULL REFERENCES users(id),
  expires_at timestamptz NOT NULL,
  revoke_at timestamptz,
  last_used_at timestamptz,
  last_used_ip inet,
  successor_id text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (org_id, id),
  CONSTRAINT api_keys_kind_scopes CHECK (
    (kind = 'write') = (scopes && ARRAY['requests:file', 'requests:annotate']::text[])),
  -- A write key and any key that reads the audit need an allow-list.
  CONSTRAINT api_keys_allow_list CHECK (
    (kind = 'read' AND NOT 'audit:read' = ANY (scopes)) OR cardinality(ip_allow) >= 1),
  CONSTRAINT api_keys_lifetime CHECK (expires_at <= created_at + interval '90 days'),
  CONSTRAINT api_keys_suspended CHECK ((state = 'suspended') = (suspended_reason <> ''))
);
CREATE INDEX api_keys_creator ON api_keys (org_id, created_by) WHERE state IN ('active', 'suspended');
ALTER TABLE api_keys ENABLE ROW LEVEL SECURITY;
ALTER TABLE api_keys FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON api_keys USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON api_keys TO korvel_control;
GRANT SELECT (org_id, id, name, scopes, ip_allow, kind, state, suspended_reason, survives_creator,
              created_by, expires_at, revoke_at, last_used_at, last_used_ip, successor_id,
              created_at, updated_at)
  ON api_keys TO korvel_ro;

-- The API's first read of a key names no org: this finds it without
-- reading across org scopes. Written only by the trigger below.
CREATE TABLE api_key_orgs (
  id text PRIMARY KEY,
  org_id text NOT NULL REFERENCES orgs(id),
  created_at timestamptz NOT NULL DEFAULT now()
);
GRANT SELECT ON api_key_orgs TO korvel_control, korvel_ro;

CREATE FUNCTION api_key_orgs_sync() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO api_key_orgs (id, org_id) VALUES (NEW.id, NEW.org_id);
    RETURN NEW;
  END IF;
  DELETE FROM api_key_orgs WHERE id = OLD.id;
  RETURN OLD;
END $$;
REVOKE EXECUTE ON FUNCTION api_key_orgs_sync() FROM PUBLIC;
CREATE TRIGGER api_key_orgs_sync AFTER INSERT OR DELETE ON api_keys
  FOR EACH ROW EXECUTE FUNCTION api_key_orgs_sync();

CREATE TABLE api_key_flags (
  org_id text NOT NULL REFERENCES orgs(id),
  key_id text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('creator-left', 'new-ip')),
  detail text NOT NULL DEFAULT '' CHECK (char_length(detail) <= 64),
  shown_until timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, key_id, kind, detail),
  FOREIGN KEY (org_id, key_id) REFERENCES api_keys (org_id, id),
  CONSTRAINT api_key_flags_shown_until CHECK (shown_until <= created_at + interval '30 days')
);
ALTER TABLE api_key_flags ENABLE ROW LEVEL SECURITY;
ALTER TABLE api_key_flags FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON api_key_flags USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON api_key_flags TO korvel_control;
GRANT SELECT ON api_key_flags TO korvel_ro;

-- Concurrent counts meet on the primary key.
CREATE TABLE api_key_usage (
  org_id text NOT NULL REFERENCES orgs(id),
  key_id text NOT NULL,
  hour timestamptz NOT NULL
    CHECK (date_trunc('hour', hour AT TIME ZONE 'UTC') = hour AT TIME ZONE 'UTC'),
  route text NOT NULL CHECK (char_length(route) <= 128),
  status integer NOT NULL CHECK (status BETWEEN 100 AND 599),
  count bigint NOT NULL DEFAULT 1 CHECK (count >= 1),
  ips inet[] NOT NULL DEFAULT '{}' CHECK (cardinality(ips) <= 50),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, key_id, hour, route, status),
  FOREIGN KEY (org_id, key_id) REFERENCES api_keys (org_id, id)
);
ALTER TABLE api_key_usage ENABLE ROW LEVEL SECURITY;
ALTER TABLE api_key_usage FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON api_key_usage USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, UPDATE, DELETE ON api_key_usage TO korvel_control;
GRANT SELECT ON api_key_usage TO korvel_ro;

-- Kept answers are not for the read-only role.
CREATE TABLE api_idempotency (
  org_id text NOT NULL REFERENCES orgs(id),
  key_id text NOT NULL,
  idem_key text NOT NULL CHECK (char_length(idem_key) BETWEEN 1 AND 255),
  body_hash bytea NOT NULL CHECK (length(body_hash) = 32),
  status integer NOT NULL CHECK (status BETWEEN 100 AND 599),
  response jsonb NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, key_id, idem_key),
  FOREIGN KEY (org_id, key_id) REFERENCES api_keys (org_id, id),
  CONSTRAINT api_idempotency_expires_at CHECK (expires_at <= created_at + interval '24 hours')
);
ALTER TABLE api_idempotency ENABLE ROW LEVEL SECURITY;
ALTER TABLE api_idempotency FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON api_idempotency USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, DELETE ON api_idempotency TO korvel_control;

-- Acts made with an API key carry the actor "key:". Rows written before
-- are not re-checked.
ALTER TABLE audit DROP CONSTRAINT audit_actor_check,
  ADD CONSTRAINT audit_actor_check CHECK (actor ~ '^(user|device|system|operator|key):') NOT VALID;
