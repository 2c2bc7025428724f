#pragma once
// Debian's pebble, a small ACME certificate authority for tests, with pebble-challtestsrv as
// its DNS server (every name resolves to 127.0.0.1, no IPv6), started on free loopback
// ports in a temporary directory. Validation goes to 127.0.0.1:<http_port> (http-01) and
// 127.0.0.1:<tls_port> (tls-alpn-01), i.e. to the server under test. The ACME API's own TLS
// certificate is made with the openssl command and trusted through ApiCaFile().
// Both processes get SIGTERM when the test process dies.
#include <sys/types.h>

#include <memory>
#include <string>

#include "support/server_process.h"

namespace qm::testing {

class Pebble {
 public:
  // Empty when pebble, pebble-challtestsrv and openssl are installed; else why not.
  static std::string Missing();

  // Starts both and waits until the directory answers; check ok().
  Pebble(int http_port, int tls_port);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  bool ok() const { return ok_; }
  std::string DirectoryUrl() const;
  std::string ApiCaFile() const { return dir_.Join("api-cert.pem"); }
  // The root this pebble instance issues under (a new one at every start), PEM.
  std::string RootPem() const;
  // pebble's and challtestsrv's output, for failure messages.
  std::string Log() const;

 private:
  TempDir dir_;
  int acme_port_ = 0;
  int mgmt_port_ = 0;
  pid_t pebble_ = -1;
  pid_t challtestsrv_ = -1;
  bool ok_ = false;
};

// A port free for both TCP and UDP on 127.0.0.1 right now.
int FreeTcpUdpPort();

}  // namespace qm::testing
