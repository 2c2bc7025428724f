DROP TRIGGER IF EXISTS logs_ad;
DROP TRIGGER IF EXISTS logs_au;

CREATE TRIGGER logs_ad AFTER DELETE ON logs BEGIN
  INSERT INTO logs_fts (logs_fts, rowid, msg) VALUES ('delete', old.id, old.msg);
END;

CREATE TRIGGER logs_au AFTER UPDATE ON logs BEGIN
  INSERT INTO logs_fts (logs_fts, rowid, msg) VALUES ('delete', old.id, old.msg);
  INSERT INTO logs_fts (rowid, msg) VALUES (new.id, new.msg);
END;
