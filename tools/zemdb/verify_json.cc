#include "tools/zemdb/verify_json.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/btree/error_codes.h"

namespace zem::zemdb {
namespace {

// Where a finding's node or record number is.
enum class NumberAt {
  kNowhere,
  kSubject,  // right after the subject's prefix: "node 12: ..."
  kText,     // after a word in the rest of the text: "free list: cycle at node 12"
};

struct Subject {
  const char* prefix;
  const char* kind;
  NumberAt node;
  NumberAt record;
};

// Longer prefixes before the shorter ones they start with.
constexpr Subject kSubjects[] = {
    {"free node ", "free-list", NumberAt::kSubject, NumberAt::kNowhere},
    {"free list:", "free-list", NumberAt::kText, NumberAt::kNowhere},
    {"node ", "node", NumberAt::kSubject, NumberAt::kNowhere},
    {"leaf ", "leaf-chain", NumberAt::kSubject, NumberAt::kNowhere},
    {"header:", "header", NumberAt::kText, NumberAt::kNowhere},
    {"record ", "record", NumberAt::kNowhere, NumberAt::kSubject},
    {"index ", "index", NumberAt::kNowhere, NumberAt::kText},
    {"key ", "index", NumberAt::kNowhere, NumberAt::kNowhere},
    {"catalog mirror:", "catalog-mirror", NumberAt::kNowhere, NumberAt::kNowhere},
    {"catalog:", "catalog", NumberAt::kNowhere, NumberAt::kNowhere},
};

// The number at the start of `text`, if there is one.
template <typename T>
std::optional<T> NumberAtStart(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The number after the first "<word> " that a digit follows, as in "root node 7".
template <typename T>
std::optional<T> NumberAfterWord(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    bool word_start = at == 0 || text[at - 1] == ' ';
    if (!word_start) continue;
    if (std::optional<T> n = NumberAtStart<T>(text.substr(at + word.size()))) return n;
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> Number(NumberAt at, std::string_view rest, std::string_view word) {
  switch (at) {
    case NumberAt::kSubject:
      return NumberAtStart<T>(rest);
    case NumberAt::kText:
      return NumberAfterWord<T>(rest, word);
    case NumberAt::kNowhere:
      break;
  }
  return std::nullopt;
}

const char* StatusName(VerifyStatus status) {
  switch (status) {
    case VerifyStatus::kClean:
      return "clean";
    case VerifyStatus::kDamaged:
      return "damaged";
    case VerifyStatus::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

}  // namespace

FindingInfo ClassifyFinding(const std::string& text) {
  std::string_view view = text;
  FindingInfo info;
  // The last line of a cut list: "... and 12 more findings".
  constexpr std::string_view kMore = "... and ";
  if (view.starts_with(kMore)) {
    info.kind = "omitted";
    info.omitted = NumberAtStart<uint64_t>(view.substr(kMore.size()));
    return info;
  }
  // "37 node(s) neither in the tree nor free, first 12".
  if (view.find(" node(s) neither in the tree nor free") != std::string_view::npos) {
    info.kind = "unreachable";
    info.node = NumberAfterWord<uint32_t>(view, "first ");
    return info;
  }
  for (const Subject& s : kSubjects) {
    if (!view.starts_with(s.prefix)) continue;
    std::string_view rest = view.substr(std::strlen(s.prefix));
    info.kind = s.kind;
    info.node = Number<uint32_t>(s.node, rest, "node ");
    info.record = Number<int32_t>(s.record, rest, "record ");
    // A node that fails its checksum, wherever it is: "node 12: <checksum text>".
    std::size_t colon = view.find(": ");
    if (info.node && colon != std::string_view::npos && s.node == NumberAt::kSubject &&
        view.substr(colon + 2) == btree::ErrorText(btree::kErrChecksum)) {
      info.kind = "checksum";
    }
    return info;
  }
  return info;
}

nlohmann::ordered_json VerifyJson(const std::string& path, const VerifyOutcome& outcome) {
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  for (const std::string& text : outcome.findings) {
    FindingInfo info = ClassifyFinding(text);
    nlohmann::ordered_json finding = {{"kind", info.kind}};
    if (info.node) finding["node"] = *info.node;
    if (info.record) finding["record"] = *info.record;
    if (info.omitted) finding["count"] = *info.omitted;
    finding["text"] = text;
    findings.push_back(std::move(finding));
  }
  nlohmann::ordered_json result = {
      {"file", path}, {"status", StatusName(outcome.status)}, {"findings", std::move(findings)}};
  if (outcome.status == VerifyStatus::kUnreadable) result["cause"] = outcome.cause;
  return result;
}

}  // namespace zem::zemdb
