#include <quorvane_test_support/allocations.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorvane::tests {

namespace {

// Relaxed: the observer is a function, not data published through the pointer, and an allocation
// racing with a change may call the old one or the new one.
std::atomic<AllocationObserver> g_observer { nullptr };

void notify()
{
    if (AllocationObserver observer = g_observer.load(std::memory_order_relaxed))
        observer();
}

void* allocate(std::size_t size) noexcept
{
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr)
        notify();
    return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept
{
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory != nullptr)
        notify();
    return memory;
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

void observe_allocations(AllocationObserver observer)
{
    g_observer.store(observer, std::memory_order_relaxed);
}

}

using quorvane::tests::allocate;
using quorvane::tests::allocate_aligned;
using quorvane::tests::allocate_aligned_or_throw;
using quorvane::tests::allocate_or_throw;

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
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
