-- Whether an offer this org made has reached the partner: "pending" offers
-- are re-sent by the daily run.

ALTER TABLE grants ADD COLUMN delivery text NOT NULL DEFAULT '';

-- Offers made before delivery was recorded are re-sent once.
ALTER TABLE grants NO FORCE ROW LEVEL SECURITY;
UPDATE grants SET delivery = 'pending' WHERE my_role = 'grantor' AND state = 'offered';
ALTER TABLE grants FORCE ROW LEVEL SECURITY;
