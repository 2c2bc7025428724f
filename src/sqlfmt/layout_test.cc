#include "sqlfmt/layout.h"

#include <gtest/gtest.h>

#include "sqlfmt/tokenizer.h"

namespace qm::sqlfmt {
namespace {

TEST(Scratch, Print) {
  for (const char* s : {
           "select timestamp, * from logs order by timestamp desc limit 50;",
           "select 1",
           "SELECT id, json_extract(msg, '$.level') AS level, json_extract(msg, '$.service') AS service, timestamp FROM logs WHERE timestamp > strftime('%s', 'now', '-1 hour') AND msg LIKE '%error%' AND source = 'api' ORDER BY timestamp DESC LIMIT 100",
           "select a.id, b.msg from logs a left outer join logs b on a.id = b.id + 1 and a.source = b.source join saved_queries q using (name) where a.timestamp between 1 and 2 and -a.id < -5",
           "with recent as (select id, msg, timestamp from logs where timestamp > 1000), counts as (select count(*) as n from recent) select * from recent, counts",
           "select case when level = 'error' then 'E' when level = 'warn' then 'W' else 'other value here' end as lvl, count(*) from logs group by 1 having count(*) > 10",
           "select id, row_number() over (partition by source order by timestamp desc rows between unbounded preceding and current row) as rn from logs",
           "select 'it''s\nmultiline' as s, \"quoted \"\" name\" from logs -- trailing\n where id = 1 /* block */",
           "select a, -- first column\n b, /* second */ c from logs",
           "select * from (select id, msg from logs where msg match 'error' order by rank limit 10) as t where t.id in (select id from logs where timestamp > 5)",
           "select cast(x as integer), replace(msg, 'a', 'b'), x not like 'y%', -1, - 1, 2 - -1, ~5, +3, t.*, count(*) from logs t",
           "select 1 union all select 2 union select 3 order by 1",
           "values (1, 'a'), (2, 'b')",
       }) {
    std::string out = PrettyPrint(s);
    printf("----\n%s\n~~~~ canonical:\n%s\n", out.c_str(), CanonicalSQL(s).c_str());
  }
}

}  // namespace
}  // namespace qm::sqlfmt
