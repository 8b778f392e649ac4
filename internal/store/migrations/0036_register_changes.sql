-- A signer keeps each CA's revoked entries between its lists and reads only
-- what changed since. Every write of an entry's listed fields stamps the
-- entry with the register's change counter, moved on inside the writing
-- statement's own transaction, so entries stamped above a value a signer
-- has seen are exactly the ones written after it read. A deleted entry
-- leaves no row to stamp: deletions move a counter of their own, and a
-- signer that sees it moved reads the CA's entries whole.
ALTER TABLE local_ca_issued ADD COLUMN changed INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_local_ca_issued_changed ON local_ca_issued(ca_id, changed);

INSERT INTO change_counters (name) VALUES ('local_ca_issued'), ('local_ca_issued_removed');

CREATE TRIGGER local_ca_issued_insert_stamped AFTER INSERT ON local_ca_issued
BEGIN
  UPDATE change_counters SET value = value + 1 WHERE name = 'local_ca_issued';
  UPDATE local_ca_issued SET changed = (SELECT value FROM change_counters WHERE name = 'local_ca_issued')
   WHERE rowid = NEW.rowid;
END;
-- Only the fields a list is made of: moving an entry to another certificate
-- row (each renewal's upsert) changes no list.
CREATE TRIGGER local_ca_issued_update_stamped
AFTER UPDATE OF ca_id, serial, not_after, revoked_at, reason ON local_ca_issued
BEGIN
  UPDATE change_counters SET value = value + 1 WHERE name = 'local_ca_issued';
  UPDATE local_ca_issued SET changed = (SELECT value FROM change_counters WHERE name = 'local_ca_issued')
   WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER local_ca_issued_delete_counted AFTER DELETE ON local_ca_issued
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'local_ca_issued_removed'; END;
