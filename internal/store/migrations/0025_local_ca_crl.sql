CREATE TABLE IF NOT EXISTS local_ca_issued (
    ca_id TEXT NOT NULL REFERENCES local_cas(id) ON DELETE CASCADE,
    serial TEXT NOT NULL,
    certificate_id TEXT NOT NULL DEFAULT '',
    common_name TEXT NOT NULL DEFAULT '',
    not_after TIMESTAMP NOT NULL,
    issued_at TIMESTAMP NOT NULL,
    revoked_at TIMESTAMP,
    reason INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (ca_id, serial)
);

CREATE INDEX IF NOT EXISTS idx_local_ca_issued_cert ON local_ca_issued(certificate_id);

ALTER TABLE local_cas ADD COLUMN crl_number INTEGER NOT NULL DEFAULT 0;
ALTER TABLE local_cas ADD COLUMN crl_der BLOB;
ALTER TABLE local_cas ADD COLUMN crl_this_update TIMESTAMP;
ALTER TABLE local_cas ADD COLUMN crl_next_update TIMESTAMP;
