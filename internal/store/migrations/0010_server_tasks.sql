ALTER TABLE deployment_tasks ADD COLUMN run_on_server INTEGER NOT NULL DEFAULT 0;

-- Every export path becomes a file task that the server runs itself. The
-- configuration is written in plain text here and sealed at the next start.
INSERT INTO deployment_tasks (id, certificate_id, type, config, run_on_server, sort_order, created_at)
SELECT lower(hex(randomblob(16))), id, 'file', json_object('path', output_path), 1, 0,
       strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
FROM certificates
WHERE output_path != '';

ALTER TABLE certificates DROP COLUMN output_path;
