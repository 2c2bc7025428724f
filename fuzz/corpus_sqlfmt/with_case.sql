WITH t(x) AS (VALUES (1), (2)) SELECT CASE WHEN x > 1 THEN 'a' ELSE "b" END -- note
FROM t JOIN logs ON logs.id = t.x /* c */