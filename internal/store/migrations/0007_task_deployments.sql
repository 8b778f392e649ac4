ALTER TABLE deployment_tasks ADD COLUMN last_deploy_at TIMESTAMP;
ALTER TABLE deployment_tasks ADD COLUMN last_deployed_not_after TIMESTAMP;
ALTER TABLE deployment_tasks ADD COLUMN last_deploy_error TEXT NOT NULL DEFAULT '';
