-- The certificate list reads every row in name order with the columns it
-- shows, all of them from this index alone: walked by the names index, each
-- row cost a lookup into the table besides. Ties of a name stay in ID order,
-- as the names index holds them.
CREATE INDEX IF NOT EXISTS idx_certificates_list ON certificates(
    common_name, id, sans, status, challenge_type, ca_dir_url, dns_provider, project_id, not_after,
    last_error, last_error_msg, source, is_ca, local_ca_id, created_at);
