// The lost-and-found file: the surviving bytes of records that a job could
// not put into its result (some chunks gone, no table description, a payload
// that does not decode), kept beside the result for an expert. Never written
// into the result itself, whose tables callers rely on.
//
// JSON Lines, one record per line, in record-number order (the other versions
// of records that two leaves held differently last):
//   {"record":N,"table_id":T,"table":"name"|null,"reason":"chunks-missing",
//    "bytes":B,"chunks":[{"chunk":0,"last":false,"hex":"0a0b.."},..]}
// docs/salvage-report.md describes the fields.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "job/salvage_scan.h"
#include "rebuild/node_stage_counts.h"

namespace zem::job {

// Collects rescued records into a temporary file beside the result and puts
// it under the first free name of "<result>.lost", "<result>.lost.2", ..
// (never replacing anything: a name under which a file, a folder or a link
// exists is passed over). Nothing is created while no record is added.
class LostAndFoundWriter {
 public:
  explicit LostAndFoundWriter(std::string result_path);
  ~LostAndFoundWriter();  // removes an unfinished temporary file
  LostAndFoundWriter(const LostAndFoundWriter&) = delete;
  LostAndFoundWriter& operator=(const LostAndFoundWriter&) = delete;

  // Appends one record; false when the file cannot be written.
  bool Add(const RescuedRecord& record);
  // Syncs the file and moves it into place. True with *path set (empty when
  // nothing was added); false with *error set.
  bool Finish(std::string* path, std::string* error);
  int records() const { return records_; }

 private:
  std::string result_path_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  int records_ = 0;
  bool failed_ = false;
};

// The version of a record that the node stage left out because another leaf
// held a different one (reason "other-version"): its chunks as the other
// leaf holds them, table id from its first chunk.
RescuedRecord OtherVersionOf(const rebuild::EntryConflict& conflict);

// Reads a lost-and-found file line by line. Returns false with *error set
// (naming the line) when the file cannot be read or a line is not a record
// of this form; the records before it have been handed on.
bool ReadLostAndFound(const std::string& path,
                      const std::function<void(const RescuedRecord&)>& visit, std::string* error);

}  // namespace zem::job
