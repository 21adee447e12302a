-- On the grantee's own row of a partner-picks grant: its tags picked to use
-- the grant. Never part of any grant document.

ALTER TABLE grants ADD COLUMN use_groups text[] NOT NULL DEFAULT '{}';
