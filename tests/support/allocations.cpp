#include <quorvane_test_support/allocations.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace quorvane::tests {

namespace {

// Relaxed, all three: the counts are written by every allocation and release, on any thread, and
// guard nothing; they are read once the allocations of interest are over. The observer is a
// function, not data published through the pointer, and an allocation racing with a change may
// call the old one or the new one.
std::atomic<std::size_t> g_in_use { 0 };
std::atomic<std::size_t> g_peak { 0 };
std::atomic<AllocationObserver> g_observer { nullptr };

void* allocated(void* memory) noexcept
{
    if (memory == nullptr)
        return nullptr;
    const std::size_t size = ::malloc_usable_size(memory);
    const std::size_t now = g_in_use.fetch_add(size, std::memory_order_relaxed) + size;
    for (std::size_t seen = g_peak.load(std::memory_order_relaxed);
         now > seen && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed);) { }
    if (AllocationObserver observer = g_observer.load(std::memory_order_relaxed))
        observer();
    return memory;
}

void release(void* memory) noexcept
{
    if (memory == nullptr)
        return;
    g_in_use.fetch_sub(::malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

void* allocate(std::size_t size) noexcept
{
    return allocated(std::malloc(size == 0 ? 1 : size));
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept
{
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    return allocated(std::aligned_alloc(align, (size + align - 1) / align * align));
}

void* allocate_or_throw(std::size_t size)
{
    if (void* memory = allocate(size))
        return memory;
    throw std::bad_alloc();
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t alignment)
{
    if (void* memory = allocate_aligned(size, alignment))
        return memory;
    throw std::bad_alloc();
}

}

std::size_t bytes_in_use()
{
    return g_in_use.load(std::memory_order_relaxed);
}

std::size_t peak_bytes_in_use()
{
    return g_peak.load(std::memory_order_relaxed);
}

void restart_peak()
{
    g_peak.store(g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void observe_allocations(AllocationObserver observer)
{
    g_observer.store(observer, std::memory_order_relaxed);
}

}

using quorvane::tests::allocate;
using quorvane::tests::allocate_aligned;
using quorvane::tests::allocate_aligned_or_throw;
using quorvane::tests::allocate_or_throw;
using quorvane::tests::release;

// Every form is replaced, so that memory from each of them is freed by the matching one, also
// under a sanitizer that brings its own.
void* operator new(std::size_t size)
{
    return allocate_or_throw(size);
}
void* operator new[](std::size_t size)
{
    return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate_aligned_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate_aligned_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_aligned(size, alignment);
}
void operator delete(void* memory) noexcept
{
    release(memory);
}
void operator delete[](void* memory) noexcept
{
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept
{
    release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept
{
    release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept
{
    release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept
{
    release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(memory);
}
