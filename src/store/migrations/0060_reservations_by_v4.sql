-- A reservation is its address: the address is the key, and the hostname,
-- a label and the fallback for an enrolment that sends no address, is only
-- looked up.
ALTER TABLE reservations DROP CONSTRAINT reservations_pkey;
ALTER TABLE reservations ADD PRIMARY KEY (org_id, v4_addr);
CREATE INDEX reservations_hostname ON reservations (org_id, hostname);
