-- Each home proof nonce and each tech mint nonce is usable once per org,
-- even across two signer processes on one database: the unique indexes
-- decide the race whatever each process checked before. A nonce already
-- held twice is reported rather than left to a bare index failure.

-- Every org's rows are read, so row security is lifted for the check.
ALTER TABLE signer_audit NO FORCE ROW LEVEL SECURITY;
DO $$
DECLARE
  dup text;
BEGIN
  SELECT concat_ws(' ', coalesce(s.org_id, ''), s.op, s.nonce) INTO dup
  FROM (SELECT org_id, op, detail->>'home_proof_nonce' AS nonce
          FROM signer_audit WHERE op = 'SignHomeApproval'
        UNION ALL
        SELECT org_id, op, detail->>'nonce'
          FROM signer_audit WHERE op = 'IssueTechCert') s
  WHERE s.org_id IS NOT NULL AND s.nonce IS NOT NULL
  GROUP BY s.org_id, s.op, s.nonce
  HAVING count(*) > 1
  ORDER BY s.org_id, s.op, s.nonce
  LIMIT 1;
  IF dup IS NOT NULL THEN
    RAISE EXCEPTION 'migration 0087: the signer audit holds one nonce twice (%): read it before migrating', dup;
  END IF;
END $$;
ALTER TABLE signer_audit FORCE ROW LEVEL SECURITY;

CREATE UNIQUE INDEX signer_audit_home_proof_nonce ON signer_audit (org_id, (detail->>'home_proof_nonce'))
  WHERE op = 'SignHomeApproval';
CREATE UNIQUE INDEX signer_audit_tech_nonce ON signer_audit (org_id, (detail->>'nonce'))
  WHERE op = 'IssueTechCert';
