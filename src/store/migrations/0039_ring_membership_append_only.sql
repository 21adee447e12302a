-- ring_membership mirrors the signed ring document; its newest version is
-- the floor below which no document is accepted, so control may add rows but
-- never change or remove one.
REVOKE UPDATE, DELETE ON ring_membership FROM korvel_control;
