-- A CA's list is kept in parts rather than in one value of its row. A new
-- list mostly repeats the one before it at the same places (its entries are
-- in the order of their revocation, and only its head and the end move), so
-- a list is stored by writing the parts that differ: the whole list written
-- anew on every revocation took most of each signing's time on the
-- connection and most of its commit. A reader joins the parts in order.
CREATE TABLE IF NOT EXISTS local_ca_crl_parts (
    ca_id TEXT NOT NULL REFERENCES local_cas(id) ON DELETE CASCADE,
    part INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    PRIMARY KEY (ca_id, part)
);

INSERT INTO local_ca_crl_parts (ca_id, part, bytes)
WITH RECURSIVE n(i) AS (
    SELECT 0 UNION ALL SELECT i + 1 FROM n
     WHERE (i + 1) * 3072 < (SELECT MAX(length(crl_der)) FROM local_cas)
)
SELECT c.id, n.i, substr(c.crl_der, n.i * 3072 + 1, 3072)
  FROM local_cas c JOIN n ON n.i * 3072 < length(c.crl_der)
 WHERE c.crl_der IS NOT NULL AND length(c.crl_der) > 0;

UPDATE local_cas SET crl_der = NULL WHERE crl_der IS NOT NULL;
