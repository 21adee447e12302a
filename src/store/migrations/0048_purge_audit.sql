-- The late purge of a deleted org: the purge role removes the org's audit
-- chain (only through purge_audit, the table stays append-only for every
-- role) and the org's rows of four more tables, and only for an org whose
-- status is 'deleted'.

-- Scopes itself to the org and gives the caller its own scope back.
CREATE FUNCTION purge_audit(p_org text) RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = public, pg_temp AS $$
DECLARE
  prev text := coalesce(current_setting('app.org_id', true), '');
  n bigint;
BEGIN
  PERFORM set_config('app.org_id', coalesce(p_org, ''), true);
  IF NOT EXISTS (SELECT 1 FROM orgs o WHERE o.id = p_org AND o.status = 'deleted') THEN
    RAISE EXCEPTION 'org % is not deleted', p_org;
  END IF;
  DELETE FROM audit WHERE org_id = p_org;
  GET DIAGNOSTICS n = ROW_COUNT;
  PERFORM set_config('app.org_id', prev, true);
  RETURN n;
END $$;
REVOKE EXECUTE ON FUNCTION purge_audit(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION purge_audit(text) TO korvel_purge;

-- Each table keeps its org_scope policy, so the purge scopes itself to the
-- org; the restrictive policies then admit only a deleted org's rows.
GRANT SELECT (org_id), DELETE ON outside_devices, signer_audit, acceptances, owner_credentials TO korvel_purge;

CREATE POLICY purge_deleted_only ON outside_devices AS RESTRICTIVE FOR DELETE TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = outside_devices.org_id AND o.status = 'deleted'));
CREATE POLICY purge_deleted_only_read ON outside_devices AS RESTRICTIVE FOR SELECT TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = outside_devices.org_id AND o.status = 'deleted'));

CREATE POLICY purge_deleted_only ON signer_audit AS RESTRICTIVE FOR DELETE TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = signer_audit.org_id AND o.status = 'deleted'));
CREATE POLICY purge_deleted_only_read ON signer_audit AS RESTRICTIVE FOR SELECT TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = signer_audit.org_id AND o.status = 'deleted'));

CREATE POLICY purge_deleted_only ON acceptances AS RESTRICTIVE FOR DELETE TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = acceptances.org_id AND o.status = 'deleted'));
CREATE POLICY purge_deleted_only_read ON acceptances AS RESTRICTIVE FOR SELECT TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = acceptances.org_id AND o.status = 'deleted'));

CREATE POLICY purge_deleted_only ON owner_credentials AS RESTRICTIVE FOR DELETE TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = owner_credentials.org_id AND o.status = 'deleted'));
CREATE POLICY purge_deleted_only_read ON owner_credentials AS RESTRICTIVE FOR SELECT TO korvel_purge
  USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = owner_credentials.org_id AND o.status = 'deleted'));
