// Storage layout, permissions and atomic replacement; option parsing; renewal timing.
#include "acme/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acme/options.h"
#include "acme/renewal.h"
#include "acme/test_pki_test.h"

namespace qm::acme {
namespace {
namespace fs = std::filesystem;
using std::chrono::hours;

// Gives a test its own folder and removes it in the destructor, which also runs when a failed
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal pointer.
    char tmpl[] = "/tmp/qm-acme-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the permission bits together with the set-id and sticky bits, without following a link.
// It uses EXPECT because gtest's ASSERT macros need a function that returns void.
int Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kUrl = "https://acme.test:14000/dir";

TEST(StorageTest, CreatesPrivateFoldersAndNarrowsWideOnes) {
  TempDir tmp;
  fs::path root = tmp.path() / "a" / "acme";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::all);  // 0777, e.g. made by hand
  Result<Storage> s = Storage::Open(root, kUrl);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->ca_dir(), root / "acme.test_14000_dir");
  EXPECT_EQ(Mode(root), 0700);
  EXPECT_EQ(Mode(s->ca_dir()), 0700);

  // The path exists but is a plain file, so Open has to fail rather than treat it as a folder. The
  // empty path below is refused before the file system is touched.
  fs::path file = tmp.path() / "plain";
  std::ofstream(file) << "x";
  EXPECT_FALSE(Storage::Open(file, kUrl)) << "a file is not a storage folder";
  EXPECT_FALSE(Storage::Open("", kUrl));
}

TEST(StorageTest, AccountKeyIsCreatedOnceAndKeptPrivate) {
  TempDir tmp;
  Result<Storage> s = Storage::Open(tmp.path(), kUrl);
  ASSERT_TRUE(s);
  Result<PkeyPtr> first = s->LoadOrCreateAccountKey();
  ASSERT_TRUE(first) << first.error().message;
  fs::path key_file = s->ca_dir() / "account.key";
  EXPECT_EQ(Mode(key_file), 0600);
  std::string pem = ReadAll(key_file);

  // A second Storage over the same root plays the part of a restart: it must read the stored key,
  // and the file must stay byte for byte the same.
  Result<Storage> again = Storage::Open(tmp.path(), kUrl);
  Result<PkeyPtr> second = again->LoadOrCreateAccountKey();
  ASSERT_TRUE(second);
  EXPECT_TRUE(SamePublicKey(first->get(), second->get()));
  EXPECT_EQ(ReadAll(key_file), pem);
  // Besides leftovers of the key's temporary file, this would also catch a "certs" folder, which
  // is not made before something is saved for a host.
  for (const auto& e : fs::directory_iterator(s->ca_dir())) {
    EXPECT_EQ(e.path().filename(), "account.key") << "no temporary file is left";
  }

  // Another CA gets its own account.
  Result<Storage> other = Storage::Open(tmp.path(), "https://other.test/directory");
  Result<PkeyPtr> other_key = other->LoadOrCreateAccountKey();
  EXPECT_FALSE(SamePublicKey(first->get(), other_key->get()));

  // A damaged key is an error, not silently replaced (that would orphan the account).
  std::ofstream(key_file, std::ios::trunc) << "garbage";
  EXPECT_FALSE(again->LoadOrCreateAccountKey());
}

