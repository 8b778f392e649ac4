ALTER TABLE notification_channels ADD COLUMN last_sent_at TIMESTAMP;
ALTER TABLE notification_channels ADD COLUMN last_error TEXT NOT NULL DEFAULT '';
ALTER TABLE notification_channels ADD COLUMN last_error_at TIMESTAMP;
