// Renumbering: the new number of every old one, from bitmaps while the
// stretches are few and from one number per old one after (or from the
// start, for few old numbers).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "platform/btree/stored_entries.h"

namespace zem::btree {
namespace {

// Old numbers 1..highest spread over `tables` tables at random; each table's
// copied records (all but every `skip`th old number) get the next numbers in
// turn, table after table, as a merge gives them; before every `gap`th
// record a number is left unused, which starts a new stretch.
struct Plan {
  const char* what;
  int32_t highest;
  int tables;
  int skip;
  int gap;
  std::size_t stretches;  // at least
  std::size_t dense_up_to = 0;
};

TEST(RenumberingTest, EveryOldNumberMapsAsNoted) {
  const std::vector<Plan> plans = {
      {"one table, every record", 5000, 1, 0, 0, 1},
      {"three interleaved tables, some records not copied", 20000, 3, 7, 0, 3},
      {"stretches break where a number is left unused", 20000, 2, 5, 1500, 10},
      {"more stretches than bitmaps are kept for", 30000, 40, 3, 0, 40},
      {"few old numbers: one new number each", 20000, 3, 7, 1500, 3, 20000},
  };
  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.what);
    std::mt19937 random(7);
    std::vector<int> table_of(std::size_t(plan.highest) + 1);
    for (int32_t old = 1; old <= plan.highest; ++old) {
      table_of[std::size_t(old)] = int(random() % unsigned(plan.tables));
    }
    Renumbering renumber;
    renumber.Prepare(plan.highest, plan.dense_up_to);
    std::map<int32_t, int32_t> expected;
    int32_t next = 100;
    int given = 0;
    for (int t = 0; t < plan.tables; ++t) {
      for (int32_t old = 1; old <= plan.highest; ++old) {
        if (table_of[std::size_t(old)] != t || (plan.skip != 0 && old % plan.skip == 0)) continue;
        if (plan.gap != 0 && ++given % plan.gap == 0) ++next;
        renumber.Note(old, next);
        expected[old] = next++;
      }
    }
    renumber.Note(plan.highest + 1, next);  // outside the range: left unmapped
    for (int32_t old = -1; old <= plan.highest + 2; ++old) {
      const auto e = expected.find(old);
      ASSERT_EQ(renumber.NewNumber(old), e == expected.end() ? 0 : e->second) << "old " << old;
    }
    EXPECT_GE(renumber.stretches.size(), plan.stretches);
  }
}

}  // namespace
}  // namespace zem::btree
