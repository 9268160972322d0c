// Database::Verify: a full walk of the file that reports every inconsistency
// it finds instead of stopping at the first.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog_mirror.h"
#include "catalog_rows.h"
#include "database.h"
#include "error_codes.h"
#include "key_codec.h"
#include "payload.h"

namespace zem::btree {
namespace {

constexpr std::size_t kMaxFindings = 200;

// An owned copy of an entry's ordering key (for bounds between nodes).
struct OwnedKey {
  uint8_t key_number = 0;
  std::string key;
  int32_t record = 0;
  uint8_t chunk = 0;
  EntryKey view() const {
    return EntryKey{key_number, reinterpret_cast<const uint8_t*>(key.data()), uint8_t(key.size()),
                    record, chunk};
  }
  static OwnedKey Of(const EntryKey& k) {
    return OwnedKey{k.key_number, std::string(reinterpret_cast<const char*>(k.key), k.key_length),
                    k.record, k.chunk};
  }
};

class Verifier {
 public:
  Verifier(Database& db, std::vector<std::string> catalog_findings)
      : db_(db), pager_(db.pager()), catalog_findings_(std::move(catalog_findings)) {}

  std::vector<std::string> Run() {
    if (pager_.writable()) {
      int rc = pager_.Flush();  // so that the file holds every node the header claims
      if (rc != kOk) Report("flush before the check failed: %s", ErrorText(rc));
    }
    const HeaderFields& f = pager_.fields();
    if (f.open_marker == kOpenMarker && !pager_.writable()) {
      Report("header: file was not closed cleanly (open-for-update marker set)");
    }
    if (f.engine_version != kEngineVersion) Report("header: unknown engine version %u", f.engine_version);
    if (f.node_count > pager_.nodes_on_disk()) {
      Report("header: claims %u nodes, the file holds %u (truncated)", f.node_count,
             pager_.nodes_on_disk());
    }
    if (f.custom_length < 0 || f.custom_length > int32_t(kCustomHeaderSize)) {
      Report("header: custom-header length %d out of range", f.custom_length);
    }
    in_tree_.assign(f.node_count, false);
    if (f.root >= f.node_count) {
      Report("header: root node %u past the last node", f.root);
    } else if (f.height < 1 || f.height > kMaxTreeHeight) {
      Report("header: tree height %u out of range", f.height);
    } else {
      Walk(f.root, f.height - 1, nullptr, nullptr, 0);
      CheckLeafChain();
    }
    CheckFreeList();
    CheckLostNodes();
    CheckRecords();
    CheckIndexes();
    findings_.insert(findings_.end(), catalog_findings_.begin(), catalog_findings_.end());
    if (findings_.size() > kMaxFindings) {
      std::size_t more = findings_.size() - kMaxFindings;
      findings_.resize(kMaxFindings);
      findings_.push_back("... and " + std::to_string(more) + " more findings");
    }
    return findings_;
  }

 private:
  template <typename... Args>
  void Report(const char* format, Args... args) {
    char line[512];
    if constexpr (sizeof...(Args) == 0) {
      std::snprintf(line, sizeof(line), "%s", format);
    } else {
      std::snprintf(line, sizeof(line), format, args...);
    }
    findings_.emplace_back(line);
  }

