/*
 * Sets up a private ACME authority out of two child processes and a throwaway API certificate. The
 * constructor makes the certificate, picks ports, writes the configuration, starts the DNS server
 * and then pebble, and polls the directory URL until it answers. Later fetches trust only that
 * certificate. The files and logs live in dir_, which outlasts the destructor's stop calls.
 */
#include "support/pebble.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/helper_process_test_support.h"

namespace qm::testing {
namespace {
namespace fs = std::filesystem;

// Binds without listening, which is enough to learn whether the port is taken; -1 means it could
// not be bound. Close-on-exec keeps the socket out of programs started meanwhile.
int BindLoopback(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the command ends. Gives its exit code, or -1 when a signal ended it, so only 0
// means success.
int Run(std::vector<std::string> argv, const std::string& log) {
  pid_t pid = SpawnHelper(argv, {}, log);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Append(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// GET over HTTPS trusting `ca_file`; the body, or "" on any failure.
std::string FetchTrusting(const std::string& url, const std::string& ca_file, long* status) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Replaces libcurl's default CA bundle, so the system's own roots play no part in this check.
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  *status = 0;
  // A transport or certificate failure leaves *status at 0, while an HTTP error such as 404 is
  // kept there although the returned body is empty.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return *status == 200 ? body : "";
}

}  // namespace

// FreePort tests TCP only, so the same number is tried for UDP as well. Both sockets are held
// together before either is closed. Gives 0 after 50 failed attempts.
int FreeTcpUdpPort() {
  for (int i = 0; i < 50; ++i) {
    int port = FreePort();
    int tcp = BindLoopback(SOCK_STREAM, port);
    int udp = BindLoopback(SOCK_DGRAM, port);
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
    if (tcp >= 0 && udp >= 0) return port;
  }
  return 0;
}

// Reports only the first missing program, in the order listed.
std::string Pebble::Missing() {
  for (const char* p : {"pebble", "pebble-challtestsrv", "openssl"}) {
    if (FindProgram(p).empty()) {
      return std::string(p) + " is not installed (apt-get install pebble openssl)";
    }
  }
  return "";
}

// http_port and tls_port are where pebble connects to validate, so the server under test must
// listen there by the time an order is made, not yet during construction.
Pebble::Pebble(int http_port, int tls_port) {
  const std::string log = dir_.Join("setup.log");
  // The ACME API's certificate: self-signed for 127.0.0.1, trusted by the server under test.
  if (Run({FindProgram("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", dir_.Join("api-key.pem"), "-out",
           dir_.Join("api-cert.pem")},
          log) != 0) {
    // Without a certificate neither child is started; ok_ stays false and setup.log holds
    // openssl's output.
    return;
  }
  acme_port_ = FreeTcpUdpPort();
  mgmt_port_ = FreeTcpUdpPort();
  int dns_port = FreeTcpUdpPort();
  int cts_mgmt_port = FreeTcpUdpPort();
  // The temporary stream closes at the end of this statement, so the configuration is fully on
  // disk before pebble is started.
  std::ofstream(dir_.Join("pebble.json"))
      << "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" << acme_port_
      << "\", \"managementListenAddress\": \"127.0.0.1:" << mgmt_port_ << "\", \"certificate\": \""
      << dir_.Join("api-cert.pem") << "\", \"privateKey\": \"" << dir_.Join("api-key.pem")
      << "\", \"httpPort\": " << http_port << ", \"tlsPort\": " << tls_port
      << ", \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}\n";

  // One address serves both sides: challtestsrv listens on it and pebble sends its lookups there.
  std::string dns = "127.0.0.1:" + std::to_string(dns_port);
  // Every A query gets 127.0.0.1, no AAAA; challtestsrv's own challenge servers stay off.
  challtestsrv_ = SpawnHelper({FindProgram("pebble-challtestsrv"), "-dns01", dns, "-http01", "",
                               "-https01", "", "-tlsalpn01", "", "-defaultIPv6", "", "-management",
                               "127.0.0.1:" + std::to_string(cts_mgmt_port)},
                              {}, dir_.Join("challtestsrv.log"));
  // No random validation delays; never reuse an authorization, so every order validates.
  pebble_ =
      SpawnHelper({FindProgram("pebble"), "-config", dir_.Join("pebble.json"), "-dnsserver", dns},
                  {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0"}, dir_.Join("pebble.log"));

  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;) {
    long status = 0;
    FetchTrusting(DirectoryUrl(), ApiCaFile(), &status);
    if (status == 200) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Pebble::~Pebble() {
  StopHelper(pebble_);
  StopHelper(challtestsrv_);
}

std::string Pebble::DirectoryUrl() const {
  return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
}

// The management listener presents the same certificate as the API, so ApiCaFile() verifies it
// too. Each call fetches again and gives "" on failure.
std::string Pebble::RootPem() const {
  long status = 0;
  return FetchTrusting("https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0", ApiCaFile(),
                       &status);
}

// A log that was never created reads as empty, so this also works after a failed setup.
std::string Pebble::Log() const {
  return ReadFile(dir_.Join("setup.log")) + ReadFile(dir_.Join("challtestsrv.log")) +
         ReadFile(dir_.Join("pebble.log"));
}

}  // namespace qm::testing
