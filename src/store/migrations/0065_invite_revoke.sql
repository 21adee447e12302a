-- Invites can be revoked; a revoked invite keeps its row and names who
-- revoked it. An invite is used or revoked, never both.

ALTER TABLE user_invites
  ADD COLUMN revoked_at timestamptz,
  ADD COLUMN revoked_by text,
  ADD CONSTRAINT user_invites_revoked CHECK ((revoked_at IS NULL) = (revoked_by IS NULL)),
  ADD CONSTRAINT user_invites_used_or_revoked CHECK (used_at IS NULL OR revoked_at IS NULL);
GRANT SELECT (revoked_at, revoked_by) ON user_invites TO korvel_ro;
