// The documentation served by the binary at /docs: open before setup and without a login,
// rendered from the embedded Markdown, and the start-up line pointing at it.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/running_server.h"

namespace qm::testing {
namespace {

TEST(DocsPages, ServedOpenlyFromTheBinaryBeforeSetup) {
  RunningServer::Options options;
  options.complete_setup = false;
  auto server = RunningServer::Start(options);
  EXPECT_TRUE(server->process().WaitForOutput(
      "Documentation: http://localhost:" + std::to_string(server->port()) + "/docs/",
      std::chrono::seconds(10)));

  auto front = Get(server->Url("/docs/"));
  EXPECT_EQ(front.status, 200);
  EXPECT_NE(front.Header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(front.body.find("<h2>Installing as a service</h2>"), std::string::npos);  // README
  EXPECT_NE(front.body.find("href=\"/docs/releases\""), std::string::npos);           // page list

  // A page by name, by file name, and by the README's own link form.
  for (const char* path : {"/docs/releases", "/docs/releases.md", "/docs/docs/releases.md"}) {
    SCOPED_TRACE(path);
    auto page = Get(server->Url(path));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<h1>Releases and self-update</h1>"), std::string::npos);
    EXPECT_NE(page.body.find("openssl pkeyutl -sign -rawin"), std::string::npos);
  }

  for (const char* path :
       {"/docs/no-such-page", "/docs/..%2fREADME", "/docs/%2e%2e/README", "/docs/readme/README"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(server->Url(path)).status, 404);
  }
  // Other pages still lead to setup.
  EXPECT_EQ(Get(server->Url("/sources")).status, 302);
}

}  // namespace
}  // namespace qm::testing
