// Metric sources and scraping against real targets: Debian's node exporter, a target that
// answers 401 with an HTML page, and a source without a URL; the metric pages over the data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/text.h"
#include "support/node_exporter.h"
#include "support/running_server.h"
#include "support/sqlite_peek.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These tests run a real server, create metric sources through its admin forms and check what
// scraping leaves in the main database, in the per-source stores and on the pages. Scrapes happen
// in the background, so a test first polls a column or a page until the result shows, then asserts
// on it. One server is shared by the whole suite, which is why the tests use distinct tokens and
// look rows up by token. A small local server with one canned response plays the target that
// fails.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the sleep in which the deadline passes. A condition that itself blocks can
  // exceed the limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Answers every request on a loopback port with one fixed HTTP response.
class FixedAnswerServer {
 public:
  // The socket is already listening when the constructor returns, so Url() is valid at once and an
  // early connection waits in the backlog until Loop accepts it.
  explicit FixedAnswerServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, which lets the kernel pick a free one; getsockname then
    // overwrites addr with the address really bound, from which port_ is read.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Loop uses fd_ from its first pass.
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the flag ends Loop, the join waits for it, and only then is the descriptor
  // closed. Closing earlier would leave Loop polling a descriptor number that may already belong
  // to something else.
  ~FixedAnswerServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }

 private:
  // Serves one connection at a time and never looks at the method or path, so any request gets
  // response_.
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout is there to look at stop_ again; without it an idle server would block
      // here and the destructor's join would hang.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads until the blank line that ends the request header. A client that closes or stays
      // silent for 2 seconds ends the wait too, and is still sent the response.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (poll(&cp, 1, 2000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, response_.data(), response_.size());
      close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread sets it while Loop reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server is started once for the suite and held by a raw static pointer, so TearDownTestSuite
// has to stop and delete it. Rows made by one test stay visible to the others.
class MetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = RunningServer::Start().release(); }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  // Creates a source; returns its id.
  static int64_t Create(const std::string& name, const std::string& token, const std::string& uri,
                        const std::string& extra = "") {
    // Name and URI are escaped here, but token and extra go in as they are: a token must need no
    // encoding, and extra must start with its own "&".
    auto r = server_->AdminPostForm(
        "/metric_sources/create",
        "name=" + text::QueryEscape(name) + "&token=" + token +
            "&scrape_uri=" + text::QueryEscape(uri) + "&retention_days=7" + extra);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.Header("location"), "/metric_sources");
    // The redirect leads to the list and carries no id, so the id is read back from the database.
    // If no row was written, std::stoll throws on the empty text and the test fails here.
    return std::stoll(Col(token, "id"));
  }
  // The token is bound as a parameter; a column name cannot be bound, so col is pasted into the
  // SQL and must be a plain column name. A missing row reads as "".
  static std::string Col(const std::string& token, const std::string& col) {
    return PeekText(server_->DbPath(), "SELECT " + col + " FROM metric_sources WHERE token = ?",
                    {token});
  }
  static RunningServer* server_;
};
RunningServer* MetricsTest::server_ = nullptr;

