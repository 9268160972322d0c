#include "job/lost_and_found.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "job/salvage_report.h"
#include "platform/os/os_test_support.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;
using os::testing::ReadText;
using os::testing::WriteText;

class LostAndFoundTest : public os::testing::FolderTest {
 protected:
  // Every entry of the folder: a link's target, a folder, a file's bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_symlink()) {
        entries[name] = "link to " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        entries[name] = "folder";
      } else {
        entries[name] = ReadText(entry.path().string());
      }
    }
    return entries;
  }
};

// Whatever lies under a lost-and-found name (the result itself through a
// link, another database, an earlier lost-and-found file, a link to nowhere,
// a folder) stays as it was; the records go under the first free name.
TEST_F(LostAndFoundTest, NeverReplacesWhatIsUnderItsName) {
  const std::string result = Path("orders.dat");
  const std::string lost = result + ".lost";
  struct Case {
    const char* name;
    std::function<void()> occupy;  // what is beside the result before the job
    std::string expected;          // where the records go
  };
  const Case cases[] = {
      {"nothing", [] {}, lost},
      {"a link to the result", [&] { fs::create_symlink(result, lost); }, lost + ".2"},
      {"another database", [&] { WriteText(lost, "database bytes"); }, lost + ".2"},
      {"a link to nowhere", [&] { fs::create_symlink(Path("gone.dat"), lost); }, lost + ".2"},
      {"a folder", [&] { fs::create_directory(lost); }, lost + ".2"},
      {"two earlier files",
       [&] {
         WriteText(lost, "first");
         WriteText(lost + ".2", "second");
       },
       lost + ".3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    WriteText(result, "the result's bytes");
    c.occupy();
    const auto before = Snapshot();

    LostAndFoundWriter writer(result);
    RescuedRecord record;
    record.record = 7;
    record.reason = "chunks-missing";
    record.chunks.push_back({0, false, "abc"});
    ASSERT_TRUE(writer.Add(record));
    std::string path, error;
    ASSERT_TRUE(writer.Finish(&path, &error)) << error;
    EXPECT_EQ(path, c.expected);

    auto after = Snapshot();
    EXPECT_EQ(after.erase(fs::path(path).filename().string()), 1u);
    EXPECT_EQ(after, before);
    std::vector<int32_t> read;
    ASSERT_TRUE(ReadLostAndFound(
        path, [&](const RescuedRecord& r) { read.push_back(r.record); }, &error))
        << error;
    EXPECT_EQ(read, std::vector<int32_t>{7});
  }
}

// A report named by the time never takes the name of a file that exists,
// the report of a job that ended in the same second included.
TEST_F(LostAndFoundTest, ANewReportNameIsAlwaysFree) {
  for (int i = 0; i < 4; ++i) {
    const std::string path = NewReportPath(dir_.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    WriteText(path, "earlier report");
  }
}

}  // namespace
}  // namespace zem::job
