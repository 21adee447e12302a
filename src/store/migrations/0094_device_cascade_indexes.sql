-- Deleting a device cascades to its TLS bundles, signing requests and
-- relay row by device_id alone. The indexes there lead with org_id, so
-- without these each deleted device scanned all three tables, and an org
-- purge grew with the square of its fleet.
CREATE INDEX tls_bundles_device_only ON tls_bundles (device_id);
CREATE INDEX tls_csrs_device_only ON tls_csrs (device_id);
CREATE INDEX site_relays_device_only ON site_relays (device_id) WHERE device_id IS NOT NULL;
