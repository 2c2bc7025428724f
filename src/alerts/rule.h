#pragma once
// Alert rules: the statement kept in a rule and the check that decides whether it alerts.
#include <chrono>
#include <string>

#include "alerts/message.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "models/alert.h"

namespace qm::alerts {

// How far back an FTS query looks when the rule sets no window.
inline constexpr int64_t kDefaultFTSWindow = 300'000'000'000;  // 5 minutes in ns

// "sql" when Query is not empty, otherwise "fts".
std::string QueryType(const models::AlertRule& rule);

// The base64 decoding of Query; the empty text when it is not valid (padded, standard) base64.
std::string DecodedQuery(const models::AlertRule& rule);

// Whether the rule alerts now. An inactive rule answers false without running anything.
// A rule without a statement but with an FTSQuery matches that full-text query (bound, never
// spliced into SQL) against the lines whose timestamp lies within its FTSWindow before `now`;
// "a row" is then a matching line. An invalid query answers the full-text engine's error.
// Otherwise the decoded statement runs on `ro_store` (a read-only connection from
// sqlsafe::OpenReadOnly: the same runner and refusals as the SQL search), reading at most one
// row and stopped once `time_limit` has passed ("statement interrupted: time limit reached").
// A text with no SQL in it (empty, blank, comments, undecodable) gives no rows. Answers true
// when there is no row and AlertOnEmpty is set, or a row and AlertOnResults is set; a failing
// or refused statement answers its error.
Result<bool> CheckIfShouldAlert(
    const models::AlertRule& rule, sql::Db& ro_store, std::chrono::milliseconds time_limit,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a firing rule's alert carries: for a full-text rule, how many lines of `source_token`
// match in the window before `now`, the first kEvidenceLines of them (oldest first, time in
// UTC) and a link to the search page showing them (`base_url` + "/search?mode=fts&source=…
// &q=…&from=<unix>&to=<unix>"); for a statement, its first rows (each "column=value, …"),
// how many it gives (counted up to 1000; more shows as 1000) and a link to the SQL search.
// Bounded by `time_limit` like the check; a failure is the caller's to log (the alert is
// raised without evidence).
Result<Evidence> GatherEvidence(
    const models::AlertRule& rule, sql::Db& ro_store, const std::string& source_token,
    const std::string& base_url, std::chrono::milliseconds time_limit,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qm::alerts
