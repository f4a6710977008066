#pragma once

// Replaces the global operator new and delete, for tests and benchmarks that watch the
// allocations a piece of code makes. Only programs that link quorvane_test_allocations get the
// replacement. It allocates with malloc, counts the bytes in use from the program's start, and
// calls an observer, if one is set, after every allocation.

#include <cstddef>

namespace quorvane::tests {

// Bytes handed out by operator new and not given back yet, as the allocator sizes its blocks.
[[nodiscard]] std::size_t bytes_in_use();
// The most bytes that were in use at once since the last `restart_peak`, or since the start.
[[nodiscard]] std::size_t peak_bytes_in_use();
// Starts the peak again from the bytes in use now.
void restart_peak();

// Called on the allocating thread right after every allocation through operator new has
// succeeded. It must not allocate, and must be safe to call from any thread.
using AllocationObserver = void (*)() noexcept;

// Makes `observer` the one called from now on; nullptr calls none.
void observe_allocations(AllocationObserver observer);

}
