-- Check-ins that still report a blocklisted certificate: a machine that
-- holds the key but not the current certificate (one is enough to alarm).

ALTER TABLE identity_activity
  ADD COLUMN blocked_cert_checkins integer NOT NULL DEFAULT 0 CHECK (blocked_cert_checkins >= 0);
