-- The user handle the client chose when the passkey was made; a passkey
-- without one has the person's id as its handle.

ALTER TABLE passkeys ADD COLUMN user_handle bytea
  CHECK (user_handle IS NULL OR length(user_handle) BETWEEN 1 AND 64);