TEST_F(MetricsTest, NodeExporterIsScrapedIntoOneSeriesPerLabelSet) {
  if (std::string why = NodeExporter::Missing(); !why.empty()) GTEST_SKIP() << why;
  NodeExporter exporter;
  ASSERT_TRUE(exporter.ok()) << exporter.Log();
  const std::string token = "nodeExporterToken1234567";
  Create("node", token, exporter.MetricsUrl());
  // "0" is the value before any scrape has succeeded, so a change means that one has.
  ASSERT_TRUE(Eventually([&] { return Col(token, "last_successful_scrape") != "0"; }))
      << Col(token, "last_scrape_error");
  EXPECT_EQ(Col(token, "last_scrape_error"), "");

  // The series list names one series per CPU and mode, with sorted labels.
  std::string idle = R"(node_cpu_seconds_total{cpu="0",mode="idle"})";
  // Declared outside the lambda so that the last page fetched is still there for the failure
  // message and the checks below.
  HttpResponse list;
  ASSERT_TRUE(Eventually([&] {
    list = server_->AdminGet("/metric/" + token);
    return list.body.find("node_cpu_seconds_total{cpu=&quot;0&quot;,mode=&quot;idle&quot;}") !=
               std::string::npos;
  })) << list.body.substr(0, 2000);
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr("mode=&quot;user&quot;"));
  // The angle brackets pin the whole name; without them node_load15 would satisfy the check as
  // well.
  EXPECT_THAT(list.body, HasSubstr(">node_load1<"));
  // Histograms and summaries are not stored.
  EXPECT_THAT(list.body, Not(HasSubstr("_bucket")));
  auto store = server_->dir().Join("qm-data/metrics/" + token + "/metrics.db");
  // The store has a table named after each series. Inside a quoted SQL identifier a double quote
  // is written twice, so cpu=""0"" addresses the table whose name contains cpu="0".
  auto points = Peek(store, "SELECT count(*) AS n FROM \"" + std::string(
      "node_cpu_seconds_total{cpu=\"\"0\"\",mode=\"\"idle\"\"}") + "\"");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_GE(points[0].Int("n"), 1);

  // Counters are recorded as counters: the fragment draws their rates, gauges as stored.
  auto counter = server_->AdminGet("/metric_plot/" + token + "/" + text::QueryEscape(idle));
  ASSERT_EQ(counter.status, 200) << counter.body;
  EXPECT_THAT(counter.body, HasSubstr("data-rates=\"true\""));
  EXPECT_THAT(counter.body, HasSubstr("_plot-container"));
  auto gauge = server_->AdminGet("/metric_plot/" + token + "/node_load1?from=now-1h&to=now");
  ASSERT_EQ(gauge.status, 200);
  EXPECT_THAT(gauge.body, Not(HasSubstr("data-rates")));
  // A digit right after "[[" means the first data array has at least one entry; a series without
  // points would give "[[],[]]".
  EXPECT_TRUE(std::regex_search(gauge.body, std::regex(R"(new uPlot\(opts, \[\[\d+)")))
      << gauge.body;
  // The standalone page always draws rates.
  auto show = server_->AdminGet("/metric/" + token + "/node_load1");
  ASSERT_EQ(show.status, 200);
  EXPECT_THAT(show.body, HasSubstr("data-rates=\"true\""));

  // The sources list shows the last scrape.
  auto sources = server_->AdminGet("/metric_sources");
  // The age depends on how long the checks above took, hence the range from "now" to one minute.
  EXPECT_TRUE(std::regex_search(sources.body,
                                std::regex(R"(last-scrape">(now|\d+ seconds? ago|1 minute ago)<)")))
      << sources.body;
}

TEST_F(MetricsTest, AnHtml401KeepsTheLastSuccessAndRecordsTheParserError) {
  if (std::string why = NodeExporter::Missing(); !why.empty()) GTEST_SKIP() << why;
  NodeExporter exporter;
  ASSERT_TRUE(exporter.ok()) << exporter.Log();
  const std::string page = "<html><body>401 Unauthorized</body></html>\n";
  FixedAnswerServer unauthorized("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\n"
                                 "Content-Length: " + std::to_string(page.size()) +
                                 "\r\nConnection: close\r\n\r\n" + page);
  const std::string token = "flakyTargetToken12345678";
  int64_t id = Create("flaky", token, exporter.MetricsUrl());
  // A success has to be on record before the target is switched, otherwise there would be no
  // earlier time to keep.
  ASSERT_TRUE(Eventually([&] { return Col(token, "last_successful_scrape") != "0"; }));

  auto r = server_->AdminPostForm("/metric_source/" + std::to_string(id) + "/update",
                                  "name=flaky&retention_days=7&scrape_uri=" +
                                      text::QueryEscape(unauthorized.Url()));
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_TRUE(Eventually([&] { return !Col(token, "last_scrape_error").empty(); }));
  // Read only after the error has appeared: the exporter may have been scraped successfully again
  // between the first wait and the update, which would make an earlier reading stale.
  std::string success = Col(token, "last_successful_scrape");
  // The 401 body was parsed as metrics text, and its leading "<" cannot begin a metric name.
  EXPECT_THAT(Col(token, "last_scrape_error"),
              HasSubstr("text format parsing error in line 1: invalid metric name"));
  // Another failed pass later, the success time is still the old one.
  size_t errors = 0;
  auto count_errors = [&] {
    std::string err = server_->process().Stderr();
    size_t n = 0;
    for (size_t p = err.find("scraping metric source flaky"); p != std::string::npos;
         p = err.find("scraping metric source flaky", p + 1)) {
      ++n;
    }
    return n;
  };
  // The baseline is taken after the success time was read, so a higher count proves that another
  // failure was logged since then.
  errors = count_errors();
  ASSERT_TRUE(Eventually([&] { return count_errors() > errors; }));
  EXPECT_EQ(Col(token, "last_successful_scrape"), success);
  EXPECT_NE(success, "0");
}

TEST_F(MetricsTest, AnEmptyUrlRecordsTheUnsupportedScheme) {
  const std::string token = "noUrlToken12345678901234";
  Create("no url", token, "");
  // The form accepts an empty URL; the problem shows only when the source is scraped.
  ASSERT_TRUE(Eventually([&] { return !Col(token, "last_scrape_error").empty(); }));
  EXPECT_THAT(Col(token, "last_scrape_error"), HasSubstr("unsupported protocol scheme \"\""));
  EXPECT_EQ(Col(token, "last_successful_scrape"), "0");
  auto sources = server_->AdminGet("/metric_sources");
  EXPECT_THAT(sources.body, HasSubstr("unsupported protocol scheme"));
}

TEST_F(MetricsTest, CreateAndUpdateFollowTheFormRules) {
  auto page = server_->AdminGet("/metric_sources/new");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"re(name="token" value="[A-Za-z]{24}")re")));
  EXPECT_THAT(page.body, Not(HasSubstr("is_paused")));  // the creation ignores both switches
  EXPECT_THAT(page.body, Not(HasSubstr("archive_enabled")));

  auto r = server_->AdminPostForm("/metric_sources/create", "name=&token=abcdef");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "must provide name\n");
  // The token becomes a directory name under qm-data/metrics, so path characters matter: "a%2Fb"
  // decodes to "a/b". The last one decodes to letters outside ASCII.
  for (const char* token : {"", "..", "a%2Fb", "a-b", "%C3%A9t%C3%A9"}) {
    r = server_->AdminPostForm("/metric_sources/create", std::string("name=x&token=") + token);
    EXPECT_EQ(r.status, 400) << token;
  }
  // Cross-site form posts are refused.
  HttpRequest cross;
  cross.method = "POST";
  cross.url = server_->Url("/metric_sources/create");
  cross.body = "name=evil&token=evilToken";
  cross.headers = {"Content-Type: application/x-www-form-urlencoded",
                   "Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(server_->AdminSend(cross).status, 403);
  // The refusal must also leave no row behind.
  EXPECT_EQ(Col("evilToken", "id"), "");

  const std::string token = "formRulesToken1234567890";
  r = server_->AdminPostForm("/metric_sources/create",
                             "name=form&token=" + token +
                                 "&retention_days=lots&scrape_basic_user=u&scrape_basic_password=pw");
  ASSERT_EQ(r.status, 302);
  // On creation an unreadable retention falls back to 15 days; the update further down stores 0
  // for the same kind of input.
  EXPECT_EQ(Col(token, "retention_days"), "15");
  // Nothing catches a repeated token before the insert, so the database's own constraint error is
  // the answer.
  r = server_->AdminPostForm("/metric_sources/create", "name=dup&token=" + token);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("UNIQUE"));

  std::string id = Col(token, "id");
  auto edit = server_->AdminGet("/metric_source/" + id + "/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, HasSubstr("name=\"is_paused\""));
  EXPECT_THAT(edit.body, Not(HasSubstr("pw")));  // the password field stays empty
  // The edit page does not show the stored password, so an empty field has to mean "unchanged";
  // otherwise saving any other setting would erase it.
  r = server_->AdminPostForm("/metric_source/" + id + "/update",
                             "name=renamed&retention_days=soon&scrape_basic_user=v"
                             "&scrape_basic_password=&is_paused=on");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(Col(token, "name"), "renamed");
  EXPECT_EQ(Col(token, "retention_days"), "0");
  EXPECT_EQ(Col(token, "scrape_basic_user"), "v");
  EXPECT_EQ(Col(token, "scrape_basic_password"), "pw");  // kept
  EXPECT_EQ(Col(token, "is_paused"), "1");
  // A switch missing from the form counts as off, as browsers do not send unchecked boxes.
  EXPECT_EQ(Col(token, "archive_enabled"), "0");
  EXPECT_EQ(server_->AdminGet("/metric_source/999999/edit").status, 500);
  EXPECT_EQ(server_->AdminPostForm("/metric_source/999999/update", "name=x").status, 404);
}

