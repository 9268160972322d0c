/*
 * Checks the start time's format and the wording of the start line at one fixed instant, under
 * time zones set through the TZ variable, so the results don't depend on the machine's own zone.
 */
#include "job/job_start_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "settings/rebuild_settings.h"

namespace zem::job {
namespace {

// Runs with the zone set to `zone` and restores the one before.
class ZoneTest : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed TZ; localtime_r need not re-read it by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // TZ was not set before, which differs from being set to an empty string.
      unsetenv("TZ");
    }
    tzset();
  }
  // Copied while the fixture is constructed, before a test body can call Use(), as setenv may
  // invalidate getenv's pointer.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(ZoneTest, TimeIsIsoWithTheZonesOffset) {
  const std::time_t when = 1797868683;  // 2026-12-21T15:58:03Z
  Use("UTC0");
  EXPECT_EQ(IsoLocalTime(when), "2026-12-21T15:58:03+00:00");
  // POSIX zone strings count hours west of UTC as positive, so -1 lies east: 15:58 becomes 16:58.
  Use("CET-1");
  EXPECT_EQ(IsoLocalTime(when), "2026-12-21T16:58:03+01:00");
  Use("<-0330>3:30");
  EXPECT_EQ(IsoLocalTime(when), "2026-12-21T12:28:03-03:30");
}

TEST_F(ZoneTest, LineNamesTheActionAndThePaths) {
  Use("UTC0");
  const std::time_t when = 1797868683;
  const std::string at = "Job started 2026-12-21T15:58:03+00:00: ";
  EXPECT_EQ(JobStartLine({settings::ACTION_REBUILD, false, "/d/a.dat", "/e/b.dat"}, when),
            at + "Rebuild of /d/a.dat into /e/b.dat");
  EXPECT_EQ(JobStartLine({settings::ACTION_COMPACT, true, "/d/a.dat", "/d/a00001.dat"}, when),
            at + "Compact of /d/a.dat in place, back-up /d/a00001.dat");
  EXPECT_EQ(JobStartLine({settings::ACTION_MERGE, false, "/d/a.dat", "/e/b.dat"}, when),
            at + "Merge of /d/a.dat into /e/b.dat");
}

}  // namespace
}  // namespace zem::job
