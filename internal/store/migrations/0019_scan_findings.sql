CREATE TABLE scan_findings (
    id TEXT PRIMARY KEY,
    host TEXT NOT NULL,
    hostname TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL,
    thumbprint TEXT NOT NULL DEFAULT '',
    subject TEXT NOT NULL DEFAULT '',
    issuer TEXT NOT NULL DEFAULT '',
    dns_names TEXT NOT NULL DEFAULT '',
    not_after TIMESTAMP,
    self_signed INTEGER NOT NULL DEFAULT 0,
    product TEXT NOT NULL DEFAULT '',
    banner TEXT NOT NULL DEFAULT '',
    seen_at TIMESTAMP NOT NULL,
    UNIQUE (host, port)
);
