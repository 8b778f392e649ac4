-- When an active certificate's renewal is due, as the scheduler's rule
-- gives it, in nanoseconds since 1970: a pass compares one number instead
-- of reading dates. NULL until the scheduler has worked it out, and again
-- whenever expiry, renewal lead or last renewal change.
ALTER TABLE certificates ADD COLUMN renew_at INTEGER;
-- Holds every column a pass reads of a row with a kept time, so the pass
-- reads this index alone and never the rows with their certificates.
CREATE INDEX IF NOT EXISTS idx_certificates_renew_at
  ON certificates(status, renew_at, source, is_ca, next_attempt_at, id);

CREATE TRIGGER certificates_renew_at_stale
AFTER UPDATE OF not_after, renew_before_days, last_renewed_at ON certificates
FOR EACH ROW WHEN NEW.renew_at IS NOT NULL
BEGIN
  UPDATE certificates SET renew_at = NULL WHERE id = NEW.id;
END;

-- Working the time out changes nothing a reader shows, and dropping it comes
-- with a change that is counted already: neither moves the counter.
DROP TRIGGER certificates_update_counted;
CREATE TRIGGER certificates_update_counted AFTER UPDATE ON certificates
WHEN OLD.renew_at IS NEW.renew_at
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificates'; END;
