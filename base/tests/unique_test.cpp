/*
 * Exercises an owning wrapper with a resource that is just a number and a closer that logs that
 * number in a global list. Each test lets owners go out of scope, or moves, resets or releases
 * them, then compares the list with the closes expected so far. Inner scopes make destructors run
 * before the comparison.
 */
#include <quorvane_base/unique.h>

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace quorvane_base {
namespace {

// Every close, in order, by the number of the resource closed.
std::vector<int> g_closed;

struct Numbered {
    int number { 0 };
};

struct CloseNumbered {
    void operator()(Numbered& resource) const noexcept { g_closed.push_back(resource.number); }
};

using Owner = Unique<Numbered, CloseNumbered>;

// A copy would leave two owners that both close the same resource.
static_assert(!std::is_copy_constructible_v<Owner> && !std::is_copy_assignable_v<Owner>);
static_assert(std::is_nothrow_move_constructible_v<Owner>);
static_assert(std::is_nothrow_move_assignable_v<Owner>);

class UniqueTest : public ::testing::Test {
protected:
    // The list is shared by all tests, and owners still alive at the end of a test log their close
    // after its last check.
    void SetUp() override { g_closed.clear(); }
};

TEST_F(UniqueTest, ClosesOnceWhenDestroyed)
{
    {
        Owner owner(Numbered { 1 });
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->number, 1);
        EXPECT_TRUE(g_closed.empty());
    }
    EXPECT_EQ(g_closed, std::vector { 1 });
}

TEST_F(UniqueTest, AnEmptyOwnerClosesNothing)
{
    {
        Owner owner;
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(g_closed.empty());
}

TEST_F(UniqueTest, AMovedFromOwnerIsEmptyAndDoesNothing)
{
    {
        Owner source(Numbered { 1 });
        {
            // The inner scope ends target first, which logs the 1. When source ends later the list
            // must still hold a single 1.
            Owner target(std::move(source));
            EXPECT_FALSE(source);
            ASSERT_TRUE(target);
            EXPECT_EQ(target->number, 1);
        }
        EXPECT_EQ(g_closed, std::vector { 1 });
    }
    EXPECT_EQ(g_closed, std::vector { 1 });
}

TEST_F(UniqueTest, MoveAssignmentClosesTheResourceItReplacesFirst)
{
    Owner kept(Numbered { 2 });
    Owner replaced(Numbered { 3 });
    // The 3 held by the target is closed, while the 2 changes hands without a close.
    replaced = std::move(kept);
    EXPECT_EQ(g_closed, std::vector { 3 });
    EXPECT_FALSE(kept);
    EXPECT_EQ(replaced->number, 2);

    // Onto itself, through a reference so that the compiler does not see it: nothing changes.
    Owner& same = replaced;
    // An assignment that closed its old resource without checking for itself would log 2 here and
    // leave the list at 3, 2.
    replaced = std::move(same);
    EXPECT_EQ(g_closed, std::vector { 3 });
    EXPECT_EQ(replaced->number, 2);
}

TEST_F(UniqueTest, ResetClosesNowAndOnlyOnce)
{
    Owner owner(Numbered { 1 });
    owner.reset();
    EXPECT_FALSE(owner);
    owner.reset();
    EXPECT_EQ(g_closed, std::vector { 1 });
}

TEST_F(UniqueTest, ReleaseHandsTheResourceOverUnclosed)
{
    // Declared outside the scope so that it outlives the owner. Numbered has no destructor, so a
    // logged close could come only from the owner.
    Numbered released;
    {
        Owner owner(Numbered { 1 });
        released = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(released.number, 1);
    EXPECT_TRUE(g_closed.empty());
}

}
}
