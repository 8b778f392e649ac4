ALTER TABLE certificates ADD COLUMN revoke_superseded INTEGER NOT NULL DEFAULT 0;
