CREATE INDEX idx_timestamp ON logs (timestamp);
