-- The hypervisor host a site node is made on (no two nodes of an org on one
-- host share a minute of their update windows), and the record of every
-- signed site-node release listing control verified.

ALTER TABLE node_windows ADD COLUMN host text CHECK (host ~ '^[a-z0-9]([a-z0-9_-]{0,61}[a-z0-9])?$');
CREATE INDEX node_windows_org_host ON node_windows (org_id, host) WHERE host IS NOT NULL;

-- One listing per counter; a listing below the highest mark is refused by
-- the verifier. Instance-wide, insert-only for control.
CREATE TABLE site_node_marks (
  id             bigserial   NOT NULL PRIMARY KEY,
  counter        int         NOT NULL UNIQUE CHECK (counter >= 1),
  version        text        NOT NULL CHECK (version ~ '^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$'),
  gateway_digest text        NOT NULL CHECK (gateway_digest ~ '^sha256:[0-9a-f]{64}$'),
  nat64_digest   text        NOT NULL CHECK (nat64_digest ~ '^sha256:[0-9a-f]{64}$'),
  role           text        NOT NULL CHECK (role IN ('release', 'canary')),
  rollback_of    text        NOT NULL DEFAULT '',
  created_at     timestamptz NOT NULL DEFAULT now(),
  CHECK (gateway_digest <> nat64_digest)
);

GRANT SELECT, INSERT ON site_node_marks TO korvel_control;
GRANT USAGE ON SEQUENCE site_node_marks_id_seq TO korvel_control;
GRANT SELECT ON site_node_marks TO korvel_ro;
