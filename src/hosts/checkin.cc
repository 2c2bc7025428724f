/*
 * Decodes JSON check-in bodies into host and process records and keeps them in the hosts and procs
 * tables. Decoding is driven by maps from lower-case key to setter: one wrong type rejects a host,
 * while a process list keeps whatever fits. Neither the decoders nor the store functions shorten
 * texts, so a caller that wants the limit applies CutFields in between. Storing bounds the growth
 * of both tables, by a host limit in one and by trimming each host's rows in the other.
 */
#include "hosts/checkin.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

#include "core/timefmt.h"
#include "hosts/host_ops.h"
#include "strutil/utf8.h"

namespace qm::hosts {
namespace {

using Json = nlohmann::ordered_json;

// Changes only A to Z, so the bytes of multi-byte characters stay as they are.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

// One settable field: false when the value has the wrong type (null is always accepted).
template <typename R>
using Setter = std::function<bool(R&, const Json&)>;

template <typename R>
Setter<R> Text(std::string R::*member) {
  return [member](R& r, const Json& v) {
    // Null counts as success but leaves the member at the value it already has.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    r.*member = v.get<std::string>();
    return true;
  };
}

template <typename R>
Setter<R> Integer(int64_t R::*member) {
  return [member](R& r, const Json& v) {
    if (v.is_null()) return true;
    // is_number_integer() holds for unsigned values too, so those are checked first.
    if (v.is_number_unsigned()) {
      // 9223372036854775807 is accepted and one more is refused, where a plain cast would turn it
      // negative.
      if (v.get<uint64_t>() > uint64_t{INT64_MAX}) return false;
      r.*member = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    // The parser stores non-negative integers as unsigned, so parsed values that get here are
    // negative. A number written as 1.0 is a float and is refused below.
    if (v.is_number_integer()) {
      r.*member = v.get<int64_t>();
      return true;
    }
    return false;
  };
}

// The type name beside each setter is used only in DecodeHost's error message; the process map has
// none because its failures are not reported.
const std::map<std::string, std::pair<const char*, Setter<models::Host>>>& HostFields() {
  using models::Host;
  static const std::map<std::string, std::pair<const char*, Setter<Host>>> fields = {
      {"host_id", {"string", Text(&Host::HostID)}},
      {"hostname", {"string", Text(&Host::Hostname)}},
      {"qm_agent_version", {"string", Text(&Host::QMAgentVersion)}},
      {"uptime", {"integer", Integer(&Host::Uptime)}},
      {"external_ip", {"string", Text(&Host::ExternalIP)}},
      {"os_version", {"string", Text(&Host::OSVersion)}},
      {"kernel_version", {"string", Text(&Host::KernelVersion)}},
      {"architecture", {"string", Text(&Host::Architecture)}},
  };
  return fields;
}

const std::map<std::string, Setter<models::Proc>>& ProcFields() {
  using models::Proc;
  static const std::map<std::string, Setter<Proc>> fields = {
      {"cmd", Text(&Proc::Cmd)},
      {"pid", Integer(&Proc::PID)},
      {"name", Text(&Proc::Name)},
      {"create_time", Integer(&Proc::CreateTime)},
      {"username", Text(&Proc::Username)},
  };
  return fields;
}

// The decoder's message without its "[json.exception.parse_error.101] " prefix.
std::string DecoderText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

}  // namespace

Result<models::Host> DecodeHost(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception& e) {
    return Fail(DecoderText(e));
  }
  models::Host host;
  // A body of null is not an error and yields a host with nothing filled in.
  if (doc.is_null()) return host;
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into a host object", JsonTypeName(doc));
  }
  const auto& fields = HostFields();
  for (const auto& [key, value] : doc.items()) {
    // Keys that differ only in case reach the same setter, and the later one in the body wins.
    auto it = fields.find(LowerAscii(key));
    if (it == fields.end()) continue;
    // Stops at the first wrong type. {"uptime": "5"} gives: json: cannot unmarshal string into
    // field "uptime" of type integer.
    if (!it->second.second(host, value)) {
      return Failf("json: cannot unmarshal {} into field \"{}\" of type {}", JsonTypeName(value),
                   it->first, it->second.first);
    }
  }
  return host;
}

