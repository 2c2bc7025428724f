DROP TABLE IF EXISTS saved_queries;
