ALTER TABLE deployment_tasks ADD COLUMN claimed_at TIMESTAMP;
