#include "settings/action_rules.h"

namespace zem::settings {
namespace {

// A Rebuild may replace its source and choose its options, and starts with the
// transfers set. A Merge goes into an existing destination: it never replaces
// the source and always transfers the records but not the schema. A Compact
// always rebuilds the nodes and transfers nothing.
constexpr ActionRules kActionRules[] = {
    {ACTION_REBUILD, OptionRule::kChoice, OptionRule::kChoice, OptionRule::kChoiceStartsSet, true},
    {ACTION_MERGE, OptionRule::kFixedClear, OptionRule::kChoice, OptionRule::kFixedSet, false},
    {ACTION_COMPACT, OptionRule::kChoice, OptionRule::kFixedSet, OptionRule::kFixedClear, false},
};

}  // namespace

const ActionRules* RulesOf(ActionId action) {
  for (const ActionRules& rules : kActionRules) {
    if (rules.action == action) return &rules;
  }
  return nullptr;
}

bool IsChoice(OptionRule rule) {
  return rule == OptionRule::kChoice || rule == OptionRule::kChoiceStartsSet;
}

std::optional<bool> StateWhenChosen(OptionRule rule) {
  if (rule == OptionRule::kChoice) return std::nullopt;
  return rule != OptionRule::kFixedClear;
}

bool FittedState(OptionRule rule, bool wanted) {
  return IsChoice(rule) ? wanted : rule == OptionRule::kFixedSet;
}

}  // namespace zem::settings
