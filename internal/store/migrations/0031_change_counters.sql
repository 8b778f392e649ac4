-- Change signals for readers that keep what they derived from the store.
-- Row times have whole seconds, so two writes in one second look alike.
--
-- change_counters: one counter per table, moved on by every write of that
-- table inside the writing statement's own transaction (a write that is
-- rolled back takes its step back with it), whatever connection writes. A
-- reader reads the counter before the rows: a value it saw again means the
-- rows it read then are still the rows.
CREATE TABLE change_counters (
    name TEXT PRIMARY KEY,
    value INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

INSERT INTO change_counters (name) VALUES ('certificates'), ('deployment_tasks'), ('scan_findings');

CREATE TRIGGER certificates_insert_counted AFTER INSERT ON certificates
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificates'; END;
CREATE TRIGGER certificates_update_counted AFTER UPDATE ON certificates
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificates'; END;
CREATE TRIGGER certificates_delete_counted AFTER DELETE ON certificates
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'certificates'; END;
CREATE TRIGGER deployment_tasks_insert_counted AFTER INSERT ON deployment_tasks
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'deployment_tasks'; END;
CREATE TRIGGER deployment_tasks_update_counted AFTER UPDATE ON deployment_tasks
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'deployment_tasks'; END;
CREATE TRIGGER deployment_tasks_delete_counted AFTER DELETE ON deployment_tasks
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'deployment_tasks'; END;
CREATE TRIGGER scan_findings_insert_counted AFTER INSERT ON scan_findings
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'scan_findings'; END;
CREATE TRIGGER scan_findings_update_counted AFTER UPDATE ON scan_findings
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'scan_findings'; END;
CREATE TRIGGER scan_findings_delete_counted AFTER DELETE ON scan_findings
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'scan_findings'; END;

-- Per-row revisions of the two large texts readers derive the most from:
-- raised by the statement that writes the text, never lowered.
ALTER TABLE certificates ADD COLUMN material_rev INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN inventory_rev INTEGER NOT NULL DEFAULT 0;
