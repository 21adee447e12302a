-- Release controls from the signed release ladder: a mirror of the ladder
-- documents, the sticky security floor, instance-wide halts, and each org's
-- frozen overrides and suppressions, which replace the per-ring release
-- targets Admins used to set.

-- Append-only for control; the version floor is the highest version.
CREATE TABLE release_ladder (
  version    bigint      NOT NULL PRIMARY KEY CHECK (version >= 1),
  doc        bytea       NOT NULL,
  sig        bytea       NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- Rows are never updated or deleted, so nothing lowers the floor.
CREATE TABLE release_floor (
  component      text        NOT NULL CHECK (component IN ('agent', 'dadaze')),
  version        text        NOT NULL,
  manifest_url   text        NOT NULL,
  canary_at      timestamptz NOT NULL,
  early_at       timestamptz NOT NULL,
  main_at        timestamptz NOT NULL,
  late_at        timestamptz NOT NULL,
  ladder_version bigint      NOT NULL REFERENCES release_ladder (version),
  created_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (component, version, ladder_version)
);

-- A halt is its own record: lifting stamps it, never deletes it.
CREATE TABLE release_halts (
  id         bigserial   NOT NULL PRIMARY KEY,
  component  text        NOT NULL CHECK (component IN ('agent', 'dadaze')),
  version    text        NOT NULL,
  halted_by  text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  lifted_by  text,
  lifted_at  timestamptz,
  CHECK ((lifted_by IS NULL) = (lifted_at IS NULL))
);
CREATE UNIQUE INDEX release_halts_live ON release_halts (component, version) WHERE lifted_at IS NULL;

CREATE TABLE release_overrides (
  org_id        text        NOT NULL REFERENCES orgs (id),
  component     text        NOT NULL CHECK (component IN ('agent', 'dadaze')),
  ring          text        NOT NULL CHECK (ring ~ '^[a-z0-9][a-z0-9-]{0,31}$' AND ring <> 'default'),
  version       text        NOT NULL,
  manifest_url  text        NOT NULL,
  signing_level text        NOT NULL CHECK (signing_level IN ('canary', 'release')),
  expires_at    timestamptz NOT NULL,
  noted_at      timestamptz,
  created_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, component, ring)
);

CREATE TABLE release_suppressions (
  org_id     text        NOT NULL REFERENCES orgs (id),
  component  text        NOT NULL CHECK (component IN ('agent', 'dadaze')),
  ring       text        NOT NULL CHECK (ring ~ '^[a-z0-9][a-z0-9-]{0,31}$' AND ring <> 'default'),
  version    text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, component, ring, version)
);

ALTER TABLE release_overrides ENABLE ROW LEVEL SECURITY;
ALTER TABLE release_overrides FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON release_overrides USING (org_id = app_org()) WITH CHECK (org_id = app_org());
ALTER TABLE release_suppressions ENABLE ROW LEVEL SECURITY;
ALTER TABLE release_suppressions FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON release_suppressions USING (org_id = app_org()) WITH CHECK (org_id = app_org());

-- Earlier release targets become overrides for six months, ring "default"
-- read as "main" (where an org had both, the "default" row wins); rows
-- whose ring is no ring name are skipped. Their suppressed versions become
-- suppressions on the same ring, without a leading "v".
ALTER TABLE release_targets NO FORCE ROW LEVEL SECURITY;
ALTER TABLE release_overrides NO FORCE ROW LEVEL SECURITY;
ALTER TABLE release_suppressions NO FORCE ROW LEVEL SECURITY;

INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, signing_level, expires_at)
SELECT DISTINCT ON (t.org_id, t.component, t.mapped)
       t.org_id, t.component, t.mapped, t.target, t.manifest_url, t.signing_level, now() + interval '6 months'
  FROM (SELECT r.*, CASE WHEN r.ring = 'default' THEN 'main' ELSE r.ring END AS mapped FROM release_targets r) t
 WHERE t.mapped ~ '^[a-z0-9][a-z0-9-]{0,31}$'
 ORDER BY t.org_id, t.component, t.mapped, (t.ring = 'default') DESC;

INSERT INTO release_suppressions (org_id, component, ring, version)
SELECT DISTINCT t.org_id, t.component, t.mapped, regexp_replace(s.v, '^v', '')
  FROM (SELECT r.*, CASE WHEN r.ring = 'default' THEN 'main' ELSE r.ring END AS mapped FROM release_targets r) t
 CROSS JOIN LATERAL unnest(t.suppressed) AS s(v)
 WHERE t.mapped ~ '^[a-z0-9][a-z0-9-]{0,31}$' AND regexp_replace(s.v, '^v', '') <> ''
ON CONFLICT DO NOTHING;

ALTER TABLE release_targets FORCE ROW LEVEL SECURITY;
ALTER TABLE release_overrides FORCE ROW LEVEL SECURITY;
ALTER TABLE release_suppressions FORCE ROW LEVEL SECURITY;

-- release_targets stays as the record of what Admins had set.
REVOKE INSERT, UPDATE ON release_targets FROM korvel_control;

GRANT SELECT, INSERT ON release_ladder, release_floor TO korvel_control;
GRANT SELECT, INSERT ON release_halts TO korvel_control;
GRANT UPDATE (lifted_by, lifted_at) ON release_halts TO korvel_control;
GRANT USAGE ON SEQUENCE release_halts_id_seq TO korvel_control;
GRANT SELECT, DELETE ON release_overrides TO korvel_control;
GRANT UPDATE (noted_at) ON release_overrides TO korvel_control;
GRANT SELECT, INSERT, DELETE ON release_suppressions TO korvel_control;
GRANT SELECT ON release_ladder, release_floor, release_halts, release_overrides, release_suppressions TO korvel_ro;
