// How much memory reading a file takes, counted allocation by allocation: this binary links the
// replaced global allocation functions, which keep the bytes in use and their peak.

#include <quorvane_ilda/reader.h>

#include "ilda_builder.h"

#include <quorvane_test_support/allocations.h>
#include <quorvane_test_support/matchers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace quorvane_ilda {
namespace {

using quorvane::protocol::DacPoint;
using quorvane::tests::IsOk;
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
    char path[] = "/tmp/quorvane-ilda-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);

    const std::size_t before = quorvane::tests::bytes_in_use();
    quorvane::tests::restart_peak();
    auto file = read_file(path);
    const std::size_t most = quorvane::tests::peak_bytes_in_use() - before;
    ::unlink(path);
    ASSERT_THAT(file, IsOk());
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
