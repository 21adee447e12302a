-- The outside probe of hosted placements: a relay renders into its org's
-- configurations only while its probe passes. Probe certificates are issued
-- for it and recorded like any other.

ALTER TABLE edge_placements
  ADD COLUMN probe_ok_since timestamptz,
  ADD COLUMN probe_passes   integer NOT NULL DEFAULT 0 CHECK (probe_passes >= 0),
  ADD COLUMN probe_fails    integer NOT NULL DEFAULT 0 CHECK (probe_fails >= 0),
  ADD COLUMN probe_at       timestamptz,
  ADD COLUMN probe_rtt_ms   integer,
  ADD COLUMN probe_err      text CHECK (probe_err IS NULL OR length(probe_err) <= 300);
GRANT SELECT (probe_ok_since, probe_passes, probe_fails, probe_at, probe_rtt_ms, probe_err)
  ON edge_placements TO korvel_ro;

ALTER TABLE issued_certs DROP CONSTRAINT issued_certs_subject_kind_check;
ALTER TABLE issued_certs ADD CONSTRAINT issued_certs_subject_kind_check
  CHECK (subject_kind IN ('endpoint', 'mobile', 'edge', 'tech', 'probe'));
ALTER TABLE issued_certs_archive DROP CONSTRAINT issued_certs_archive_subject_kind_check;
ALTER TABLE issued_certs_archive ADD CONSTRAINT issued_certs_archive_subject_kind_check
  CHECK (subject_kind IN ('endpoint', 'mobile', 'edge', 'tech', 'probe'));
