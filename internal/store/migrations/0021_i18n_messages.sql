ALTER TABLE cert_history ADD COLUMN detail_msg TEXT NOT NULL DEFAULT '';
ALTER TABLE audit_log ADD COLUMN detail_msg TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN last_error_msg TEXT NOT NULL DEFAULT '';
ALTER TABLE deployment_tasks ADD COLUMN last_deploy_error_msg TEXT NOT NULL DEFAULT '';