std::vector<models::Proc> DecodeProcs(std::string_view body) {
  // A malformed body yields a discarded value, which is not an array, so the caller gets the same
  // empty list as for [].
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::vector<models::Proc> out;
  if (!doc.is_array()) return out;
  const auto& fields = ProcFields();
  out.reserve(doc.size());
  for (const auto& item : doc) {
    // Such items are skipped, but an object without known keys still adds an entry: [1, {}] gives
    // one process with default values.
    if (!item.is_object()) continue;
    models::Proc p;
    for (const auto& [key, value] : item.items()) {
      // The result is dropped, so a field of the wrong type keeps its default while the rest of
      // the item is used.
      if (auto it = fields.find(LowerAscii(key)); it != fields.end()) (void)it->second(p, value);
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
void Cut(std::string& s) { s.resize(strutil::Utf8PrefixLength(s, kMaxFieldBytes)); }
}  // namespace

// HostID is left whole because rows are matched by it; two long IDs with the same beginning would
// otherwise share a row.
void CutFields(models::Host& h) {
  for (std::string* f : {&h.Hostname, &h.QMAgentVersion, &h.ExternalIP, &h.OSVersion,
                         &h.KernelVersion, &h.Architecture}) {
    Cut(*f);
  }
}

// Cmd is left whole for the same reason: together with the host ID it decides which row is
// updated.
void CutFields(models::Proc& p) {
  Cut(p.Name);
  Cut(p.Username);
}

Result<bool> HostExists(sql::Db& db, const std::string& host_id) {
  auto row = db.QueryRow("SELECT 1 FROM hosts WHERE host_id = ?", {host_id});
  if (!row) return std::unexpected(row.error());
  // A failed query was returned above; an empty optional here just means that no such row exists.
  return row->has_value();
}

// Returns false when the limit kept a new host out. With max_hosts 100 and 100 rows, a known host
// passes the EXISTS test and is updated, while for a new one 100 < 100 fails and nothing is
// inserted. An update leaves first_seen and max_checkin as they were.
Result<bool> UpsertHost(sql::Db& db, const models::Host& h, TimePoint now, int64_t max_hosts) {
  // The cap is part of the statement so that concurrent check-ins cannot pass it together.
  static const std::string kUpsert =
      "INSERT INTO hosts (host_id, hostname, first_seen, last_seen, qm_agent_version, uptime, "
      "external_ip, os_version, kernel_version, architecture, max_checkin, is_active) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM hosts WHERE host_id = ?) OR (SELECT count(*) FROM hosts) < ? "
      "ON CONFLICT (host_id) DO UPDATE SET hostname = excluded.hostname, "
      "last_seen = excluded.last_seen, qm_agent_version = excluded.qm_agent_version, "
      "uptime = excluded.uptime, external_ip = excluded.external_ip, "
      "os_version = excluded.os_version, kernel_version = excluded.kernel_version, "
      "architecture = excluded.architecture, is_active = excluded.is_active";
  std::string seen = timefmt::FormatDbTime(now);
  // Held until the return, because sqlite3_changes reports on the connection's latest write and
  // another thread's statement would change the answer.
  auto lock = db.Acquire();
  auto stmt = db.Cached(kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->BindAll({h.HostID, h.Hostname, seen, seen, h.QMAgentVersion, h.Uptime, h.ExternalIP,
                    h.OSVersion, h.KernelVersion, h.Architecture, kDefaultMaxCheckin,
                    int64_t{1}, h.HostID, max_hosts});
  // The result is checked only after the reset, so the cached statement is reset on failure too.
  auto done = (*stmt)->Step();
  (*stmt)->Reset();
  if (!done) return std::unexpected(done.error());
  return sqlite3_changes(db.raw()) > 0;
}

// A command already stored only gets a new last_seen; its pid, name and other columns stay as
// first recorded. Afterwards this host's rows are ranked newest first with a running byte total,
// and those past either limit go. With max_bytes 100 and sizes 60, 30 and 20, the totals are 60,
// 90 and 110, so the third row is deleted. The rowid breaks ties in last_seen, and the casts to
// BLOB make length count bytes, not characters.
Status StoreProcs(sql::Db& db, const std::string& host_id, const std::vector<models::Proc>& procs,
                  TimePoint now, int64_t max_rows, int64_t max_bytes) {
  static const std::string kUpsert =
      "INSERT INTO procs (host_id, cmd, pid, name, first_seen, last_seen, create_time, username) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (host_id, cmd) DO UPDATE SET last_seen = excluded.last_seen";
  std::string seen = timefmt::FormatDbTime(now);
  // Inserts and trimming share one transaction, and each early return leaves before Commit.
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto stmt = db.Cached(kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  for (const auto& p : procs) {
    (*stmt)->Reset();
    (*stmt)->BindAll({host_id, p.Cmd, p.PID, p.Name, seen, seen, p.CreateTime, p.Username});
    auto done = (*stmt)->Step();
    if (!done) {
      (*stmt)->Reset();
      return std::unexpected(done.error());
    }
  }
  (*stmt)->Reset();
  // Commands that change on every run (a time stamp in an argument) would otherwise add rows
  // without end.
  auto trimmed = db.Run(
      "DELETE FROM procs WHERE rowid IN (SELECT rid FROM (SELECT rowid AS rid, row_number() OVER w "
      "AS n, sum(ifnull(length(CAST(cmd AS BLOB)), 0) + ifnull(length(CAST(name AS BLOB)), 0) + "
      "ifnull(length(CAST(username AS BLOB)), 0)) OVER w AS bytes FROM procs WHERE host_id = ? "
      "WINDOW w AS (ORDER BY last_seen DESC, rowid DESC)) WHERE n > ? OR bytes > ?)",
      {host_id, max_rows, max_bytes});
  if (!trimmed) return std::unexpected(trimmed.error());
  return (*tx)->Commit();
}

// A row whose host_id is NULL is removed as well, since NULL equals no host.
Result<int64_t> RemoveOrphanProcs(sql::Db& db) {
  return db.Run(
      "DELETE FROM procs WHERE NOT EXISTS (SELECT 1 FROM hosts WHERE hosts.host_id = "
      "procs.host_id)");
}

}  // namespace qm::hosts
