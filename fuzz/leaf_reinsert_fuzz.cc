// One node image through the node stage's leaf re-insertion (rbd_addall) into
// a new, empty file, the way a rebuild hands it each leaf it reads.
//
// Input: the node's 1024 bytes (a shorter input is padded with zeros); a
// 1025th byte with bit 0 set collects the adds first and puts them in with
// bflushadds (as a Rebuild does), otherwise each entry goes straight into the
// tree (as a Compact does). The new file must close, open (unless the leaf
// held a table description cut short) and hold a sound tree, whatever the
// leaf held.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/os/heap.h"
#include "rebuild/leaf_reinsert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace zem::fuzz;
  using namespace zem::btree;
  ResetChannel();
  static NodeRecord node;
  std::memset(&node, 0, sizeof(node));
  std::memcpy(node.bytes, data, std::min(size, kNodeSize));
  const bool deferred = size > kNodeSize && (data[kNodeSize] & 1) != 0;

  const std::string path = ScratchPath("leaf.$$$");
  RemoveFile(path);
  auto* cb = static_cast<DbControlBlock*>(
      zem::os::MemAlloc(zem::os::kMemMoveableZeroed, sizeof(DbControlBlock)));
  if (bcreate(cb, path.c_str(), kOpenRead, 3, nullptr, 64) != kOk)
    Fault("cannot create the new file");
  if (deferred && bdeferadds(cb) != kOk) Fault("bdeferadds refused an empty file");

  int32_t highest = 0;
  int32_t total = 0;
  zem::rebuild::rbd_addall(&node, cb, &highest, &total);
  if (deferred) {
    int32_t dropped = 0;
    // Every entry addkey took in must go in.
    if (bflushadds(cb, &dropped, [] { return true; }) != kOk) Fault("bflushadds failed");
    total -= dropped;
  }
  if (total < 0) Fault("negative record total");
  csetrec(cb, std::max(highest, 0) + 1);
  csetcnt(cb, total);
  if (mclose(cb) != kOk) Fault("the new file did not close");
  zem::os::MemFree(cb);

  const FileCheck check = CheckFile(path);
  if (!check.opened && !check.catalog_broken)
    Fault("the new file cannot be opened", check.findings);
  for (const std::string& f : check.findings) {
    if (check.opened && IsStructuralFinding(f)) {
      Fault("the new file's structure is broken", check.findings);
    }
  }
  RemoveFile(path);
  ResetChannel();
  return 0;
}
