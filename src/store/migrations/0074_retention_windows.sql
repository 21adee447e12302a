-- The daily retention trim, run by the purge command for every org. It
-- scopes itself to the org, takes every cutoff from the database's own
-- clock, and restores the caller's scope, so the purge role can remove
-- nothing younger through it.
CREATE FUNCTION retention_trim(p_org text) RETURNS jsonb
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
DECLARE
  prev                text := current_setting('app.org_id', true);
  n_signer_probe      bigint;
  n_archive_probe     bigint;
  n_archive           bigint;
  n_signer            bigint;
  n_devices_archive   bigint;
BEGIN
  PERFORM set_config('app.org_id', p_org, true);

  DELETE FROM signer_audit
   WHERE org_id = p_org AND op IN ('IssueProbeCert', 'IssueProbeCert.refused') AND ts < now() - interval '30 days';
  GET DIAGNOSTICS n_signer_probe = ROW_COUNT;

  DELETE FROM issued_certs_archive WHERE org_id = p_org AND subject_kind = 'probe';
  GET DIAGNOSTICS n_archive_probe = ROW_COUNT;

  DELETE FROM issued_certs_archive WHERE org_id = p_org AND not_after < now() - interval '365 days';
  GET DIAGNOSTICS n_archive = ROW_COUNT;

  DELETE FROM signer_audit WHERE org_id = p_org AND ts < now() - interval '365 days';
  GET DIAGNOSTICS n_signer = ROW_COUNT;

  DELETE FROM devices_archive WHERE org_id = p_org AND archived_at < now() - interval '365 days';
  GET DIAGNOSTICS n_devices_archive = ROW_COUNT;

  PERFORM set_config('app.org_id', coalesce(prev, ''), true);
  RETURN jsonb_build_object(
    'signer_audit_probe', n_signer_probe,
    'issued_certs_archive_probe', n_archive_probe,
    'issued_certs_archive', n_archive,
    'signer_audit', n_signer,
    'devices_archive', n_devices_archive);
END
$$;
REVOKE EXECUTE ON FUNCTION retention_trim(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION retention_trim(text) TO korvel_purge;
