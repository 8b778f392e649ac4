-- A change signal for readers of the certificates' names alone (ID, common
-- name, further names, CA flag, HTTP-01 web root), the application plans and
-- certificate pickers: renewals, errors, material and times, which most
-- writes change, leave it where it is.
INSERT INTO change_counters (name) VALUES ('certificate_names');

CREATE TRIGGER certificate_names_insert_counted AFTER INSERT ON certificates
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificate_names'; END;
CREATE TRIGGER certificate_names_update_counted AFTER UPDATE OF id, common_name, sans, is_ca, http_webroot ON certificates
WHEN OLD.id IS NOT NEW.id OR OLD.common_name IS NOT NEW.common_name OR OLD.sans IS NOT NEW.sans
  OR OLD.is_ca IS NOT NEW.is_ca OR OLD.http_webroot IS NOT NEW.http_webroot
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificate_names'; END;
CREATE TRIGGER certificate_names_delete_counted AFTER DELETE ON certificates
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificate_names'; END;