TEST_F(MetricsTest, ChartPagesAnswerForUnknownSeriesSourcesAndBrokenStores) {
  const std::string token = "chartPagesToken123456789";
  // Without a URL nothing is scraped into the store, so the pages are tested on a source that has
  // no points.
  Create("charts", token, "", "&is_paused=on");
  auto list = server_->AdminGet("/metrics");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr("Metric source"));
  EXPECT_THAT(list.body, HasSubstr("href=\"/metric/" + token + "\""));
  // An unknown series is drawn empty; an unknown source is 404.
  auto empty = server_->AdminGet("/metric_plot/" + token + "/nothing_here");
  ASSERT_EQ(empty.status, 200);
  EXPECT_THAT(empty.body, HasSubstr("[[],[]]"));
  // A name from the URL is text in the title, the script and the links.
  auto hostile = server_->AdminGet("/metric_plot/" + token + "/%3C%2Fscript%3E%3Cb%3E%22x");
  ASSERT_EQ(hostile.status, 200);
  // The name decodes to </script><b>"x. Written raw into the script it would close the block and
  // turn the rest into markup.
  EXPECT_THAT(hostile.body, Not(HasSubstr("</script><b>")));
  EXPECT_THAT(hostile.body, Not(HasSubstr("<b>")));
  EXPECT_THAT(hostile.body, HasSubstr("%3C%2Fscript%3E%3Cb%3E%22x"));
  EXPECT_EQ(server_->AdminGet("/metric_plot/unknownToken/x").status, 404);
  EXPECT_EQ(server_->AdminGet("/metric/unknownToken").status, 404);

  // A store that cannot be opened: 500 with the error.
  const std::string broken = "brokenStoreToken12345678";
  Create("broken", broken, "");
  std::filesystem::create_directories(server_->dir().Join("qm-data/metrics"));
  // A regular file takes the place of the source's directory, so metrics.db cannot be opened
  // beneath it. The temporary stream closes at the end of this statement, before the request is
  // sent.
  std::ofstream(server_->dir().Join("qm-data/metrics/" + broken)) << "not a directory";
  auto r = server_->AdminGet("/metric/" + broken);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("metrics.db"));
}

}  // namespace
}  // namespace qm::testing
