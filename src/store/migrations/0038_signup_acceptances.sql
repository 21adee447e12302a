-- Acceptances made at sign-up, for the org the person created: they name
-- the person and no device.

ALTER TABLE acceptances ADD COLUMN person_id text;
ALTER TABLE acceptances ALTER COLUMN device_id DROP NOT NULL;
ALTER TABLE acceptances DROP CONSTRAINT acceptances_method_check,
  ADD CONSTRAINT acceptances_method_check CHECK (method IN ('app-clickwrap', 'signup')),
  ADD CONSTRAINT acceptances_who_check CHECK (
    (method = 'app-clickwrap' AND device_id IS NOT NULL AND person_id IS NULL)
    OR (method = 'signup' AND device_id IS NULL AND person_id IS NOT NULL));
