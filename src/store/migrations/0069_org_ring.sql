-- Every org has an update ring; a device or a join code may name its own.
-- "default" was never a ring: such device rings (and empty ones) now follow
-- the org's ring, and join-code ring rows naming it go.

ALTER TABLE orgs ADD COLUMN ring text NOT NULL DEFAULT 'main' CHECK (ring IN ('canary', 'early', 'main', 'late'));

ALTER TABLE devices NO FORCE ROW LEVEL SECURITY;
ALTER TABLE join_code_rings NO FORCE ROW LEVEL SECURITY;
UPDATE devices SET ring = NULL WHERE ring IN ('default', '');
DELETE FROM join_code_rings WHERE ring = 'default';
ALTER TABLE devices FORCE ROW LEVEL SECURITY;
ALTER TABLE join_code_rings FORCE ROW LEVEL SECURITY;

ALTER TABLE devices ADD CONSTRAINT devices_ring_set CHECK (ring <> 'default' AND ring <> '');
ALTER TABLE join_code_rings ADD CONSTRAINT join_code_rings_not_default CHECK (ring <> 'default');
