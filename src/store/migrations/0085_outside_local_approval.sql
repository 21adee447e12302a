-- An asking org's own approval of an outside person's admin or tech device,
-- filed when the home gave no verified answer: why (home unreachable, not
-- registered, or revoked while a local approval stood), the home as filed,
-- and until when it counts.

ALTER TABLE tech_devices
  ADD COLUMN outside_local text CHECK (outside_local IN ('home-unreachable', 'home-unregistered', 'home-revoked')),
  ADD COLUMN outside_home text,
  ADD COLUMN local_until timestamptz,
  ADD CONSTRAINT tech_devices_outside_local_home CHECK ((outside_local IS NULL) = (outside_home IS NULL)),
  ADD CONSTRAINT tech_devices_outside_local_other CHECK (outside_home IS NULL OR outside_home <> org_id);

ALTER TABLE admin_devices
  ADD COLUMN outside_local text CHECK (outside_local IN ('home-unreachable', 'home-unregistered', 'home-revoked')),
  ADD COLUMN outside_home text,
  ADD COLUMN local_until timestamptz,
  ADD CONSTRAINT admin_devices_outside_local_home CHECK ((outside_local IS NULL) = (outside_home IS NULL)),
  ADD CONSTRAINT admin_devices_outside_local_other CHECK (outside_home IS NULL OR outside_home <> org_id);
