-- The signer checks egress standing itself: it reads which ranges an org
-- routes through which anchor sites, and nothing else of those rows (no
-- notes, no exit addresses).

GRANT SELECT (org_id, name, status, anchor_sites, catalog_ref, cidrs) ON egress_rows TO korvel_signer;
GRANT SELECT (org_id, name, cidrs) ON egress_catalog TO korvel_signer;
