-- Every render walks its org's active relays, gateways and lighthouses.
-- Indexed apart, that walk costs what the edge holds, not the fleet's size.
CREATE INDEX devices_org_edge ON devices (org_id, name, id)
  WHERE status = 'active' AND kind IN ('relay', 'gateway', 'lighthouse', 'fedlighthouse');
