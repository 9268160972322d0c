// The progress line of the terminal: the node stage's percentage is worked
// out from the posted stage and counter, not from the labels' texts.
#include "tools/zemdb/terminal_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_test_support.h"
#include "channel/progress_commands.h"

namespace zem::zemdb {
namespace {

using Commands = std::vector<std::pair<int, std::intptr_t>>;

// Applies each command and then what its handler posted (the counter
// resets) through the view, as the job commands drain the queue.
void Apply(TerminalView& view, const Commands& commands) {
  const channel::CommandSink sink = [&view](int id, std::intptr_t value) {
    view.HandleCommand(id, value);
  };
  for (const auto& [id, value] : commands) {
    view.HandleCommand(id, value);
    while (channel::DrainPostedItems(view, channel::MainWindowQueue(), sink) > 0) {
    }
  }
}

// The progress line as the terminal last drew it.
std::string LastLine(const std::string& progress) {
  const std::string clear = "\r\033[K";
  const std::size_t at = progress.rfind(clear);
  return at == std::string::npos ? progress : progress.substr(at + clear.size());
}

TEST(TerminalViewTest, NodeStageShowsItsShareOfTheSourceNodes) {
  using namespace channel;
  static const struct {
    const char* what;
    Commands commands;
    std::string shown;  // the line starts with it
    std::string share;  // the node stage's figures; empty: none shown
  } kCases[] = {
      {"node stage",
       {{CMD_NODE_PHASE, 0}, {CMD_SET_COUNTER1, 50}},
       "Transferring node       50  Nodes transferred        0",
       " 25% of 200 nodes"},
      {"node stage, further on",
       {{CMD_NODE_PHASE, 0}, {CMD_SET_COUNTER1, 50}, {CMD_SET_COUNTER1, 150}},
       "Transferring node      150",
       " 75% of 200 nodes"},
      {"node stage announced again",
       {{CMD_NODE_PHASE, 0}, {CMD_SET_COUNTER1, 100}, {CMD_NODE_PHASE, 0}},
       "Transferring node        0",
       "  0% of 200 nodes"},
      {"record stage after the nodes",
       {{CMD_NODE_PHASE, 0}, {CMD_SET_COUNTER1, 50}, {CMD_RECORD_PHASE, 0}, {CMD_SET_COUNTER1, 7}},
       "Records read        7  Records transferred        0",
       ""},
      {"schema stage", {{CMD_NODE_PHASE, 0}, {CMD_SCHEMA_PHASE, 0}}, "Transferring schema... ", ""},
  };
  for (const auto& c : kCases) {
    std::ostringstream log, progress;
    TerminalView view(log, &progress, 200);
    Apply(view, c.commands);
    const std::string line = LastLine(progress.str());
    EXPECT_EQ(line.rfind(c.shown, 0), 0u) << c.what << ": " << line;
    if (c.share.empty()) {
      EXPECT_EQ(line.find("% of"), std::string::npos) << c.what << ": " << line;
    } else {
      EXPECT_NE(line.find(c.share), std::string::npos) << c.what << ": " << line;
    }
    EXPECT_TRUE(log.str().empty()) << c.what;
  }
  channel::testing::ResetChannelGlobals();
}

}  // namespace
}  // namespace zem::zemdb
