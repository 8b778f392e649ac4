CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    dns_provider TEXT NOT NULL DEFAULT '',
    dns_credential_id TEXT REFERENCES dns_credentials(id) ON DELETE SET NULL,
    ca TEXT NOT NULL DEFAULT '',
    account_email TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMP NOT NULL
);

ALTER TABLE certificates ADD COLUMN project_id TEXT REFERENCES projects(id) ON DELETE SET NULL;
ALTER TABLE certificates ADD COLUMN dns_from_project INTEGER NOT NULL DEFAULT 0;
