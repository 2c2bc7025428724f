#pragma once
// Helpers for the log pipeline's integration tests: creating a source through its pages,
// gzip-compressing a body, and reading a source's log store while the server writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "support/running_server.h"

namespace qm::testing::logs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Source {
  uint64_t id = 0;
  std::string token;
};

// Creates a source the way the browser does: the new-source page makes the token, the form
// posts it back.
inline Source CreateSource(const RunningServer& s, const std::string& name = "app") {
  Source out;
  auto page = s.AdminGet("/sources/new");
  EXPECT_EQ(page.status, 200) << page.body;
  std::smatch m;
  if (!std::regex_search(page.body, m, std::regex(R"re(name="token" value="([A-Za-z]+)")re"))) {
    ADD_FAILURE() << "no token on the new-source page";
    return out;
  }
  out.token = m[1];
  auto r = s.AdminPostForm("/sources/create", "name=" + name + "&token=" + out.token + "&retention_days=15");
  EXPECT_EQ(r.status, 302) << r.body;
  std::string loc = r.Header("location");
  if (std::regex_match(loc, m, std::regex(R"(/source/(\d+)/edit)"))) {
    out.id = std::stoull(m[1]);
  } else {
    ADD_FAILURE() << "create redirected to " << loc;
  }
  return out;
}

// gzip -c of `data` (the system's gzip, as a shipper would use it).
inline std::string Gzip(const TempDir& dir, const std::string& data) {
  static int n = 0;
  std::string in = dir.Join("gz-in-" + std::to_string(++n));
  {
    std::ofstream f(in, std::ios::binary);
    f << data;
  }
  std::string cmd = "gzip -c -n '" + in + "' > '" + in + ".gz'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(in + ".gz", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  fs::remove(in);
  fs::remove(in + ".gz");
  return ss.str();
}

inline std::string StorePath(const RunningServer& s, const std::string& token) {
  return s.dir().Join("qm-data/" + token + "/logs.db");
}

// Messages of a store in id order; empty when the store does not exist (yet). Read errors
// while the server writes are treated like "not yet".
inline std::vector<std::string> StoredMessages(const RunningServer& s, const std::string& token) {
  std::string path = StorePath(s, token);
  if (!fs::exists(path)) return {};
  auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!db) return {};
  (void)(*db)->Exec("PRAGMA busy_timeout=5000");
  auto rows = (*db)->Query("SELECT msg FROM logs ORDER BY id");
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(r.Text("msg"));
  return out;
}

// Polls until the store holds at least `n` lines or `limit` passes; returns what it holds.
inline std::vector<std::string> WaitForMessages(const RunningServer& s, const std::string& token,
                                                size_t n, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto msgs = StoredMessages(s, token);
    if (msgs.size() >= n || std::chrono::steady_clock::now() > deadline) return msgs;
    std::this_thread::sleep_for(50ms);
  }
}

inline HttpResponse Post(const RunningServer& s, const std::string& path, const std::string& body,
                         std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.url = s.Url(path);
  r.body = body;
  r.headers = std::move(headers);
  return Send(r);
}

// Every file and directory under the server's qm-data, relative to it.
inline std::vector<std::string> DataEntries(const RunningServer& s) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(s.dir().Join("qm-data"))) {
    std::string rel = e.path().lexically_relative(s.dir().Join("qm-data")).string();
    if (rel.starts_with("sessions.db") || rel.starts_with("db.db")) continue;
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::testing::logs
