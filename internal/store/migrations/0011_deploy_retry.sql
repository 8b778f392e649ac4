ALTER TABLE deployment_tasks ADD COLUMN deploy_failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE deployment_tasks ADD COLUMN next_retry_at TIMESTAMP;

-- Tasks whose last run failed are due again at once.
UPDATE deployment_tasks SET last_deployed_not_after = NULL, deploy_failures = 1
WHERE last_deploy_error != '';
