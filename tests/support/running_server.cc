/*
 * Keeps a server process, its directory and its port together so a test can stop and restart it on
 * the same data. Start launches the binary, waits for a static file to be served and, if asked,
 * submits the two setup forms. The Admin methods then use the account those forms created. proc_
 * is destroyed before dir_, so the process ends before its directory goes.
 */
#include "support/running_server.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

namespace qm::testing {
using namespace std::chrono_literals;

void RunningServer::Launch() {
  auto env = options_.env;
  // Set on a copy after the caller's variables, so port_ wins over any PORT they contain.
  env["PORT"] = std::to_string(port_);
  // The new process starts before the old object is destroyed, so an old server still running
  // would hold the port; call Stop() first.
  proc_ = std::make_unique<ServerProcess>(dir_->path(), std::vector<std::string>{}, env);
  // The listener is up once the serving task printed its lines and answers.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (!proc_->Running()) break;
    if (Get(Url("/static/robots.txt")).status == 200) return;
    std::this_thread::sleep_for(20ms);
  }
  // Records a failure without throwing, so the caller carries on with a server that isn't
  // answering.
  ADD_FAILURE() << "server did not come up\n" << proc_->Stderr();
}

std::unique_ptr<RunningServer> RunningServer::Start(Options options) {
  auto s = std::unique_ptr<RunningServer>(new RunningServer());
  s->options_ = std::move(options);
  s->dir_ = std::make_unique<TempDir>();
  s->port_ = FreePort();
  s->Launch();
  if (s->options_.complete_setup) {
    // As the person at the server's terminal: the setup code goes with both forms (this
    // client keeps no cookies).
    const std::string code = "setup_code=" + s->SetupCode();
    // The host goes in unescaped, so options must give it in form-encoded shape.
    auto r = PostForm(s->Url("/setup"),
                      code + "&host=" + s->options_.host + "&email=admin%40example.com");
    EXPECT_EQ(r.status, 200) << r.body;
    // The plus signs decode to spaces; the result must equal kAdminPassword, or the Admin requests
    // would be refused.
    r = PostForm(s->Url("/password_reset"),
                 code + "&password=correct+horse+battery&password_confirm=correct+horse+battery");
    EXPECT_EQ(r.status, 302) << r.body;
  }
  return s;
}

std::string RunningServer::SetupCode() const { return SetupCodeOf(*proc_); }

void RunningServer::Restart() { Launch(); }

// Replaces the earlier variables instead of merging them; Launch adds PORT again.
void RunningServer::Restart(std::map<std::string, std::string> env) {
  options_.env = std::move(env);
  Launch();
}

// A server that already ended reports its stored status. One killed by the SIGTERM itself gives
// 128 + 15 = 143.
int RunningServer::Stop() {
  if (!proc_ || !proc_->Running()) return proc_ ? proc_->Wait(0ms).value_or(-1) : -1;
  proc_->Signal(SIGTERM);
  return proc_->Wait(30s).value_or(-1);
}

HttpResponse RunningServer::AdminGet(const std::string& path) const {
  return Get(Url(path), kAdminEmail, kAdminPassword);
}

HttpResponse RunningServer::AdminPostForm(const std::string& path, const std::string& body) const {
  return PostForm(Url(path), body, kAdminEmail, kAdminPassword);
}

HttpResponse RunningServer::AdminForm(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  HttpRequest r;
  r.method = method;
  r.url = path;
  r.body = body;
  if (!body.empty()) r.headers = {"Content-Type: application/x-www-form-urlencoded"};
  return AdminSend(r);
}

HttpResponse RunningServer::AdminSend(HttpRequest req) const {
  // Only a URL starting with a slash is completed; a full URL is sent as given.
  if (req.url.starts_with("/")) req.url = Url(req.url);
  req.user = kAdminEmail;
  req.password = kAdminPassword;
  return Send(req);
}

}  // namespace qm::testing
