// How much memory reading a file takes, counted allocation by allocation: this binary replaces the
// global allocation functions to keep the bytes in use and their peak.

#include "ilda.h"

#include "ilda_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace {

// Written by every allocation and release, on any thread; relaxed is enough, as they guard nothing
// and are read only when the allocations of interest are over.
std::atomic<std::size_t> in_use { 0 };
std::atomic<std::size_t> peak { 0 };

void* allocate(std::size_t size) noexcept
{
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (!memory)
        return nullptr;
    const std::size_t now
        = in_use.fetch_add(::malloc_usable_size(memory), std::memory_order_relaxed)
        + ::malloc_usable_size(memory);
    for (std::size_t seen = peak.load(std::memory_order_relaxed);
         now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed);) { }
    return memory;
}

void release(void* memory) noexcept
{
    if (!memory)
        return;
    in_use.fetch_sub(::malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

}

void* operator new(std::size_t size)
{
    if (void* memory = allocate(size))
        return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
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

namespace quorvane_dac_client::ilda {
namespace {

using tests::IldaBuilder;

TEST(IldaReadFile, TakesLittleMoreMemoryThanTheFramesItReturns)
{
    // Eight megabytes of the largest frames, and a palette between them.
    IldaBuilder builder;
    for (int frame = 0; frame < 20; ++frame) {
        if (frame == 10)
            builder.header(2, 2).colour({ 1, 2, 3 }).colour({ 4, 5, 6 });
        builder.header(1, 65535);
        for (int n = 0; n < 65535; ++n)
            builder.indexed_2d(static_cast<std::int16_t>(n), 0, n == 65534 ? 0x80 : 0, 1);
    }
    const auto bytes = builder.end().bytes();
    char path[] = "/tmp/dac-client-ilda-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);

    const std::size_t before = in_use.load();
    peak = before;
    auto file = read_file(path);
    const std::size_t most = peak.load() - before;
    ::unlink(path);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_EQ(file->frames.size(), 20U);

    std::size_t decoded = file->frames.capacity() * sizeof(Frame);
    for (const Frame& frame : file->frames) {
        EXPECT_EQ(frame.points.capacity(), 65535U);
        decoded += frame.points.capacity() * sizeof(DacPoint);
    }
    // The file itself is never held: only a piece of it, the palette and the frames.
    EXPECT_LE(most, decoded + 256 * 1024) << "decoded " << decoded << " bytes";
    EXPECT_GT(bytes.size(), 7'000'000U);
}

}
}
