-- A deleted org's handle comes back after a while: the tombstone keeps its
-- old text but stops holding it, and the directory row forgets it.

ALTER TABLE orgs
  ADD COLUMN handle_released_at   timestamptz,
  ADD COLUMN handle_release_after timestamptz,
  ADD CONSTRAINT orgs_handle_released CHECK (handle_released_at IS NULL OR status = 'deleted');

-- A handle is held by at most one org that has not released it.
ALTER TABLE orgs DROP CONSTRAINT orgs_handle_key;
CREATE UNIQUE INDEX orgs_handle ON orgs (handle) WHERE handle_released_at IS NULL;

ALTER TABLE org_handles ALTER COLUMN handle DROP NOT NULL;
