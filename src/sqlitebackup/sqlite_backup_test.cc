/*
 * Runs the backup functions on real files in a temporary directory that each test gets for itself.
 * The tests cover a copy made while another thread inserts rows, the refusal to write over
 * existing files, the cleanup after failures, and the detection of damaged or shortened data. The
 * first test restores its copy with the gunzip and sqlite3 programs, so both must be on the path
 * of the machine that runs it.
 */
#include "sqlitebackup/sqlite_backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/sqlite.h"

namespace qm::sqlitebackup {
namespace {

namespace fs = std::filesystem;

class SqliteBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qm_sqlitebackup_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SqliteBackupTest, CopiesALiveWalDatabaseAndGunzipRestoresIt) {
  auto db = sql::Db::Open(dir_ + "/db.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x TEXT);"));
  // These rows start with "row ", unlike the writer's 'later', so the final count is exactly 2000
  // however many inserts the snapshot caught.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*db)->Run("INSERT INTO t VALUES (?)", {"row " + std::to_string(i)}));
  // A writer keeps going while the copy is made; the copy is one consistent snapshot.
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) (void)(*db)->Run("INSERT INTO t VALUES ('later')");
  });
  Status st = CopyDatabase(dir_ + "/db.db", dir_ + "/copy.db");
  // The writer is stopped and joined before the status is asserted: a failing ASSERT returns at
  // once, and destroying a thread that is still joinable ends the program.
  stop = true;
  writer.join();
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(GzipFile(dir_ + "/copy.db", dir_ + "/copy.db.gz"));

  // The && chain and grep -qx make the command return 0 only if unpacking works and a line of the
  // check's output is exactly "ok".
  std::string cmd = "cd '" + dir_ + "' && gunzip -c copy.db.gz > restored.db && sqlite3 restored.db "
                    "'PRAGMA integrity_check' | grep -qx ok";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto restored = sql::Db::Open(dir_ + "/restored.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(restored);
  auto row = (*restored)->QueryRow("SELECT count(*) AS n FROM t WHERE x LIKE 'row %'");
  EXPECT_EQ((*row)->Int("n"), 2000);
}

TEST_F(SqliteBackupTest, FailuresLeaveNoPartialFileAndNeverTouchAnExistingOne) {
  EXPECT_FALSE(CopyDatabase(dir_ + "/missing.db", dir_ + "/copy.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/copy.db"));
  EXPECT_FALSE(GzipFile(dir_ + "/missing.db", dir_ + "/out.gz"));
  EXPECT_FALSE(fs::exists(dir_ + "/out.gz"));

  auto db = sql::Db::Open(dir_ + "/db.db");
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)"));
  { std::ofstream(dir_ + "/taken") << "keep me"; }
  EXPECT_FALSE(CopyDatabase(dir_ + "/db.db", dir_ + "/taken"));
  EXPECT_FALSE(GzipFile(dir_ + "/db.db", dir_ + "/taken"));
  // "keep me" is 7 bytes, so an unchanged size shows that neither call cut the file short or added
  // to it.
  EXPECT_EQ(fs::file_size(dir_ + "/taken"), 7u);
  // Not a database at all.
  EXPECT_FALSE(CopyDatabase(dir_ + "/taken", dir_ + "/copy.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/copy.db"));
}

TEST_F(SqliteBackupTest, GunzipAndTheIntegrityCheckTellAGoodCopyFromADamagedOne) {
  auto db = sql::Db::Open(dir_ + "/db.db");
  // The open transaction puts the 3000 inserts into one commit instead of one each.
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x TEXT); CREATE INDEX tx ON t (x); BEGIN"));
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE((*db)->Run("INSERT INTO t VALUES (?)", {"row " + std::to_string(i)}));
  ASSERT_TRUE((*db)->Exec("COMMIT"));
  // Lets go of the connection before the file is read as raw bytes.
  db->reset();
  ASSERT_TRUE(GzipFile(dir_ + "/db.db", dir_ + "/db.db.gz"));
  ASSERT_TRUE(GunzipFile(dir_ + "/db.db.gz", dir_ + "/back.db"));
  EXPECT_TRUE(CheckIntegrity(dir_ + "/back.db"));
  EXPECT_FALSE(GunzipFile(dir_ + "/db.db.gz", dir_ + "/back.db"));  // never over a file

  // A page of the index overwritten: the file opens, the check finds it.
  fs::copy_file(dir_ + "/db.db", dir_ + "/damaged.db");
  {
    // Opening with both in and out keeps the content; out alone would empty the file.
    std::fstream f(dir_ + "/damaged.db", std::ios::in | std::ios::out | std::ios::binary);
    // Starts three blocks of 4096 bytes before the end and overwrites one of them, so the file
    // keeps its size and the last two blocks stay as they were.
    f.seekp(static_cast<std::streamoff>(fs::file_size(dir_ + "/damaged.db") - 4096 * 3));
    f << std::string(4096, '\x5a');
  }
  auto st = CheckIntegrity(dir_ + "/damaged.db");
  ASSERT_FALSE(st);
  // The phrase is in the message whether the check lists findings or breaks off with an error, so
  // either outcome passes.
  EXPECT_NE(st.error().message.find("fails the integrity check"), std::string::npos) << st.error().message;

  // Not gzip, and gzip cut short: errors, and no output left.
  EXPECT_FALSE(GunzipFile(dir_ + "/db.db", dir_ + "/x.db"));
  std::string gz;
  {
    std::ifstream f(dir_ + "/db.db.gz", std::ios::binary);
    gz.assign(std::istreambuf_iterator<char>(f), {});
  }
  { std::ofstream(dir_ + "/cut.gz", std::ios::binary) << gz.substr(0, gz.size() / 2); }
  // The first half still begins with the gzip magic, so the failure comes after the output has
  // been created, and the next line proves that it was removed.
  EXPECT_FALSE(GunzipFile(dir_ + "/cut.gz", dir_ + "/x.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/x.db"));
}

}  // namespace
}  // namespace qm::sqlitebackup
