-- Readers that keep the certificates' names read only what changed since.
-- Every insert of a row and every write of its names (ID, common name,
-- further names, CA flag, HTTP-01 web root) stamps the row with a counter of
-- its own, moved on inside the writing statement's transaction, so rows
-- stamped above a value a reader has seen are exactly the ones written after
-- it read. A deleted row leaves nothing to stamp: deletions move a counter of
-- their own, and a reader that sees it move reads the names whole.
ALTER TABLE certificates ADD COLUMN names_changed INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_certificates_names_changed ON certificates(names_changed);

INSERT INTO change_counters (name) VALUES ('certificate_names_stamp'), ('certificate_names_removed');

CREATE TRIGGER certificate_names_insert_stamped AFTER INSERT ON certificates
BEGIN
  UPDATE change_counters SET value = value + 1 WHERE name = 'certificate_names_stamp';
  UPDATE certificates SET names_changed = (SELECT value FROM change_counters WHERE name = 'certificate_names_stamp')
   WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER certificate_names_update_stamped AFTER UPDATE OF id, common_name, sans, is_ca, http_webroot ON certificates
WHEN OLD.id IS NOT NEW.id OR OLD.common_name IS NOT NEW.common_name OR OLD.sans IS NOT NEW.sans
  OR OLD.is_ca IS NOT NEW.is_ca OR OLD.http_webroot IS NOT NEW.http_webroot
BEGIN
  UPDATE change_counters SET value = value + 1 WHERE name = 'certificate_names_stamp';
  UPDATE certificates SET names_changed = (SELECT value FROM change_counters WHERE name = 'certificate_names_stamp')
   WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER certificate_names_delete_removed AFTER DELETE ON certificates
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificate_names_removed'; END;
