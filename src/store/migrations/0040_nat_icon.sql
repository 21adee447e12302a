-- The glyph shown on a NAT resource's row; null lets the console pick one
-- from the resource's profiles.
ALTER TABLE nat_mappings ADD COLUMN icon text CHECK (icon ~ '^[a-z][a-z0-9-]{0,31}$');
