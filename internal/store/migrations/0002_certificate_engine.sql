ALTER TABLE certificates ADD COLUMN key_type TEXT NOT NULL DEFAULT 'ec256';
ALTER TABLE certificates ADD COLUMN challenge_type TEXT NOT NULL DEFAULT 'http-01';
ALTER TABLE certificates ADD COLUMN ca_dir_url TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN account_email TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN dns_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN http_iface TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN http_port TEXT NOT NULL DEFAULT '80';
ALTER TABLE certificates ADD COLUMN tls_iface TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN tls_port TEXT NOT NULL DEFAULT '443';
ALTER TABLE certificates ADD COLUMN output_path TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN renew_before_days INTEGER NOT NULL DEFAULT 30;
ALTER TABLE certificates ADD COLUMN eab_kid TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN eab_hmac TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN last_error TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE certificates ADD COLUMN next_attempt_at TIMESTAMP;
ALTER TABLE certificates ADD COLUMN last_renewed_at TIMESTAMP;

CREATE INDEX IF NOT EXISTS idx_certificates_status ON certificates(status);

CREATE TABLE IF NOT EXISTS cert_history (
    id TEXT PRIMARY KEY,
    certificate_id TEXT NOT NULL REFERENCES certificates(id) ON DELETE CASCADE,
    event TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT '',
    not_after TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_cert_history_cert ON cert_history(certificate_id);

CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    actor TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    target TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
