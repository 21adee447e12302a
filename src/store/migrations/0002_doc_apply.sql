-- Remember the apply mode delivered with each document, so a configuration
-- re-sent with the same fingerprint still carries the restart it asked for.
ALTER TABLE doc_gens ADD COLUMN apply text NOT NULL DEFAULT '';
