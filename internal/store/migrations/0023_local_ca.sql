CREATE TABLE IF NOT EXISTS local_cas (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES local_cas(id),
    purpose TEXT NOT NULL DEFAULT '',
    key_type TEXT NOT NULL DEFAULT '',
    certificate_pem TEXT NOT NULL,
    chain_pem TEXT NOT NULL DEFAULT '',
    key_enc BLOB NOT NULL,
    not_after TIMESTAMP NOT NULL,
    certificate_id TEXT REFERENCES certificates(id) ON DELETE SET NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE certificates ADD COLUMN local_ca_id TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN validity_days INTEGER NOT NULL DEFAULT 0;
ALTER TABLE certificates ADD COLUMN purpose TEXT NOT NULL DEFAULT '';
