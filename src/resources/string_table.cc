/*
 * Keeps the program's texts in one constant table and finds them by a linear search on the id. An
 * id that no entry carries gives null, so a caller must be ready for that. The returned pointers
 * lead to string literals, which live as long as the program and need no release.
 */
#include "resources/resources.h"

namespace zem::res {
namespace {

struct StringEntry {
  int id;
  const char* text;
};

// Filters are pairs of name and patterns, each ended by a bar.
constexpr StringEntry kStrings[] = {
    {1, "&Destination"},
    {2, "&Back-up file:"},
    {3, "ZEM Databases|*.dat;*.log;*.dst;*.sw;*.inv;*.lic;*.sum;*.cfg;*.sit;*.app|All Files|*.*|"},
    {4, "Rebuild Configuration"},
    {5, "Merge Configuration"},
    {6, "Compact Configuration"},
    {7, "All Files|*.*|"},
    {8, "Invalid file name "},
    {9, "No source file name is provided."},
    {10, "Destination file already exists. Do you want to replace it?"},
    {11, "Destination file doesn't exist. Choose existing database."},
    {12, "No destination file name is provided."},
    {13, "%s %s -> %s"},
    {14, "Rebuild"},
    {15, "Merge"},
    {16, "Compact"},
    {17, "%s %s"},
    {18, "Program must be run from console/managers directory."},
    {19,
     "The program runs without its single-instance lock: another start opens another window "
     "instead of bringing this one to the front."},
};

}  // namespace

const char* LoadString(int id) {
  for (const StringEntry& entry : kStrings) {
    // The first match wins: a second entry with the same id would never be returned.
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

}  // namespace zem::res
