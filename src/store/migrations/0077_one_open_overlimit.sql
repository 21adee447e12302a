-- One open over-limit tech-mint request per org, computer and person: a
-- second concurrent request fails on the index and the caller returns the
-- first. Older duplicates still pending expire, keeping each person's newest.

ALTER TABLE approvals NO FORCE ROW LEVEL SECURITY;
UPDATE approvals a SET state = 'expired'
  WHERE a.kind = 'tech-mint-overlimit' AND a.state = 'pending'
    AND EXISTS (SELECT 1 FROM approvals b
                WHERE b.kind = 'tech-mint-overlimit' AND b.state = 'pending'
                  AND b.org_id = a.org_id
                  AND b.subject->>'kid' = a.subject->>'kid'
                  AND b.subject->>'user' = a.subject->>'user'
                  AND (b.created_at, b.id) > (a.created_at, a.id));
ALTER TABLE approvals FORCE ROW LEVEL SECURITY;

CREATE UNIQUE INDEX approvals_one_open_overlimit
  ON approvals (org_id, (subject->>'kid'), (subject->>'user'))
  WHERE kind = 'tech-mint-overlimit' AND state = 'pending';
