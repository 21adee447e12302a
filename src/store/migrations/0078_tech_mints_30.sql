-- A tech mint whose certificate ran out is "expired", no longer "live";
-- mints that already ran out are marked so.

ALTER TABLE tech_mints DROP CONSTRAINT tech_mints_state_check,
  ADD CONSTRAINT tech_mints_state_check CHECK (state IN ('live', 'superseded', 'expired', 'revoked'));
ALTER TABLE tech_mints NO FORCE ROW LEVEL SECURITY;
UPDATE tech_mints SET state = 'expired' WHERE state = 'live' AND not_after < now();
ALTER TABLE tech_mints FORCE ROW LEVEL SECURITY;
