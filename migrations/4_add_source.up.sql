ALTER TABLE logs ADD COLUMN source text DEFAULT 'unknown' NOT NULL;
CREATE INDEX idx_logs_source ON logs (source);
