#pragma once
// Giving memory back to the system once the server falls idle: the allocator's free pages,
// and the pages of program and library code that the process has mapped but is not running.

namespace kestrane::net {

// Returns the allocator's free memory of every thread to the system.
void trimFreeMemory();

// Unmaps the resident pages of the process's read-only file mappings (program and library
// code and constants) that it has not written to; the kernel maps them back from the page
// cache when they run again. Mappings with copied-on-write pages (relocated data) are left.
void shedCodePages();

}  // namespace kestrane::net
