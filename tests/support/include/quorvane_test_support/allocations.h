#pragma once

// Replaces the global operator new and delete, for tests and benchmarks that watch the
// allocations a piece of code makes. Only programs that link quorvane_test_allocations get the
// replacement; without an observer it allocates with malloc and nothing else.

namespace quorvane::tests {

// Called on the allocating thread right after every allocation through operator new has
// succeeded. It must not allocate, and must be safe to call from any thread.
using AllocationObserver = void (*)() noexcept;

// Makes `observer` the one called from now on; nullptr calls none.
void observe_allocations(AllocationObserver observer);

}
