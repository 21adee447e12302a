-- An inviter's step-up may approve the computer the person joins from (never
-- for an Owner invite). The device records whose add-device invite it came
-- through: that person cannot approve it.

ALTER TABLE user_invites
  ADD COLUMN approve_device boolean NOT NULL DEFAULT false,
  ADD CONSTRAINT user_invites_approve_device
    CHECK (NOT approve_device OR (role IS NOT NULL AND role <> 'owner'));
GRANT SELECT (approve_device) ON user_invites TO korvel_ro;

ALTER TABLE admin_devices ADD COLUMN invited_by text;
