ALTER TABLE agents ADD COLUMN number INTEGER NOT NULL DEFAULT 0;

-- Existing agents are numbered 1, 2, 3, ... in the order of enrolment, the
-- identifier breaking ties.
UPDATE agents SET number = (
    SELECT COUNT(*) FROM agents b
    WHERE b.created_at < agents.created_at
       OR (b.created_at = agents.created_at AND b.id <= agents.id)
);

CREATE TABLE IF NOT EXISTS agent_numbers (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last INTEGER NOT NULL
);

INSERT INTO agent_numbers (id, last) SELECT 1, COALESCE(MAX(number), 0) FROM agents;
