-- Every attempt to move the hosted edge to a release-signed image: one input
-- of the anti-rollback floor.

CREATE TABLE edge_release_marks (
  id          bigserial   NOT NULL PRIMARY KEY,
  counter     int         NOT NULL CHECK (counter >= 1),
  version     text        NOT NULL CHECK (version ~ '^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$'),
  digest      text        NOT NULL CHECK (digest ~ '^sha256:[0-9a-f]{64}$'),
  outcome     text        NOT NULL CHECK (outcome IN ('started', 'done', 'aborted')),
  rollout_id  bigint      REFERENCES edge_rollouts (id),
  rollback_of text        NOT NULL DEFAULT '',
  actor       text        NOT NULL,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX edge_release_marks_counter ON edge_release_marks (counter DESC, id DESC);
CREATE UNIQUE INDEX edge_release_marks_rollout ON edge_release_marks (rollout_id) WHERE rollout_id IS NOT NULL;
CREATE TRIGGER edge_release_marks_updated_at BEFORE UPDATE ON edge_release_marks
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

GRANT SELECT, INSERT, UPDATE ON edge_release_marks TO korvel_control;
GRANT USAGE ON SEQUENCE edge_release_marks_id_seq TO korvel_control;
GRANT SELECT ON edge_release_marks TO korvel_ro;