  void Walk(uint32_t n, int level, const OwnedKey* low, const OwnedKey* high, int depth) {
    if (n >= in_tree_.size()) {
      Report("node %u: child number past the last node", n);
      return;
    }
    if (in_tree_[n]) {
      Report("node %u: reached twice in the tree", n);
      return;
    }
    in_tree_[n] = true;
    pager_.BeginOperation();
    uint8_t* image = nullptr;
    int rc = pager_.Get(n, &image);
    if (rc != kOk) {
      Report("node %u: %s", n, ErrorText(rc));
      if (level == 0) leaves_.push_back(kNoNode);  // keeps the chain check aligned
      return;
    }
    uint8_t node[kNodeSize];
    std::copy(image, image + kNodeSize, node);
    if (NodeLevel(node) != level) {
      Report("node %u: level %u where %d was expected", n, NodeLevel(node), level);
      if (NodeLevel(node) == kLevelFree || level == 0 || NodeLevel(node) == 0) return;
    }
    NodeLayout layout;
    if (!layout.Parse(node)) {
      Report("node %u: entries do not fit the key area", n);
      return;
    }
    for (int i = 0; i < layout.count(); ++i) {
      const uint8_t* e = layout.entry(node, i);
      EntryKey k = KeyOfEntry(e);
      if (k.key_number < 1 || k.key_number > kMaxKeyNumber || e[kEntryLength] > kMaxEntryLength ||
          EntryDataLength(e) < 0) {
        Report("node %u: entry %d breaks the entry layout", n, i);
        return;
      }
      if (i > 0 && CompareKeys(KeyOfEntry(layout.entry(node, i - 1)), k) >= 0) {
        Report("node %u: entries %d and %d out of order", n, i - 1, i);
      }
      if ((low && CompareKeys(k, low->view()) < 0) || (high && CompareKeys(k, high->view()) >= 0)) {
        Report("node %u: entry %d outside the range its parent gives", n, i);
      }
      if (level == 0 && !(EntryFlags(e) & kFlagLast) && EntryDataLength(e) != kMaxKeyPlusData) {
        Report("node %u: entry %d continues a record but holds %d data bytes", n, i,
               EntryDataLength(e));
      }
      if (level > 0 && EntryDataLength(e) != 4) {
        Report("node %u: separator %d has no child number", n, i);
        return;
      }
    }
    if (level == 0) {
      if (layout.count() == 0 && depth > 0) Report("node %u: empty leaf below the root", n);
      leaves_.push_back(n);
      next_of_.emplace(n, NodeNextLeaf(node));
      return;
    }
    if (depth >= kMaxTreeHeight) {
      Report("node %u: tree deeper than %d levels", n, kMaxTreeHeight);
      return;
    }
    std::vector<OwnedKey> seps;
    std::vector<uint32_t> children{NodeDownLink(node)};
    for (int i = 0; i < layout.count(); ++i) {
      seps.push_back(OwnedKey::Of(KeyOfEntry(layout.entry(node, i))));
      children.push_back(EntryChild(layout.entry(node, i)));
    }
    for (std::size_t c = 0; c < children.size(); ++c) {
      const OwnedKey* lo = c == 0 ? low : &seps[c - 1];
      const OwnedKey* hi = c < seps.size() ? &seps[c] : high;
      Walk(children[c], level - 1, lo, hi, depth + 1);
    }
  }

  void CheckLeafChain() {
    for (std::size_t i = 0; i < leaves_.size(); ++i) {
      if (leaves_[i] == kNoNode) continue;
      uint32_t expected = i + 1 < leaves_.size() ? leaves_[i + 1] : kNoNode;
      uint32_t actual = next_of_[leaves_[i]];
      if (expected != kNoNode && actual != expected) {
        Report("leaf %u: next leaf is %u, the tree says %u", leaves_[i], actual, expected);
      } else if (expected == kNoNode && i + 1 == leaves_.size() && actual != kNoNode) {
        Report("leaf %u: last leaf does not end the leaf chain (next %u)", leaves_[i], actual);
      }
    }
  }

  void CheckFreeList() {
    const HeaderFields& f = pager_.fields();
    std::set<uint32_t> seen;
    uint32_t n = f.free_head;
    while (n != kNoNode) {
      if (n >= f.node_count) {
        Report("free list: node %u past the last node", n);
        break;
      }
      if (!seen.insert(n).second) {
        Report("free list: cycle at node %u", n);
        break;
      }
      if (in_tree_[n]) Report("free list: node %u is also in the tree", n);
      pager_.BeginOperation();
      uint8_t* image = nullptr;
      int rc = pager_.Get(n, &image);
      if (rc != kOk) {
        Report("free node %u: %s", n, ErrorText(rc));
        break;
      }
      if (NodeLevel(image) != kLevelFree) Report("free list: node %u is not marked free", n);
      in_free_.insert(n);
      n = NodeNextLeaf(image);
    }
    if (seen.size() != f.free_count) {
      Report("free list: header counts %u free nodes, the list holds %zu", f.free_count, seen.size());
    }
  }

