/*
 * Runs SplitLogLine on a table of lines and widths and checks the exact entries, their byte
 * lengths and the way back through JoinLogEntries. Each SplitCase becomes one test that carries
 * its `name`. The expected entries include the indent, which counts towards the width.
 */
#include "channel/log_line_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::channel {
namespace {

struct SplitCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string line;
  std::size_t width;
  std::vector<std::string> entries;
};

class SplitLogLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLogLineTest, EntriesFitAndJoinToTheLine) {
  const SplitCase& c = GetParam();
  const std::vector<std::string> entries = SplitLogLine(c.line, c.width);
  EXPECT_EQ(entries, c.entries);
  for (const std::string& entry : entries) EXPECT_LE(entry.size(), c.width);
  EXPECT_EQ(JoinLogEntries(entries), std::vector<std::string>{c.line});
}

// With width 14 the path could fill 14 bytes, but the separator before byte 10 lies past the half
// and sets the break there. With width 8 the space at byte 1 is too early, so the cut falls at 8
// and later entries carry at most 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitLogLineTest,
    ::testing::Values(SplitCase{"Fits", "Records: 12", 20, {"Records: 12"}},
                      SplitCase{"ExactlyFits", "0123456789", 10, {"0123456789"}},
                      SplitCase{"BreaksAfterASpace",
                                "Back-up kept as client01.dat",
                                16,
                                {"Back-up kept as ", "  client01.dat"}},
                      SplitCase{"BreaksAfterAPathSeparator",
                                "/srv/data/clients.dat",
                                14,
                                {"/srv/data/", "  clients.dat"}},
                      SplitCase{"NoBreakInTheFirstHalfCutsAtTheWidth",
                                "a bcdefghijklmnop",
                                8,
                                {"a bcdefg", "  hijklm", "  nop"}},
                      // "ö" is two bytes: the cut falls before it rather than through it.
                      SplitCase{"NeverInsideAUtf8Character",
                                "K\xC3\xB6\xC3\xB6\xC3\xB6",
                                4,
                                {"K\xC3\xB6", "  \xC3\xB6", "  \xC3\xB6"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zem::channel
