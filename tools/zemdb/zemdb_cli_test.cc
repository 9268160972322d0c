/*
 * Runs zemdb commands through Zemdb() on files in a temporary folder and checks the exit code
 * together with the text on out and err. The first test carries one generated file through
 * inspection, damage and detection, so its steps depend on their order. The others cover unusable
 * files, a file cut down to its header, and malformed command lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/os/os_test_support.h"
#include "tools/zemdb/cli.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/exit_codes.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

class ZemdbCliTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no command runs without a
  // folder.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TestFolder dir_;
};

TEST_F(ZemdbCliTest, GenerateVerifyDamageVerify) {
  std::string path = dir_.File("demo.dat");
  CliRun gen = Zemdb({"gen", path, "--records", "3000", "--delete-fraction", "0.1", "--seed", "7",
                      "--tables", "4", "--schema", "tresko"});
  // Fatal, because every later step reads this file.
  ASSERT_EQ(gen.code, kExitOk) << gen.err;
  // A fraction of 0.1 of 3000 records is 300 deleted, which leaves the 2700 that info must report
  // below.
  EXPECT_NE(gen.out.find("3000 records inserted, 300 deleted"), std::string::npos) << gen.out;

  // The refusal must also leave the file alone: the record count checked next is still that of the
  // first run, not 10.
  CliRun again = Zemdb({"gen", path, "--records", "10"});
  EXPECT_EQ(again.code, kExitFailure);
  EXPECT_NE(again.err.find(path), std::string::npos);
  EXPECT_NE(again.err.find("refusing to overwrite"), std::string::npos) << again.err;

  CliRun info = Zemdb({"info", path});
  EXPECT_EQ(info.code, kExitOk) << info.err;
  for (const char* text : {"record count:       2700", "schema name:        TRESKO.DAT", "(valid)",
                           "suppliers (id 4)", "composite (city, name)"}) {
    EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
  }

  // Establishes that the file passes before it is damaged, so the checksum finding at the end can
  // be put down to the damage command.
  CliRun clean = Zemdb({"verify", path});
  EXPECT_EQ(clean.code, kExitOk);
  EXPECT_NE(clean.out.find("clean"), std::string::npos);

  CliRun dump = Zemdb({"dump", path, "--format", "csv", "--table", "items"});
  EXPECT_EQ(dump.code, kExitOk) << dump.err;
  // rfind limited to position 0 is a prefix test: the column header must be the very first output.
  EXPECT_EQ(dump.out.rfind("table,record,sku,", 0), 0u) << dump.out.substr(0, 80);

  CliRun damage = Zemdb({"damage", path, "--what", "corrupt-root"});
  EXPECT_EQ(damage.code, kExitOk) << damage.err;
  EXPECT_NE(damage.out.find("root node"), std::string::npos);

  CliRun damaged = Zemdb({"verify", path});
  EXPECT_EQ(damaged.code, kExitDamaged);
  EXPECT_NE(damaged.out.find("checksum"), std::string::npos) << damaged.out;
}

TEST_F(ZemdbCliTest, BadFilesGiveOneClearLineAndNoCrash) {
  std::string empty = dir_.File("empty.dat");
  // Opening and closing the stream is enough to create a file of zero length.
  std::ofstream(empty).close();
  std::string noise = dir_.File("noise.dat");
  {
    std::ofstream out(noise, std::ios::binary);
    // The fixed start value gives the same bytes on each run, and uint32_t arithmetic wraps by
    // definition. The shift picks bits 16 to 23, since the low bits of this kind of generator
    // repeat after short periods.
    uint32_t x = 12345;
    for (int i = 0; i < 40000; ++i) out.put(char((x = x * 1103515245 + 12345) >> 16));
  }
  std::string header_only = dir_.File("header.dat");
  ASSERT_EQ(Zemdb({"gen", dir_.File("src.dat"), "--records", "100"}).code, kExitOk);
  std::filesystem::copy_file(dir_.File("src.dat"), header_only);
  // Keeps the first 8192 bytes of a valid database, so the header stays readable while the nodes
  // it counts are gone.
  std::filesystem::resize_file(header_only, 8192);
  std::string folder = dir_.File("folder.dat");
  std::filesystem::create_directory(folder);

  // missing.dat is deliberately never created; the other three were set up above.
  static const struct {
    const char* file;
    const char* cause;
  } kFiles[] = {{"missing.dat", "no such file"},
                {"empty.dat", "not a database file"},
                {"noise.dat", "not a database file"},
                {"folder.dat", "is a directory"}};
  static const std::vector<std::vector<std::string>> kCommands = {
      {"info"}, {"verify"}, {"dump"}, {"damage", "--what", "flip-bytes"}};
  for (const auto& f : kFiles) {
    for (const auto& command : kCommands) {
      std::vector<std::string> args = command;
      // The path goes right after the command name, so {"damage", "--what", "flip-bytes"} becomes
      // damage, path, --what, flip-bytes. args is a copy, which keeps the table intact for the
      // next file.
      args.insert(args.begin() + 1, dir_.File(f.file));
      CliRun run = Zemdb(args);
      EXPECT_EQ(run.code, kExitFailure) << command[0] << " " << f.file;
      EXPECT_NE(run.err.find(dir_.File(f.file) + ": " + f.cause), std::string::npos)
          << command[0] << " " << f.file << ": " << run.err;
      // Exactly one newline means a single message, with no second error or usage text after it.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }

  // A header without its nodes: a damaged database, not an unreadable one.
  EXPECT_EQ(Zemdb({"verify", header_only}).code, kExitDamaged);
  // info still succeeds on the header alone, while dump has no records to read and must fail.
  EXPECT_EQ(Zemdb({"info", header_only}).code, kExitOk);
  EXPECT_EQ(Zemdb({"dump", header_only}).code, kExitFailure);
}

TEST_F(ZemdbCliTest, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"gen", dir_.File("x.dat")},
           {"gen", dir_.File("x.dat"), "--records", "ten"},
           {"gen", dir_.File("x.dat"), "--records", "5", "--schema", "ledger"},
           {"dump", dir_.File("x.dat"), "--format", "xml"},
           {"damage", dir_.File("x.dat"), "--what", "all"},
           {"frobnicate"}}) {
    CliRun run = Zemdb(args);
    EXPECT_EQ(run.code, kExitFailure);
    EXPECT_FALSE(run.err.empty());
  }
  // The gen calls with absent or invalid options must be rejected before any output file is
  // created.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x.dat")));
  EXPECT_EQ(Zemdb({"--help"}).code, kExitOk);
}

}  // namespace
}  // namespace zem::zemdb
