-- Deleting an org: the org is switched off at once ("leaving"), may be
-- cancelled until purge_after, then purged, and its row stays as a
-- tombstone ("deleted") so its id, handle and /48 are never reused. Each
-- deletion is recorded for good.

ALTER TABLE orgs DROP CONSTRAINT orgs_status_check;
ALTER TABLE orgs ADD CONSTRAINT orgs_status_check CHECK (status IN ('active', 'suspended', 'leaving', 'deleted'));

CREATE TABLE org_deletions (
  id           text        NOT NULL PRIMARY KEY,
  org_id       text        NOT NULL REFERENCES orgs (id),
  class        text        NOT NULL,
  reason       text        NOT NULL DEFAULT '',
  ticket       text        NOT NULL DEFAULT '',
  zone         text        NOT NULL DEFAULT '',
  started_by   text        NOT NULL,
  prev_status  text        NOT NULL,
  state        text        NOT NULL DEFAULT 'leaving' CHECK (state IN ('leaving', 'purging', 'deleted', 'cancelled')),
  started_at   timestamptz NOT NULL DEFAULT now(),
  purge_after  timestamptz NOT NULL,
  cancelled_by text,
  cancelled_at timestamptz,
  purged_at    timestamptz,
  counts       jsonb       NOT NULL DEFAULT '{}',
  CONSTRAINT org_deletions_class_check CHECK (class IN ('owner', 'operator', 'legal', 'abandon')),
  CONSTRAINT org_deletions_prev_status_check CHECK (prev_status IN ('active', 'suspended'))
);
-- At most one open deletion per org.
CREATE UNIQUE INDEX org_deletions_open ON org_deletions (org_id) WHERE state IN ('leaving', 'purging');

ALTER TABLE org_deletions ENABLE ROW LEVEL SECURITY;
ALTER TABLE org_deletions FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON org_deletions USING (org_id = app_org()) WITH CHECK (org_id = app_org());

-- Never deleted: no DELETE for anyone.
GRANT SELECT, INSERT, UPDATE ON org_deletions TO korvel_control;
GRANT SELECT ON org_deletions TO korvel_ro;
