// Transform scripts through the real binary: preview, save, and the dry run with its checks.
#include <gtest/gtest.h>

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
  for (const char* js : {"output = 'first'", "output = 'second'"}) {
    auto r = server_->AdminPostForm("/log/transform", "name=twice&js=" + text::QueryEscape(js));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>Successfully Saved.</p>");
  }
  auto rows = Peek(server_->DbPath(), "SELECT transform_script FROM transformers WHERE name = 'twice' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text("transform_script"), text::Base64Encode("output = 'first'"));

  auto r = Post(*server_, "/api/v1/batch_log/" + source_.token + "/transform/twice", "one\n\ntwo\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(server_->process().WaitForOutput("[first first]", 10s)) << server_->process().Stderr();
  // Nothing was stored.
  EXPECT_TRUE(StoredMessages(*server_, source_.token).empty());
}

TEST_F(TransformTest, TheDryRunNeedsALiveSourceAndAnExistingTransformer) {
  (void)server_->AdminPostForm("/log/transform", "name=known&js=output%3D1");
  auto r = Post(*server_, "/api/v1/batch_log/not-a-source/transform/known", "x\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid log source\n");
  r = Post(*server_, "/api/v1/batch_log/" + source_.token + "/transform/unknown", "x\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "record not found\n");
}

}  // namespace
}  // namespace qm::testing::logs