  void CheckLostNodes() {
    std::size_t lost = 0;
    uint32_t first = 0;
    for (uint32_t n = 0; n < in_tree_.size(); ++n) {
      if (!in_tree_[n] && !in_free_.count(n)) {
        if (lost++ == 0) first = n;
      }
    }
    if (lost > 0) Report("%zu node(s) neither in the tree nor free, first %u", lost, first);
  }

  void CheckRecords() {
    int32_t count = 0;
    int32_t highest = 0;
    int rc = db_.ScanRecords([&](int32_t number, int status, const Record* record) {
      ++count;
      highest = std::max(highest, number);
      if (status != kOk) {
        Report("record %d: %s", number, ErrorText(status));
      } else {
        ++per_table_[record->table_id];
      }
      return true;
    });
    if (rc != kOk) Report("records: scan stopped: %s", ErrorText(rc));
    const HeaderFields& f = pager_.fields();
    if (count != f.record_count) {
      Report("header: record count %d, the file holds %d records", f.record_count, count);
    }
    if (count > 0 && highest >= f.next_record) {
      Report("header: next record number %d not above the highest record %d", f.next_record, highest);
    }
  }

  void CheckIndexes() {
    std::set<int> expected_keys{kKeyRecords, kKeyCatalogRows};
    for (const Table& table : db_.tables()) {
      for (const Index& ix : table.indexes) {
        expected_keys.insert(ix.key_number);
        int32_t entries = 0;
        std::string derived;
        int rc = db_.ScanIndex(ix.key_number, [&](const std::string& key, int32_t number) {
          ++entries;
          Record record;
          int status = db_.Get(number, &record);
          if (status != kOk || record.table_id != table.id) {
            Report("index %d: entry for missing record %d", ix.key_number, number);
          } else if (EncodeIndexKey(table, ix, record.values, &derived) != kOk || derived != key) {
            Report("index %d: entry of record %d does not match the record", ix.key_number, number);
          }
          return true;
        });
        if (rc != kOk) Report("index %d: scan stopped: %s", ix.key_number, ErrorText(rc));
        if (entries != per_table_[table.id]) {
          Report("index %d of table '%s': %d entries for %d records", ix.key_number,
                 table.name.c_str(), entries, per_table_[table.id]);
        }
      }
    }
    CheckCatalogKeys();
    // Entries under key numbers that nothing in the catalog explains.
    for (int k = 1; k <= kMaxKeyNumber; ++k) {
      if (expected_keys.count(k) || k == kKeyCatalogByColumn || k == kKeyCatalogByName) continue;
      int32_t stray = 0;
      db_.ScanIndex(uint8_t(k), [&](const std::string&, int32_t) { return ++stray < 1; });
      if (stray > 0) Report("key %d: entries that no table's index explains", k);
    }
  }

