-- Gateways latch live like site relays. Every gateway active today has been
-- serving already, so it is latched now.
ALTER TABLE devices NO FORCE ROW LEVEL SECURITY;
UPDATE devices SET edge_live_since = now()
 WHERE kind = 'gateway' AND status = 'active' AND edge_live_since IS NULL;
ALTER TABLE devices FORCE ROW LEVEL SECURITY;
