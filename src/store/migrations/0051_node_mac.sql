-- A site node's MAC address: locally administered unicast, assigned at its
-- first ignition and kept for every re-creation of that name.
ALTER TABLE node_windows ADD COLUMN mac text CHECK (mac ~ '^[0-9A-F]{2}(:[0-9A-F]{2}){5}$');
CREATE UNIQUE INDEX node_windows_org_mac ON node_windows (org_id, mac) WHERE mac IS NOT NULL;
