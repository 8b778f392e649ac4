-- What a task last delivered (or gave up on), named by the revision of the
-- certificate's material rather than by its expiry: a CA that issues on a
-- fixed schedule gives a renewal the same expiry as the certificate before.
ALTER TABLE deployment_tasks ADD COLUMN last_deployed_material_rev INTEGER;

-- Tasks that hold the current expiry hold the current material: they stay
-- done. Every other task is due as it was before.
UPDATE deployment_tasks SET last_deployed_material_rev = (
    SELECT c.material_rev FROM certificates c WHERE c.id = deployment_tasks.certificate_id)
WHERE last_deployed_not_after IS NOT NULL AND last_deployed_not_after = (
    SELECT c.not_after FROM certificates c WHERE c.id = deployment_tasks.certificate_id);
