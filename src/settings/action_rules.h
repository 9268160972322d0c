// What each action fixes about the options of a job. The configuration
// dialog enables and sets its check boxes by these rules; zemdb refuses the
// flags that contradict them and sets the other options by them.
#pragma once

#include <optional>

#include "settings/rebuild_settings.h"

namespace zem::settings {

// How an action treats one option.
enum class OptionRule {
  kChoice,           // the operator's choice, kept when the action is chosen
  kChoiceStartsSet,  // the operator's choice, set when the action is chosen
  kFixedSet,         // always set under the action
  kFixedClear,       // always clear under the action
};

struct ActionRules {
  ActionId action;
  OptionRule replace;
  OptionRule rebuild_nodes;
  OptionRule transfer_records;
  // Transfer schema is never chosen on its own: true when it goes with
  // transfer records, false when it is always clear.
  bool schema_with_records;
};

// The rules of `action`; null for a value that is no action.
const ActionRules* RulesOf(ActionId action);

// Whether the operator may change an option under `rule`.
bool IsChoice(OptionRule rule);

// The state an option takes when its action is chosen; nullopt when it keeps
// its own.
std::optional<bool> StateWhenChosen(OptionRule rule);

// The state an option takes under `rule` when `wanted` is asked for: the
// fixed state, or `wanted` when the option is a choice.
bool FittedState(OptionRule rule, bool wanted);

}  // namespace zem::settings
