// A whole file opened read-only by the engine: the record-level API's open,
// Verify, a full record scan, every table in its primary key's order and
// every index; then the engine calls a rebuild reads a source with: the
// header, the custom header and every node, raw (diskread, nodetonative) and
// checked (noderead). Whatever the bytes, each call must return.
//
// Input: the file's bytes (cut at kMaxFileInput).
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/os/heap.h"

namespace zem::fuzz {
namespace {

using namespace btree;

void ReadThroughDatabase(const std::string& path) {
  std::unique_ptr<Database> db;
  if (Database::Open(path, false, &db, 64) != kOk) return;
  db->Verify();
  db->ScanRecords([](int32_t, int, const Record*) { return true; });
  for (const Table& table : db->tables()) {
    db->ScanTable(table, [](int32_t, int, const Record*) { return true; });
    for (const Index& index : table.indexes) {
      db->ScanIndex(index.key_number, [](const std::string&, int32_t) { return true; });
    }
  }
  db->Close();
}

void ReadThroughEngine(const std::string& path) {
  auto* cb =
      static_cast<DbControlBlock*>(os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)));
  if (_bopen(cb, path.c_str(), kOpenRead, 1, 64) == kOk) {
    csetfile(cb, 0);
    uint8_t custom[kCustomHeaderSize];
    cgetcust(cb, custom, int(sizeof(custom)));
    static uint8_t header[kFileHeaderSize];
    if (fileSeek(cb, 0, 0, 0) == kOk) ciread(cb, header, int(sizeof(header)));
    static NodeRecord node;
    const int32_t nodes = NodeCountOf(cb);
    for (int32_t n = 0; n < nodes; ++n) {
      if (diskread(cb, &node, n) != kOk) Fault("diskread refused a node in the file");
      NodeChecksumOk(node.bytes, cb->byteOrder);
      nodetonative(&node, cb->byteOrder);
      noderead(cb, &node, n);
    }
    // Past the end, and the chain's end marker: refused, never read.
    if (diskread(cb, &node, nodes) == kOk) Fault("diskread read past the end");
    if (diskread(cb, &node, int32_t(kNoNode)) == kOk) Fault("diskread read node 0xFFFFFFFF");
    mclose(cb);
  }
  os::MemFree(cb);
}

}  // namespace
}  // namespace zem::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace zem::fuzz;
  const std::string path = ScratchPath("read.dat");
  WriteInputFile(path, data, std::min(size, kMaxFileInput));
  ReadThroughDatabase(path);
  ReadThroughEngine(path);
  RemoveFile(path);
  return 0;
}
