-- Who added each firewall rule. Existing rules take their author from the
-- audit trail ("rule.add" with the rule id as subject); the base rules that
-- org creation wrote are the system's. Each org is repaired inside its own
-- scope, so both tables keep their row security throughout.

ALTER TABLE firewall_rules
  ADD COLUMN created_by text CHECK (created_by ~ '^(user|device|system|operator):');

DO $$
DECLARE
  o text;
BEGIN
  FOR o IN SELECT org_id FROM org_handles ORDER BY org_id LOOP
    PERFORM set_config('app.org_id', o, true);
    UPDATE firewall_rules r SET created_by = a.actor
      FROM (SELECT DISTINCT ON (subject) subject, actor
              FROM audit
             WHERE org_id = o AND verb = 'rule.add' AND actor ~ '^(user|device|system|operator):'
             ORDER BY subject, id DESC) a
     WHERE r.org_id = o AND a.subject = r.id AND r.created_by IS NULL;
    UPDATE firewall_rules SET created_by = 'system:org-create'
     WHERE org_id = o AND created_by IS NULL AND id IN ('default-icmp', 'default-profiles', 'default-tech');
  END LOOP;
  PERFORM set_config('app.org_id', '', true);
END
$$;
