CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS acme_accounts (
    id TEXT PRIMARY KEY,
    ca_dir_url TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    private_key_enc BLOB NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (ca_dir_url, email)
);

ALTER TABLE certificates ADD COLUMN certificate_pem TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN chain_pem TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN private_key_enc BLOB;
