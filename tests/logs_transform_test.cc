// Transform scripts through the real binary: preview, save, and the dry run with its checks.
#include <gtest/gtest.h>

#include <regex>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

class TransformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = RunningServer::Start().release();
    source_ = CreateSource(*server_, "app");
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  static RunningServer* server_;
  static Source source_;
};
RunningServer* TransformTest::server_ = nullptr;
Source TransformTest::source_;

TEST_F(TransformTest, PreviewShowsOutputConsoleAndErrors) {
  auto r = server_->AdminGet("/log/transform?input=abc&js=" +
                             text::QueryEscape("output = input.toUpperCase(); console.log('a'); console.log('<b>')"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(">ABC</pre>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("a\n&lt;b&gt;\n</pre>"), std::string::npos) << r.body;
  r = server_->AdminGet("/log/transform?input=abc&js=" + text::QueryEscape("output = ("));
  EXPECT_NE(r.body.find("SyntaxError"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(">abc</pre>"), std::string::npos);
  // An endless loop answers after about a second, and the next preview works.
  r = server_->AdminGet("/log/transform?input=abc&js=" + text::QueryEscape("while (true) {}"));
  EXPECT_NE(r.body.find("code took too long: 1."), std::string::npos) << r.body;
  r = server_->AdminGet("/log/transform?input=abc&js=" + text::QueryEscape("output = 42"));
  EXPECT_NE(r.body.find(">42</pre>"), std::string::npos) << r.body;
  // Administrator only.
  EXPECT_EQ(Get(server_->Url("/log/transform?input=a&js=")).status, 401);
  EXPECT_EQ(server_->AdminGet("/scratch").status, 200);
}

TEST_F(TransformTest, SaveAddsARowEachTimeAndTheDryRunUsesTheOldest) {
  // The first script empties every line, the second keeps it: the logged count of outputs
  // tells which one ran.
  for (const char* js : {"output = ''", "output = 'second'"}) {
    auto r = server_->AdminPostForm("/log/transform", "name=twice&js=" + text::QueryEscape(js));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>Successfully Saved.</p>");
  }
  auto rows = Peek(server_->DbPath(), "SELECT transform_script FROM transformers WHERE name = 'twice' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text("transform_script"), text::Base64Encode("output = ''"));

  auto r = Post(*server_, "/api/v1/batch_log/" + source_.token + "/transform/twice", "one\n\ntwo\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(server_->process().WaitForOutput(
      "dry run of transformer \"twice\": 2 lines, 0 outputs, 0 script errors", 10s))
      << server_->process().Stderr();
  // Nothing was stored.
  EXPECT_TRUE(StoredMessages(*server_, source_.token).empty());
}

TEST_F(TransformTest, TheDryRunNeedsALiveSourceAndAnExistingTransformer) {
  (void)server_->AdminPostForm("/log/transform", "name=known&js=output%3D1");
  auto r = Post(*server_, "/api/v1/batch_log/not-a-source/transform/known", "x\n");
  EXPECT_EQ(r.status, 400);
  // Answered as soon as the request header is in, like every token route.
  EXPECT_EQ(r.body, "{\"error\": \"invalid log source\"}\n");
  r = Post(*server_, "/api/v1/batch_log/" + source_.token + "/transform/unknown", "x\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "record not found\n");
}

TEST_F(TransformTest, TheDryRunLogsCountsOnlyAndTakesAtMostAThousandLines) {
  (void)server_->AdminPostForm("/log/transform",
                               "name=echo&js=" + text::QueryEscape("output = input; if (input.indexOf('bad') >= 0) throw new Error(input)"));
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer_or_log;  // the answer's text for a refusal, else the logged counts
  };
  const std::string marker = "secret-line-" + std::string(60000, 'm');
  std::string many, at_cap;
  for (int i = 0; i < 1001; ++i) many += "line " + std::to_string(i) + "\n";
  for (int i = 0; i < 1000; ++i) at_cap += "line " + std::to_string(i) + "\n";
  for (const auto& c : std::vector<Case>{
           {"60 KB lines and a script error", marker + "\n" + marker + "\nbad " + marker + "\n", 200,
            "dry run of transformer \"echo\": 3 lines, 3 outputs, 1 script errors"},
           {"1,000 lines", at_cap, 200,
            "dry run of transformer \"echo\": 1000 lines, 1000 outputs, 0 script errors"},
           {"1,001 lines", many, 413, "a dry run takes at most 1000 lines, got 1001\n"},
       }) {
    auto r = Post(*server_, "/api/v1/batch_log/" + source_.token + "/transform/echo", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "") << c.what;
      EXPECT_TRUE(server_->process().WaitForOutput(c.answer_or_log, 60s)) << c.what;
    } else {
      EXPECT_EQ(r.body, c.answer_or_log) << c.what;
    }
  }
  // Neither the lines nor what the script made of them reached the log.
  EXPECT_EQ(server_->process().Stderr().find("secret-line-"), std::string::npos);
  EXPECT_EQ(server_->process().Stderr().find("line 999"), std::string::npos);
}

// Sets a source's transform script through its page, as the browser does.
void SetScript(const RunningServer& s, const Source& src, const std::string& name, const std::string& js) {
  auto r = s.AdminForm("PUT", "/source/" + std::to_string(src.id),
                       "name=" + name + "&js=" + text::QueryEscape(js));
  EXPECT_EQ(r.status, 200) << r.body;
}

// The figure of a row of the source page's transform table ("" when there is none).
std::string TransformFigure(const RunningServer& s, const Source& src, const std::string& row) {
  auto page = s.AdminGet("/source/" + std::to_string(src.id) + "/edit");
  std::smatch m;
  std::regex re(row + R"(</th><td[^>]*>([0-9,]+)</td>)");
  return std::regex_search(page.body, m, re) ? std::string(m[1]) : "";
}

TEST_F(TransformTest, IngestStoresWhatTheSourceScriptMakesOfEachLine) {
  Source src = CreateSource(*server_, "scripted");
  SetScript(*server_, src, "scripted",
            "var o = JSON.parse(input);\n"
            "if (o.boom) throw new Error('boom ' + o.n);\n"
            "o.seen = true; output = o.drop ? '  ' : JSON.stringify(o);");
  // Bulk and single-line ingest both go through it.
  auto r = Post(*server_, "/api/v1/ingest_logs/" + src.token,
                "{\"n\":1}\n{\"n\":2,\"drop\":true}\n{\"n\":3,\"boom\":true}\nnot json\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"logs_ingested\": 4}");  // answered for what was received
  r = Post(*server_, "/api/v1/log/" + src.token, "{\"n\":5}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto msgs = WaitForMessages(*server_, src.token, 4);
  EXPECT_EQ(msgs, (std::vector<std::string>{"{\"n\":1,\"seen\":true}", "{\"n\":3,\"boom\":true}",
                                            "not json", "{\"n\":5,\"seen\":true}"}));

  // The source page counts what happened, with the last error's text.
  EXPECT_EQ(TransformFigure(*server_, src, "Lines transformed"), "5");
  EXPECT_EQ(TransformFigure(*server_, src, "Lines dropped \\(empty output\\)"), "1");
  EXPECT_EQ(TransformFigure(*server_, src, "Script errors \\(line stored unchanged\\)"), "2");
  auto page = server_->AdminGet("/source/" + std::to_string(src.id) + "/edit");
  EXPECT_NE(page.body.find("SyntaxError"), std::string::npos) << page.body;

  // A batch whose every line the script drops stores nothing and is no error.
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "{\"drop\":1}\n{\"drop\":2}\n").status, 200);
  EXPECT_TRUE(server_->process().WaitForOutput("got log chunk of size: 2", 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(StoredMessages(*server_, src.token).size(), 4u);
  EXPECT_EQ(server_->process().Stderr().find("must have at least one line to log"), std::string::npos);

  // An edited script applies from the next batch on; an emptied one stores lines as sent.
  SetScript(*server_, src, "scripted", "output = 'v2 ' + input");
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "a\n").status, 200);
  msgs = WaitForMessages(*server_, src.token, 5);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs.back(), "v2 a");
  SetScript(*server_, src, "scripted", " \n");
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "b\n").status, 200);
  msgs = WaitForMessages(*server_, src.token, 6);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs.back(), "b");
  // Without a script the page shows no transform figures.
  EXPECT_EQ(TransformFigure(*server_, src, "Lines transformed"), "");
}