TEST(StorageTest, RecordsRoundTrip) {
  TempDir tmp;
  Result<Storage> s = Storage::Open(tmp.path(), kUrl);
  ASSERT_TRUE(s);

  // The first dereference unwraps the Result, so the comparison checks for "nothing stored" as
  // distinct from a read error.
  EXPECT_EQ(*s->LoadAccount(), std::nullopt);
  ASSERT_TRUE(s->SaveAccount({"https://acme.test/acct/1", "a@qm.test"}));
  std::optional<AccountRecord> acct = *s->LoadAccount();
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->url, "https://acme.test/acct/1");
  EXPECT_EQ(acct->email, "a@qm.test");
  EXPECT_EQ(Mode(s->ca_dir() / "account.json"), 0600);

  EXPECT_EQ(*s->LoadCertificate("qm.test"), std::nullopt);
  // Saved as "QM.test" and loaded as "qm.test": both spellings must lead to the same lower-case
  // folder.
  ASSERT_TRUE(s->SaveCertificate("QM.test", {"CHAIN", "KEY"}));
  std::optional<StoredCertificate> cert = *s->LoadCertificate("qm.test");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->chain_pem, "CHAIN");
  EXPECT_EQ(cert->key_pem, "KEY");
  fs::path host_dir = s->ca_dir() / "certs" / "qm.test";
  EXPECT_EQ(Mode(s->ca_dir() / "certs"), 0700);
  EXPECT_EQ(Mode(host_dir), 0700);
  EXPECT_EQ(Mode(host_dir / "cert.pem"), 0600);
  EXPECT_EQ(Mode(host_dir / "key.pem"), 0600);
  // A second save for the host replaces the files of the first instead of failing on them or
  // adding to them.
  ASSERT_TRUE(s->SaveCertificate("qm.test", {"CHAIN2", "KEY2"}));
  EXPECT_EQ((*s->LoadCertificate("qm.test"))->chain_pem, "CHAIN2");

  EXPECT_EQ(s->LoadRenewal("qm.test").failures, 0);
  // A whole number of seconds, since the record keeps no fraction and the equality check below
  // would otherwise fail.
  TimePoint when = TimePoint(std::chrono::seconds(1900000000));
  ASSERT_TRUE(s->SaveRenewal("qm.test", {3, when, "rateLimited"}));
  RenewalRecord r = s->LoadRenewal("qm.test");
  EXPECT_EQ(r.failures, 3);
  EXPECT_EQ(r.next_attempt, when);
  EXPECT_EQ(r.last_error, "rateLimited");
  std::ofstream(host_dir / "renewal.json", std::ios::trunc) << "{broken";
  EXPECT_EQ(s->LoadRenewal("qm.test").failures, 0) << "a damaged record means no back-off";
}

// The old file and the leftover temporary file are both longer than "new", so any missing
// truncation would show in the content. The target starts at 0777 and must end at 0600, since the
// rename brings the temporary file's mode with it.
TEST(StorageTest, AtomicWriteReplacesModeAndContent) {
  TempDir tmp;
  fs::path p = tmp.path() / "f";
  std::ofstream(p) << "old content that is longer";
  fs::permissions(p, fs::perms::all);
  std::ofstream(tmp.path() / "f.tmp") << "leftover from a crash";
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(ReadAll(p), "new");
  EXPECT_EQ(Mode(p), 0600);
  EXPECT_FALSE(fs::exists(tmp.path() / "f.tmp"));
  // WriteFileAtomic does not create folders; a missing parent makes the open of the temporary file
  // fail.
  EXPECT_FALSE(WriteFileAtomic(tmp.path() / "missing" / "f", "x", 0600));
}

TEST(StorageTest, CaFolderNames) {
  struct Case {
    const char* url;
    const char* folder;
  };
  for (const Case& c : std::vector<Case>{{"https://acme-v02.api.letsencrypt.org/directory",
                                          "acme-v02.api.letsencrypt.org_directory"},
                                         {"https://127.0.0.1:14000/dir", "127.0.0.1_14000_dir"},
                                         {"https://ca.test/../../etc/", "ca.test_.._.._etc"},
                                         {"https://", "_"},
                                         {"..", "_.."}}) {
    EXPECT_EQ(CaFolderName(c.url), c.folder) << c.url;
  }
}

