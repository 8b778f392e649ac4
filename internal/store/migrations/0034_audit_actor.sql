-- The audit page asks for one actor's newest entries and for the list of
-- actors. In actor order the entries of one actor follow each other by row
-- number, so both are read through this index: the newest of an actor
-- without reading the others, and each distinct actor with one seek.
CREATE INDEX IF NOT EXISTS idx_audit_log_actor ON audit_log(actor);