TEST_F(TransformTest, AnEndlessScriptKeepsItsLinesAndHoldsUpNoOtherSource) {
  Source looping = CreateSource(*server_, "looping");
  Source plain = CreateSource(*server_, "plain");
  SetScript(*server_, looping, "looping", "while (true) {}");
  std::string body;
  for (int i = 0; i < 50; ++i) body += "slow " + std::to_string(i) + "\n";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + looping.token, body).status, 200);
  // Answered once on disk, without waiting for the script.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Another source's lines are stored while the looping one's script is timing out.
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + plain.token, "quick\n").status, 200);
  EXPECT_EQ(WaitForMessages(*server_, plain.token, 1, 2s), std::vector<std::string>{"quick"});
  // Three time-outs in a row, then the batch is stored unchanged: all 50 lines, in seconds.
  auto msgs = WaitForMessages(*server_, looping.token, 50, 30s);
  ASSERT_EQ(msgs.size(), 50u);
  EXPECT_EQ(msgs[49], "slow 49");
  EXPECT_EQ(TransformFigure(*server_, looping, "Script errors \\(line stored unchanged\\)"), "50");
  auto page = server_->AdminGet("/source/" + std::to_string(looping.id) + "/edit");
  EXPECT_NE(page.body.find("code took too long: 1."), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("skipped for the rest of this batch"), std::string::npos);
}

}  // namespace
}  // namespace qm::testing::logs
