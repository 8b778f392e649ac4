ALTER TABLE agents ADD COLUMN update_requested_at TIMESTAMP;
