ALTER TABLE agents ADD COLUMN remove_requested_at TIMESTAMP;
ALTER TABLE agents ADD COLUMN remove_error TEXT NOT NULL DEFAULT '';
