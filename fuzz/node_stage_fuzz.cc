// A whole file through the node stage (rbd_rebuild), once as a Rebuild (every
// node in file order) and once as a Compact (the leaf chain), then the new
// file opened and verified. A run that reports success must leave a file
// that opens and whose structure verifies; its contents may carry the
// source's damage over (records, index entries and table descriptions as the
// leaves held them), unless the source itself verified clean: then so must
// the new file.
//
// Input: the source file's bytes (cut at kMaxFileInput).
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "platform/btree/engine_api.h"
#include "rebuild/rebuild_procedure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace zem::fuzz;
  ResetChannel();
  const std::string source = ScratchPath("stage.dat");
  const std::string temporary = ScratchPath("stage.$$$");
  WriteInputFile(source, data, std::min(size, kMaxFileInput));
  const bool source_clean = CheckFile(source).clean();

  for (int compact = 0; compact <= 1; ++compact) {
    zem::btree::EngineContext context = 0;
    zem::btree::DBInit(&context);
    const int32_t rc = zem::rebuild::rbd_rebuild(&context, source.c_str(), compact);
    zem::btree::DBDone(&context);
    ResetChannel();
    if (rc == 0) {
      const FileCheck check = CheckFile(temporary);
      if (!check.opened && (source_clean || !check.catalog_broken)) {
        Fault("the node stage succeeded but its file cannot be opened", check.findings);
      }
      for (const std::string& f : check.findings) {
        if (source_clean) Fault("a clean source's new file does not verify", check.findings);
        if (check.opened && IsStructuralFinding(f)) {
          Fault("the node stage succeeded with a broken file", check.findings);
        }
      }
    }
    RemoveFile(temporary);
  }
  RemoveFile(source);
  return 0;
}
