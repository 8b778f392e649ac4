-- A certificate's newest entry of one kind: the scheduler's expiry warnings
-- read them for all certificates at once, from the index alone.
CREATE INDEX IF NOT EXISTS idx_cert_history_event ON cert_history(event, certificate_id, created_at);
