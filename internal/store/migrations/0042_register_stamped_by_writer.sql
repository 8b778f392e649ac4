-- A revocation stamps the entries it writes itself: the register's change
-- counter is moved on once for the statement's entries and the stamp set in
-- the same row write. Through the update trigger every revoked entry was
-- written twice and the counter once per entry, which took most of a
-- revocation's time on the connection. A write that leaves the stamp as it
-- was is stamped by the trigger, as before.
DROP TRIGGER IF EXISTS local_ca_issued_update_stamped;
CREATE TRIGGER local_ca_issued_update_stamped
AFTER UPDATE OF ca_id, serial, not_after, revoked_at, reason ON local_ca_issued
WHEN NEW.changed IS OLD.changed
BEGIN
  UPDATE change_counters SET value = value + 1 WHERE name = 'local_ca_issued';
  UPDATE local_ca_issued SET changed = (SELECT value FROM change_counters WHERE name = 'local_ca_issued')
   WHERE rowid = NEW.rowid;
END;
