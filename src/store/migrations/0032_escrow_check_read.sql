-- The escrow check reads which keys exist and where they are escrowed,
-- never the keys themselves.

GRANT SELECT (ref, org_id, class, escrow_ref) ON signer_keys TO korvel_control;
