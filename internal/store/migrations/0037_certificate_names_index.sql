-- The certificates' names in the order the application plans and the
-- certificate pickers list them, with every column they read: the list is
-- read from the index alone, without sorting and without stepping over the
-- material kept in each certificate's row.
CREATE INDEX IF NOT EXISTS idx_certificates_names ON certificates(common_name, id, sans, is_ca, http_webroot);
