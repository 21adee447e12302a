-- Change requests: a Requester files typed verb calls (never prose) that a
-- Tech or an Admin approves, declines, or edits and approves. Every state
-- change appends an event whose per-org seq is the gap-free cursor of the
-- ticket API and webhooks; events carry ids, states, roles and hashes only.

CREATE TABLE requests (
  org_id text NOT NULL REFERENCES orgs(id),
  id text NOT NULL UNIQUE CHECK (id ~ '^req_[0-9A-Z]{26}$'),
  kind text NOT NULL CHECK (kind IN ('change', 'setup', 'apply-setup', 'resource')),
  state text NOT NULL DEFAULT 'pending' CHECK (state IN (
    'pending', 'approved', 'edited-approved', 'declined', 'withdrawn', 'expired', 'fulfilled', 'lapsed')),
  requested_by text NOT NULL CHECK (requested_by ~ '^user:'),
  title text NOT NULL CHECK (char_length(title) BETWEEN 1 AND 120),
  reason text NOT NULL DEFAULT '' CHECK (char_length(reason) <= 2000),
  items jsonb NOT NULL CHECK (CASE WHEN jsonb_typeof(items) = 'array'
                                   THEN jsonb_array_length(items) BETWEEN 1 AND 20 ELSE false END),
  items_hash bytea NOT NULL CHECK (length(items_hash) = 32),
  final_items jsonb CHECK (final_items IS NULL OR CASE WHEN jsonb_typeof(final_items) = 'array'
                                   THEN jsonb_array_length(final_items) BETWEEN 1 AND 20 ELSE false END),
  final_hash bytea CHECK (length(final_hash) = 32),
  needs_role text NOT NULL CHECK (needs_role IN ('tech', 'admin')),
  targets text[] NOT NULL DEFAULT '{}',
  before jsonb,
  image jsonb,
  code_hash bytea CHECK (length(code_hash) = 32),
  built_by text CHECK (built_by IN ('it', 'requester')),
  expires_at timestamptz NOT NULL,
  decided_by text,
  decided_at timestamptz,
  self_approved boolean NOT NULL DEFAULT false,
  decline_reason text CHECK (char_length(decline_reason) <= 2000),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, id),
  CONSTRAINT requests_final_pair CHECK ((final_items IS NULL) = (final_hash IS NULL)),
  CONSTRAINT requests_decided_pair CHECK ((decided_by IS NULL) = (decided_at IS NULL)),
  CONSTRAINT requests_decided_state CHECK (
    (decided_by IS NOT NULL) = (state IN ('approved', 'edited-approved', 'declined', 'fulfilled', 'lapsed'))),
  CONSTRAINT requests_final_state CHECK ((final_items IS NOT NULL) = (state = 'edited-approved'))
);
CREATE INDEX requests_org_state ON requests (org_id, state, created_at);
CREATE INDEX requests_org_requester ON requests (org_id, requested_by, created_at);
ALTER TABLE requests ENABLE ROW LEVEL SECURITY;
ALTER TABLE requests FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON requests USING (org_id = app_org()) WITH CHECK (org_id = app_org());
CREATE TRIGGER requests_updated_at BEFORE UPDATE ON requests
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
GRANT SELECT, INSERT, UPDATE, DELETE ON requests TO korvel_control;
GRANT SELECT ON requests TO korvel_ro;

-- Never updated; deleted only by the org purge.
CREATE TABLE request_events (
  org_id text NOT NULL REFERENCES orgs(id),
  seq bigint NOT NULL CHECK (seq > 0),
  request_id text NOT NULL,
  at timestamptz NOT NULL DEFAULT now(),
  actor text NOT NULL,
  actor_role text NOT NULL CHECK (actor_role IN ('requester', 'tech', 'admin', 'owner', 'system')),
  from_state text CHECK (from_state IN (
    'pending', 'approved', 'edited-approved', 'declined', 'withdrawn', 'expired', 'fulfilled', 'lapsed')),
  to_state text NOT NULL CHECK (to_state IN (
    'pending', 'approved', 'edited-approved', 'declined', 'withdrawn', 'expired', 'fulfilled', 'lapsed')),
  items_hash bytea NOT NULL CHECK (length(items_hash) = 32),
  final_hash bytea CHECK (length(final_hash) = 32),
  needs_role text NOT NULL CHECK (needs_role IN ('tech', 'admin')),
  self_approved boolean NOT NULL DEFAULT false,
  PRIMARY KEY (org_id, seq),
  FOREIGN KEY (org_id, request_id) REFERENCES requests (org_id, id)
);
CREATE INDEX request_events_request ON request_events (org_id, request_id, seq);
ALTER TABLE request_events ENABLE ROW LEVEL SECURITY;
ALTER TABLE request_events FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON request_events USING (org_id = app_org()) WITH CHECK (org_id = app_org());
GRANT SELECT, INSERT, DELETE ON request_events TO korvel_control;
GRANT SELECT ON request_events TO korvel_ro;
