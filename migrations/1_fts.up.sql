ALTER TABLE logs ADD COLUMN timestamp INTEGER DEFAULT 0;
ALTER TABLE logs DROP COLUMN created_at;

CREATE VIRTUAL TABLE logs_fts USING fts5(
  msg,
  timestamp UNINDEXED,
  content='logs',
  content_rowid='id'
);

CREATE TRIGGER logs_ai AFTER INSERT ON logs BEGIN
  INSERT INTO logs_fts (rowid, msg) VALUES (new.id, new.msg);
END;

CREATE TRIGGER logs_ad AFTER DELETE ON logs BEGIN
  INSERT INTO logs_fts (logs_fts, rowid, msg) VALUES ('delete', old.id, old.msg);
END;

CREATE TRIGGER logs_au AFTER UPDATE ON logs BEGIN
  INSERT INTO logs_fts (logs_fts, rowid, msg) VALUES ('delete', old.id, old.msg);
  INSERT INTO logs_fts (rowid, msg) VALUES (new.id, new.msg);
END;
