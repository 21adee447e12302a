-- The write window's clock: when the session last had a user-verified
-- passkey, and which credential gave it. The epoch closes the window.

ALTER TABLE sessions
  ADD COLUMN passkey_at timestamptz NOT NULL DEFAULT '1970-01-01 00:00:00+00',
  ADD COLUMN passkey_cred bytea;
GRANT SELECT (passkey_at, passkey_cred) ON sessions TO korvel_ro;
