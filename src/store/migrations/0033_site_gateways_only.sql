-- Only gateways carry a site: other devices that had one lose it.
ALTER TABLE devices NO FORCE ROW LEVEL SECURITY;
UPDATE devices SET site_id = NULL WHERE kind <> 'gateway' AND site_id IS NOT NULL;
ALTER TABLE devices FORCE ROW LEVEL SECURITY;
