/*
 * Supplies one fixed list of SQL texts as shared test input. The only function builds the list on
 * its first call and hands out the same object after that, so tests in several source files can
 * loop over it without copying. The entries hold input alone, with no expected output: a test
 * brings its own property, such as an unchanged token sequence, and checks it on each entry. An
 * entry need not begin with the word select, since some open with a comment, WITH or VALUES, and
 * several contain line feeds, tabs or unbound parameters.
 */
#pragma once
// SELECT statements for the formatter's tests: each prepares against the log store's
// schema (logs, logs_fts, saved_queries) and together they cover the syntax the layout
// treats specially.
#include <string>
#include <vector>

namespace qm::sqlfmt::testing {

// Being inline, the function may be included by several source files and still has one definition
// and one list in the program. The static local is built once, on the first call, even when
// threads race for it. The returned reference stays valid until static objects are destroyed at
// exit.
inline const std::vector<std::string>& SelectCorpus() {
  // Adjacent literals join into one entry, so only a comma ends an entry; forgetting one would
  // silently merge two statements. Spacing inside the texts matters: in "2 - -1" the space keeps
  // the two minus signs apart, since "--1" would read as a line comment and swallow the rest of
  // the line. In the entry with \f and \v, both \v follow a space, because a \v that begins a run
  // of white space is an illegal character to the tokenizer. The SQL escape character is written
  // '\\' here but is a single backslash in the text.
  static const std::vector<std::string> kCorpus = {
      "select timestamp, * from logs order by timestamp desc limit 50;",
      "select 1",
      "SELECT id, json_extract(msg, '$.level') AS level, json_extract(msg, '$.service') AS "
      "service, timestamp FROM logs WHERE timestamp > strftime('%s', 'now', '-1 hour') AND msg "
      "LIKE '%error%' AND source = 'api' ORDER BY timestamp DESC LIMIT 100",
      "select a.id, b.msg from logs a left outer join logs b on a.id = b.id + 1 and a.source = "
      "b.source join saved_queries q on q.name = a.source cross join logs c natural join logs "
      "d where a.timestamp between 1 and 2 and -a.id < -5",
      "select l.id from logs as l inner join (select id from logs where timestamp > 5) as r "
      "using (id), saved_queries",
      "with recent as (select id, msg, timestamp from logs where timestamp > 1000), counts as "
      "(select count(*) as n from recent) select * from recent, counts",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) SELECT "
      "sum(i) FROM n",
      "select case when msg = 'error' then 'E' when msg = 'warn' then 'W' else 'other value "
      "here' end as lvl, count(*) from logs group by 1 having count(*) > 10",
      "select case source when 'a' then case when id > 1 then 'x' else 'y' end else 'z' end "
      "from logs",
      "select id, row_number() over (partition by source order by timestamp desc rows between "
      "unbounded preceding and current row) as rn, sum(id) filter (where id > 2) over w from "
      "logs window w as (order by id range between 1 preceding and 1 following)",
      "select 'it''s\nmultiline' as s, \"quoted \"\" name\", [bracketed], `back` from (select 1 "
      "as \"quoted \"\" name\", 2 as bracketed, 3 as back, 4 as s)",
      "select id, -- the key\n msg /* the text */ from logs -- all of them\n where id = 1 /* "
      "block */",
      "-- leading comment\nselect 1; -- after the semicolon",
      "/* leading block */ select\n\n\tmsg\nfrom\tlogs",
      "select * from (select rowid as id, msg from logs_fts where msg match 'error' order by "
      "rank limit 10) as t where t.id in (select id from logs where timestamp > 5) and exists "
      "(select 1 from saved_queries) and not exists(select 2)",
      "select cast(id as integer), replace(msg, 'a', 'b'), msg not like 'y%' escape '\\', -1, "
      "- 1, 2 - -1, - -1, ~5, +3, t.*, count(*), count(distinct source) from logs t",
      "select 1 union all select 2 union select 3 intersect select 3 except select 4 order by "
      "1 limit 2 offset 1",
      "values (1, 'a'), (2, 'b'), (3, x'00ff')",
      "select key, value, type from logs, json_each(logs.msg) where json_valid(msg) and "
      "msg ->> '$.level' = 'error' and msg -> '$.tags' is not null",
      "select rowid as id, timestamp, highlight(logs_fts, 0, '<mark>', '</mark>') as msg\n"
      "\tfrom logs_fts\n\twhere msg MATCH ?\n\tand timestamp >= ? and timestamp <= ?\n\torder "
      "by rank\n\tlimit 100;",
      "select bm25(logs_fts) as score, snippet(logs_fts, 0, '[', ']', '...', 8) from logs_fts "
      "where logs_fts match :words order by score",
      "select ((1 + 2) * 3) / 4.5e2 % 7, 0x1F << 2 >> 1 & 3 | 4, 1 <> 2, 1 != 2, 1 == 1, 'a' || "
      "'b' || 'c', id is not distinct from timestamp, id is distinct from 3 from logs",
      "select msg collate nocase, upper(msg), group_concat(source, ', ') from logs group by msg "
      "collate nocase having max(id) > @least order by 1 asc nulls last, 2 desc",
      "select (select max(id) from logs) as m, (select count(*) from saved_queries where name "
      "like 'x%') as n",
      "select 'a very long string literal that does not fit on any line of sixty columns at "
      "all' as s, id from logs",
      "SeLeCt DISTINCT Source FrOm Logs WhErE Id IN (1, 2, 3) aNd Source NOT IN ('a', 'b')",
      "select iif(id > 1, 'big', 'small'), coalesce(null, msg, ''), ifnull(source, '?'), "
      "substr(msg, 1, 10), instr(msg, 'x'), length(msg) from logs where timestamp between "
      "strftime('%s', '2024-01-01') and strftime('%s', '2024-02-01') or id = $id",
      "select\tid\r\nfrom\flogs \v\vwhere id=1",
      "select id, (msg) from logs where ((id = 1 or id = 2) and (source = 'a' or source = 'b'))",
  };
  return kCorpus;
}

}  // namespace qm::sqlfmt::testing
