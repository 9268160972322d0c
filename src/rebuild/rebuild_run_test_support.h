// A fixture that runs the rebuild procedure on "clients.dat" in a fresh
// folder and keeps what it logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "platform/btree/engine_api.h"
#include "rebuild/rebuild_procedure.h"
#include "resources/resource_ids.h"

namespace zem::rebuild::testing {

class RebuildRunTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    source_ = (dir_ / "clients.dat").string();
    temporary_ = (dir_ / "clients.$$$").string();
  }

  // Runs a rebuild (a compact with `compact`) of `path`, the source when
  // empty, and returns its result. lines_ holds every line the test has
  // logged so far, run_lines_ this run's alone.
  int32_t Run(bool compact = false, const std::string& path = "") {
    btree::EngineContext context = 0;
    btree::DBInit(&context);
    const std::string file = path.empty() ? source_ : path;
    int32_t rc = RebuildIndexTree(
        &context, NodeStageRequest{file.c_str(), compact ? 1 : 0, {}, leaf_plan_memory_},
        &node_stage_);
    btree::DBDone(&context);
    channel::testing::DrainAll(view_);
    lines_ = view_.Lines(res::IDC_LOG_LIST);
    run_lines_.assign(lines_.begin() + long(std::min(seen_, lines_.size())), lines_.end());
    seen_ = lines_.size();
    return rc;
  }
  bool Logged(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Lines that begin with `prefix`, among every line of the test or among
  // the last run's.
  int CountLines(const std::string& prefix) const { return Count(lines_, prefix); }
  int CountRunLines(const std::string& prefix) const { return Count(run_lines_, prefix); }

  std::string source_;
  std::string temporary_;
  std::vector<std::string> lines_;
  std::vector<std::string> run_lines_;
  NodeStageCounts node_stage_;  // what the last run found
  // What the runs' plans of the leaves may take (small: planned along the tree).
  std::size_t leaf_plan_memory_ = kLeafPlanMemory;

 private:
  static int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::size_t seen_ = 0;
};

}  // namespace zem::rebuild::testing
