#pragma once
// Host and process check-ins: decoding the bodies the agent posts and storing them in the
// main database (hosts and procs tables).
//
// Thread safety: the functions are reentrant; the store functions serialise on the Db.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/monitor.h"

namespace qm::hosts {

using TimePoint = std::chrono::system_clock::time_point;

// Limits of the two open endpoints: what one client can make the server read and keep.
inline constexpr size_t kHostBodyLimit = size_t{1} << 20;        // 1 MiB, 413 beyond
inline constexpr size_t kProcBodyLimit = size_t{16} << 20;       // 16 MiB, 413 beyond
inline constexpr size_t kMaxProcsPerReport = 10000;              // 400 beyond
inline constexpr size_t kMaxIdentifierBytes = 4096;              // host_id and cmd, 400 beyond
// Descriptive fields (hostname, OS, kernel, architecture, agent version, external address,
// process name and user) are cut to this many bytes, at a UTF-8 boundary: they are only
// shown, so a long value from a real machine must not cost it its check-in.
inline constexpr size_t kMaxFieldBytes = 256;
// Hosts the server keeps; a check-in that would add one more is refused (403).
inline constexpr int64_t kMaxHosts = 1000;
// New hosts one client address may add in an hour (429 beyond).
inline constexpr int64_t kMaxNewHostsPerAddressHour = 100;
// Process rows kept per host, and the text (cmd, name and user) they may hold together:
// past either, the rows seen longest ago are removed.
inline constexpr int64_t kMaxProcsPerHost = 5000;
inline constexpr int64_t kMaxProcBytesPerHost = int64_t{1} << 20;  // 1 MiB

// Decodes one JSON object into a Host. Key names are matched without regard to ASCII case
// (the last matching key wins), unknown keys are ignored, null leaves a field empty, and
// last_seen, first_seen, max_checkin and is_active are ignored (the server sets them).
// Errors carry the decoder's text: invalid JSON, a body that is not an object, or a value
// of the wrong type ("json: cannot unmarshal string into field \"uptime\" of type integer").
Result<models::Host> DecodeHost(std::string_view body);

// Decodes a JSON array of process objects leniently: a body that is not valid JSON or not an
// array gives an empty list, elements that are not objects are skipped, and a value of the
// wrong type leaves that field empty. Keys as in DecodeHost; host_id and the date-times
// are ignored.
std::vector<models::Proc> DecodeProcs(std::string_view body);

// Inserts the host, or updates only hostname, last_seen, qm_agent_version, uptime,
// external_ip, os_version, kernel_version, architecture and is_active of the stored row, in
// one statement. A new row gets first_seen = last_seen = now, max_checkin 30 minutes and
// is_active true; a stored row keeps its first_seen and max_checkin.
// A host id not yet stored is added only while fewer than `max_hosts` hosts exist; the
// answer says whether the row was written (false: the cap refused a new host).
Result<bool> UpsertHost(sql::Db& db, const models::Host& host, TimePoint now,
                        int64_t max_hosts = kMaxHosts);

// Cuts the descriptive fields of a decoded host or process to kMaxFieldBytes.
void CutFields(models::Host& host);
void CutFields(models::Proc& proc);

// Whether a host with this id is stored.
Result<bool> HostExists(sql::Db& db, const std::string& host_id);

// Stores one process report of host `host_id` in one transaction: each entry is inserted,
// or only last_seen (= now) of the stored row with the same host and cmd is updated. On the
// first failing statement everything is rolled back and the error returned. Afterwards the
// host keeps at most `max_rows` process rows holding at most `max_bytes` of text: the rows
// with the oldest last_seen go first.
Status StoreProcs(sql::Db& db, const std::string& host_id, const std::vector<models::Proc>& procs,
                  TimePoint now, int64_t max_rows = kMaxProcsPerHost,
                  int64_t max_bytes = kMaxProcBytesPerHost);

// Removes the process rows of hosts that are no longer stored (a removed host, or reports
// stored before reports for unknown hosts were refused). Returns how many rows went.
Result<int64_t> RemoveOrphanProcs(sql::Db& db);

}  // namespace qm::hosts
