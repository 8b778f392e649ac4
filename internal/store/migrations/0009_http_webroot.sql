ALTER TABLE certificates ADD COLUMN http_webroot TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN http_agent_id TEXT NOT NULL DEFAULT '';
