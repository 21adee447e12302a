-- Deleting a registered org: grants the peer has not yet acknowledged as
-- revoked outlive the purge until grants_until, and the zone's public
-- delegation is removed after the purge and never made again.

ALTER TABLE org_deletions ADD COLUMN grants_until timestamptz;

ALTER TABLE dns_delegations DROP CONSTRAINT dns_delegations_state_check;
ALTER TABLE dns_delegations ADD CONSTRAINT dns_delegations_state_check
  CHECK (state IN ('pending', 'delegated', 'removed'));
ALTER TABLE dns_delegations ADD COLUMN removed_at timestamptz;
