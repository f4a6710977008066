/*
 * Exercises the emulator's channel, in which senders and receiver each find out when the other
 * side has gone. A test ends one side early by moving it into a local of an inner block, since a
 * structured binding itself lives to the end of its scope. Receiving is tried without waiting,
 * with waiting and with a deadline, and values still queued have to come out before the end is
 * reported. The later tests put producer threads against one receiver, to check order, loss and
 * shutdown.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace qde = quorvane_dac_emulator;

namespace {

TEST(Channel, DeliversInOrderAndEndsOnceTheLastSenderIsGoneAndTheQueueIsDrained)
{
    auto [tx, rx] = qde::channel<int>();
    ASSERT_EQ(rx.try_recv().error(), qde::TryRecvError::Empty);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(tx.send(i));
    {
        auto sink = std::move(tx);
    }
    // Values sent before the last sender went are still delivered, then the end.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), qde::TryRecvError::Disconnected);
}

TEST(Channel, StaysConnectedWhileAnyCopyOfTheSenderLives)
{
    auto [tx, rx] = qde::channel<int>();
    // Held in an optional so that `reset` can end the copy at a chosen point.
    std::optional<qde::Sender<int>> copy(tx);
    {
        auto original = std::move(tx);
    }
    EXPECT_EQ(rx.try_recv().error(), qde::TryRecvError::Empty);
    ASSERT_TRUE(copy->send(7));
    copy.reset();
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.try_recv().error(), qde::TryRecvError::Disconnected);
}

TEST(Channel, SendHandsTheValueBackOnceTheReceiverIsGone)
{
    auto [tx, rx] = qde::channel<std::unique_ptr<int>>();
    {
        auto gone = std::move(rx);
    }
    auto sent = tx.send(std::make_unique<int>(42));
    ASSERT_FALSE(sent);
    // A `unique_ptr` cannot be copied, so a non-null pointer here shows that the failed send
    // returned the very value it was given.
    ASSERT_NE(sent.error().value, nullptr);
    EXPECT_EQ(*sent.error().value, 42);
}

TEST(Channel, AMovedFromSenderCannotSendAndDoesNotCountAsASender)
{
    auto [tx, rx] = qde::channel<int>();
    auto moved = std::move(tx);
    auto sent = tx.send(5); // NOLINT(bugprone-use-after-move): that is the point.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().value, 5);
    // `Empty` and not `Disconnected`: `moved` still counts as a sender, and the 5 was never
    // queued.
    EXPECT_EQ(rx.try_recv().error(), qde::TryRecvError::Empty);
    {
        auto last = std::move(moved);
    }
    EXPECT_EQ(rx.try_recv().error(), qde::TryRecvError::Disconnected);
}

TEST(Channel, DestroyingTheReceiverDestroysWhatItDidNotTake)
{
    auto value = std::make_shared<int>(1);
    auto [tx, rx] = qde::channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(value));
    ASSERT_TRUE(tx.send(value));
    // One reference is held here and two are in the queue.
    ASSERT_EQ(value.use_count(), 3);
    {
        auto gone = std::move(rx);
    }
    // `tx` is still alive, so the queued copies went with the receiver and did not wait for the
    // last sender.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, BlockingReceiveWakesForAValueAndForTheEnd)
{
    auto [tx, rx] = qde::channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        ASSERT_TRUE(tx.send(1));
        // The sender goes when the thread ends, which must wake the second receive.
    });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), std::nullopt);
    sender.join();
}

// The same waits with a deadline: woken as soon as a value or the end comes, or nothing once the
// time is up while a sender lives.
TEST(Channel, ReceiveForATimeWakesForAValueAndForTheEndAndOtherwiseRunsOut)
{
    using namespace std::chrono_literals;
    auto [tx, rx] = qde::channel<int>();
    // `tx` lives here, so this is the deadline running out; the same empty result further down
    // means the end, which `try_recv` then confirms.
    EXPECT_EQ(rx.recv_for(20ms), std::nullopt);
    std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(1)); });
    // Longer than the test takes: what did not wake the wait would come too late.
    EXPECT_EQ(rx.recv_for(60s), 1);
    EXPECT_EQ(rx.recv_for(60s), std::nullopt);
    sender.join();
    EXPECT_EQ(rx.try_recv().error(), qde::TryRecvError::Disconnected);
}

TEST(Channel, ManyProducersKeepTheirOwnOrderAndNothingIsLost)
{
    constexpr int PRODUCERS = 4;
    constexpr int PER_PRODUCER = 20'000;
    struct Item {
        int producer;
        int sequence;
    };
    auto [tx, rx] = qde::channel<Item>();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([p, tx]() mutable {
            for (int i = 0; i < PER_PRODUCER; ++i)
                ASSERT_TRUE(tx.send(Item { p, i }));
        });
    }
    {
        // Each thread has its own copy; were this one kept, the receive loop below would never see
        // the end.
        auto own = std::move(tx);
    }

    std::vector<int> next(PRODUCERS, 0);
    int received = 0;
    while (auto item = rx.recv()) {
        // Order is promised per producer only. After `{2, 0}`, `next[2]` is 1, so `{2, 1}` must
        // come before `{2, 2}`, whatever the others send in between.
        ASSERT_EQ(item->sequence, next[item->producer]) << "producer " << item->producer;
        ++next[item->producer];
        ++received;
    }
    EXPECT_EQ(received, PRODUCERS * PER_PRODUCER);
    for (auto& producer : producers)
        producer.join();
}

TEST(Channel, ProducersSeeTheReceiverLeaveWhileTheySend)
{
    constexpr int PRODUCERS = 4;
    auto [tx, rx] = qde::channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([tx]() mutable {
            // Every producer ends only by finding the receiver gone.
            while (tx.send(1)) { }
        });
    }
    // Receiving first makes sure that sending is under way when the receiver goes.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(rx.recv(), 1);
    {
        auto gone = std::move(rx);
    }
    for (auto& producer : producers)
        producer.join();
}

}