  void CheckCatalogKeys() {
    std::set<std::pair<int, std::string>> present;
    for (int k : {kKeyCatalogByColumn, kKeyCatalogByName}) {
      db_.ScanIndex(uint8_t(k), [&](const std::string& key, int32_t number) {
        present.emplace(k, key + "#" + std::to_string(number));
        return true;
      });
    }
    if (present.empty()) return;  // derived entries may be absent; they are re-created on write
    std::set<std::pair<int, std::string>> expected;
    for (const Table& t : db_.tables()) {
      std::vector<std::pair<int, std::string>> keys;
      for (std::size_t c = 0; c <= t.columns.size(); ++c) {
        const std::string& name = c == 0 ? t.name : t.columns[c - 1].name;
        std::string by_name, by_column;
        AppendKeyValue(kKeyInt32, int64_t(t.id), true, &by_name);
        AppendKeyValue(kKeyText, name.substr(0, 200), true, &by_name);
        AppendKeyValue(kKeyInt32, int64_t(c), true, &by_name);
        AppendKeyValue(kKeyInt32, int64_t(t.id), true, &by_column);
        AppendKeyValue(kKeyInt32, int64_t(c), true, &by_column);
        expected.emplace(kKeyCatalogByName, by_name + "#" + std::to_string(t.id));
        expected.emplace(kKeyCatalogByColumn, by_column + "#" + std::to_string(t.id));
      }
    }
    if (present != expected) Report("catalog: its index entries do not match the table definitions");
  }

  Database& db_;
  Pager& pager_;
  std::vector<std::string> findings_;
  std::vector<bool> in_tree_;
  std::set<uint32_t> in_free_;
  std::vector<uint32_t> leaves_;
  std::map<uint32_t, uint32_t> next_of_;
  std::map<uint32_t, int32_t> per_table_;
  std::vector<std::string> catalog_findings_;
};

std::string Line(const char* format, uint32_t id, const char* text = "") {
  char line[256];
  std::snprintf(line, sizeof(line), format, id, text);
  return line;
}

}  // namespace

std::vector<std::string> Database::CheckCatalogCopies() {
  std::vector<std::string> findings;
  LeafCatalog leaf = ReadLeafCatalog(tree_);
  if (leaf.status != kOk) {
    findings.push_back(std::string("catalog: its rows cannot all be read: ") +
                       ErrorText(leaf.status));
  }
  CatalogMirror mirror;
  std::string why;
  const MirrorState state = InspectCatalogMirror(pager_->region(), &mirror, &why);
  if (state == MirrorState::kDamaged) findings.push_back("catalog mirror: damaged (" + why + ")");
  std::map<uint32_t, const std::string*> mirrored;
  if (state == MirrorState::kValid) {
    for (const auto& [id, row] : mirror.rows) {
      mirrored[id] = &row;
      if (!CatalogRowValid(id, row)) {
        findings.push_back(Line("catalog mirror: row of table %u does not decode", id));
      }
    }
  }
  // The leaf rows: broken ones, and (with an intact mirror) the comparison.
  for (const auto& [id, code] : leaf.broken) {
    findings.push_back(Line(mirrored.count(id) ? "catalog: row of table %u: %s; the mirror's copy is used"
                                               : "catalog: row of table %u: %s",
                            id, code == kErrCorrupt ? "incomplete or does not decode" : ErrorText(code)));
  }
  if (state != MirrorState::kValid) return findings;
  for (const auto& [id, row] : leaf.rows) {
    auto m = mirrored.find(id);
    if (m == mirrored.end()) {
      findings.push_back(Line("catalog mirror: table %u is missing", id));
    } else if (*m->second != row) {
      findings.push_back(Line("catalog mirror: table %u differs from its catalog row", id));
    }
  }
  for (const auto& [id, row] : mirrored) {
    if (leaf.rows.count(id) || leaf.broken.count(id)) continue;
    std::string direct;
    if (leaf.status != kOk && ReadLeafCatalogRow(tree_, id, &direct) == kOk) {
      // A row past the point where the walk stopped, still readable.
      if (direct != *row) {
        findings.push_back(Line("catalog mirror: table %u differs from its catalog row", id));
      }
      continue;
    }
    findings.push_back(Line(leaf.status == kOk
                                ? "catalog: row of table %u is missing; the mirror's copy is used"
                                : "catalog: row of table %u cannot be read; the mirror's copy is used",
                            id));
  }
  return findings;
}

std::vector<std::string> Database::Verify() {
  return Verifier(*this, CheckCatalogCopies()).Run();
}

}  // namespace zem::btree
