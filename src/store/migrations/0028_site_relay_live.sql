-- A site relay or gateway is published or routed to only once it has proven
-- itself live; the time is latched once, from its own check-in report.

ALTER TABLE devices ADD COLUMN edge_live_since timestamptz;

-- Active site relays (not hosted placements) already reporting their
-- service running and their configuration applied are latched now. Every
-- org left with an active site relay that is not latched gets a generation
-- bump, so its devices re-render without that relay.
ALTER TABLE devices NO FORCE ROW LEVEL SECURITY;
ALTER TABLE edge_placements NO FORCE ROW LEVEL SECURITY;
ALTER TABLE generations NO FORCE ROW LEVEL SECURITY;

UPDATE devices d SET edge_live_since = now()
 WHERE d.kind = 'relay' AND d.status = 'active' AND d.edge_live_since IS NULL
   AND NOT EXISTS (SELECT 1 FROM edge_placements p WHERE p.org_id = d.org_id AND p.device_id = d.id)
   AND d.health->'service_running' = 'true'::jsonb
   AND d.health->'last_apply'->>'kind' = 'config'
   AND d.health->'last_apply'->>'result' = 'applied';

UPDATE generations g SET gen = greatest(g.gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint)
 WHERE EXISTS (SELECT 1 FROM devices d
                WHERE d.org_id = g.org_id AND d.kind = 'relay' AND d.status = 'active'
                  AND d.edge_live_since IS NULL
                  AND NOT EXISTS (SELECT 1 FROM edge_placements p WHERE p.org_id = d.org_id AND p.device_id = d.id));

ALTER TABLE devices FORCE ROW LEVEL SECURITY;
ALTER TABLE edge_placements FORCE ROW LEVEL SECURITY;
ALTER TABLE generations FORCE ROW LEVEL SECURITY;
