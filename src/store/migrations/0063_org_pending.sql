-- An org made with a first-Owner invite is "pending" until its first Owner
-- binds; an org made to run without an Owner is marked so it is never
-- abandoned for lacking one.

ALTER TABLE orgs DROP CONSTRAINT orgs_status_check;
ALTER TABLE orgs ADD CONSTRAINT orgs_status_check
  CHECK (status IN ('pending', 'active', 'suspended', 'leaving', 'deleted'));
ALTER TABLE orgs ADD COLUMN owner_less boolean NOT NULL DEFAULT false;

ALTER TABLE org_deletions DROP CONSTRAINT org_deletions_prev_status_check;
ALTER TABLE org_deletions ADD CONSTRAINT org_deletions_prev_status_check
  CHECK (prev_status IN ('active', 'suspended', 'pending'));
