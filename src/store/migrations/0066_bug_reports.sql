-- People's text-only bug reports, queued until the filing job files them,
-- and the instance's daily counters for bug intake and the bug watch. The
-- report text lives only while queued; a withdrawal or removal also clears
-- the title and the reporter's identity. The table checks hold both rules
-- whatever writes the row.

CREATE TABLE bug_reports (
  org_id text NOT NULL REFERENCES orgs(id),
  id text NOT NULL UNIQUE CHECK (id ~ '^bug_[0-9A-Z]{26}$'),
  reporter text,
  device_id text,
  title text CHECK (char_length(title) BETWEEN 1 AND 120),
  report jsonb CHECK (octet_length(report::text) <= 65536),
  needs_person boolean NOT NULL DEFAULT false,
  status text NOT NULL DEFAULT 'queued'
    CHECK (status IN ('queued', 'filed', 'triaged', 'in_fix', 'fixed_beta', 'fixed', 'withdrawn', 'removed')),
  fingerprint text CHECK (fingerprint ~ '^[0-9a-f]{64}$'),
  xorg_fingerprint text CHECK (xorg_fingerprint ~ '^[0-9a-f]{64}$'),
  issue_number integer CHECK (issue_number > 0),
  filing_attempts integer NOT NULL DEFAULT 0 CHECK (filing_attempts >= 0),
  last_error text CHECK (last_error ~ '^[a-z0-9_]{1,64}$'),
  next_attempt_at timestamptz,
  foreign_edit_at timestamptz,
  dup_of text CONSTRAINT bug_reports_dup_of_check CHECK (dup_of <> id),
  xorg_count integer NOT NULL DEFAULT 0 CHECK (xorg_count >= 0),
  fixed_in text CHECK (length(fixed_in) <= 64),
  closed_at timestamptz,
  removed_at timestamptz,
  watch_state text NOT NULL DEFAULT 'pending'
    CHECK (watch_state IN ('pending', 'cased', 'needs_person', 'dropped_edited')),
  watched_at timestamptz,
  watch_reason text CHECK (watch_reason ~ '^[a-z_]{1,40}$'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id),
  -- Duplicates fold only within one org.
  CONSTRAINT bug_reports_dup_of_fkey FOREIGN KEY (org_id, dup_of) REFERENCES bug_reports (org_id, id),
  CONSTRAINT bug_reports_report_queued CHECK ((report IS NOT NULL) = (status = 'queued')),
  CONSTRAINT bug_reports_identity CHECK (CASE
    WHEN status IN ('withdrawn', 'removed')
      THEN num_nonnulls(title, reporter, device_id, fingerprint, xorg_fingerprint) = 0
    ELSE num_nonnulls(title, reporter, device_id, fingerprint, xorg_fingerprint) = 5 END),
  CONSTRAINT bug_reports_removed CHECK ((removed_at IS NULL) = (status <> 'removed'))
);
CREATE INDEX bug_reports_org_reporter ON bug_reports (org_id, reporter, created_at);
CREATE INDEX bug_reports_org_fingerprint ON bug_reports (org_id, fingerprint);
CREATE INDEX bug_reports_org_created ON bug_reports (org_id, created_at);
CREATE INDEX bug_reports_org_status ON bug_reports (org_id, status, watch_state);
CREATE INDEX bug_reports_xorg ON bug_reports (xorg_fingerprint);
ALTER TABLE bug_reports ENABLE ROW LEVEL SECURITY;
ALTER TABLE bug_reports FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON bug_reports USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER bug_reports_updated_at BEFORE UPDATE ON bug_reports
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON bug_reports TO korvel_control;
GRANT SELECT ON bug_reports TO korvel_ro;

-- Instance-wide counters, one row per UTC day; no text.
CREATE TABLE bug_intake_days (
  day date PRIMARY KEY,
  accepted integer NOT NULL DEFAULT 0 CHECK (accepted >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER bug_intake_days_updated_at BEFORE UPDATE ON bug_intake_days
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE bug_watch_days (
  day date PRIMARY KEY,
  calls integer NOT NULL DEFAULT 0 CHECK (calls >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER bug_watch_days_updated_at BEFORE UPDATE ON bug_watch_days
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

GRANT SELECT, INSERT, UPDATE ON bug_intake_days, bug_watch_days TO korvel_control;
GRANT SELECT ON bug_intake_days, bug_watch_days TO korvel_ro;
