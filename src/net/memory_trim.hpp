#pragma once
// Giving memory back to the system once the server falls idle: the allocator's free pages,
// and the pages of program and library code that the process has mapped but is not running.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrane::net {

// Returns the free memory of every thread to the system: the frame pool's empty runs and
// the allocator's free pages.
void trimFreeMemory();

// Unmaps the resident pages of the process's read-only file mappings (program and library
// code and constants) that it has not written to; the kernel maps them back from the page
// cache when they run again. Mappings with copied-on-write pages (relocated data) are left.
void shedCodePages();

// The addresses [start, end) of one mapping.
struct AddressRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool operator==(const AddressRange&) const = default;
};

// The mappings of a /proc/PID/smaps text that shedCodePages drops, in the text's order:
// private, not writable, backed by a file, with pages resident and none of them anonymous
// (copied on write) or swapped out. A line it cannot read ends the mapping it belongs to
// as one to keep.
std::vector<AddressRange> sheddableMappings(std::string_view smaps);

}  // namespace kestrane::net