TEST(OptionsTest, EnvironmentAndDefaultStorage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string storage;
  };
  // The rows go down the order of precedence: the explicit setting, XDG_DATA_HOME, HOME, then the
  // system folder. The first two also set HOME, to show that the earlier source wins.
  for (const Case& c :
       std::vector<Case>{{{{"QM_ACME_STORAGE", "/srv/acme"}, {"HOME", "/home/q"}}, "/srv/acme"},
                         {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/q"}}, "/x/quillmere/acme"},
                         {{{"HOME", "/home/q"}}, "/home/q/.local/share/quillmere/acme"},
                         {{}, "/var/lib/quillmere/acme"}}) {
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      // The second branch must be a whole optional, because nullopt and a plain string have no
      // common type for the conditional operator.
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(DefaultStorageDir(env), c.storage);
  }
  // A lookup that finds nothing shows the built-in defaults, independent of the environment the
  // test runs in.
  Options defaults = OptionsFromEnvironment([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(defaults.directory_url, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(defaults.ca_file, "");
  Options set = OptionsFromEnvironment([](std::string_view name) -> std::optional<std::string> {
    if (name == "QM_ACME_DIRECTORY_URL") return "https://127.0.0.1:14000/dir";
    if (name == "QM_ACME_CA_FILE") return "/etc/pebble.pem";
    if (name == "QM_ACME_STORAGE") return "/tmp/acme";
    return std::nullopt;
  });
  EXPECT_EQ(set.directory_url, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(set.ca_file, "/etc/pebble.pem");
  EXPECT_EQ(set.storage_dir, "/tmp/acme");
}

TEST(OptionsTest, ValidHostNames) {
  for (const char* good : {"qm.test", "a-b.c.example.com", "xn--bcher-kva.example", "A.B"}) {
    EXPECT_TRUE(ValidateHost(good)) << good;
  }
  // DNS allows 63 characters in a label, so 64 is the shortest label that is too long.
  std::string long_label = std::string(64, 'a') + ".test";
  for (const std::string& bad : std::vector<std::string>{
           "", "localhost", "*.qm.test", "qm..test", ".qm.test", "qm.test.", "-a.test", "a-.test",
           "127.0.0.1", "a_b.test", "a/b.test", "qm.test:443", long_label}) {
    EXPECT_FALSE(ValidateHost(bad)) << bad;
  }
}

TEST(RenewalTest, RenewsAThirdBeforeExpiryAtMostThirtyDays) {
  testing::TestCa ca = testing::MakeTestCa("test CA");
  PkeyPtr key = std::move(*GenerateP256Key());
  TimePoint start = TimePoint(std::chrono::seconds(1700000000));
  struct Case {
    hours lifetime;
    hours renew_before_end;
  };
  // A third of 90 days is exactly the 30-day cap, a third of 6 days is 2 days and stays below it,
  // and a third of five years, about 608 days, is cut to 30.
  for (const Case& c : std::vector<Case>{{hours(90 * 24), hours(30 * 24)},
                                         {hours(6 * 24), hours(2 * 24)},
                                         {hours(5 * 365 * 24), hours(30 * 24)}}) {
    X509Ptr leaf = testing::IssueLeaf(ca, key.get(), {"qm.test"}, {}, start, start + c.lifetime);
    // k wraps the same EVP_PKEY that key owns and is then moved away. The extra reference taken on
    // the next line pays for the second owner; without it the key would be freed twice.
    PkeyPtr k(key.get());
    EVP_PKEY_up_ref(key.get());
    std::shared_ptr<const CertifiedKey> ck = *MakeCertifiedKey(std::move(leaf), {}, std::move(k));
    EXPECT_EQ(RenewalTime(*ck), start + c.lifetime - c.renew_before_end) << c.lifetime.count();
  }
}

TEST(RenewalTest, BackoffDoublesUpToADay) {
  using std::chrono::minutes;
  struct Case {
    int failures;
    std::chrono::seconds delay;
  };
  // Eight failures give 10 · 2^7 = 1280 minutes, still under the 1440 of a day. The ninth would
  // give 2560 and is capped, and 1000 shows that the exponent stops growing.
  for (const Case& c : std::vector<Case>{{0, std::chrono::seconds(0)},
                                         {1, minutes(10)},
                                         {2, minutes(20)},
                                         {3, minutes(40)},
                                         {8, minutes(1280)},
                                         {9, hours(24)},
                                         {1000, hours(24)}}) {
    EXPECT_EQ(BackoffDelay(c.failures), c.delay) << c.failures;
  }
}

}  // namespace
}  // namespace qm::acme
