#include <quorl/async/bounded_broadcast.hpp>
#include <quorl/async/bounded_queue.hpp>

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorl::async::BoundedBroadcast;
using quorl::async::BoundedQueue;
using quorl::async::BroadcastLimits;
using quorl::async::RecvStatus;

struct Length {
    std::size_t operator()(const std::string& s) const noexcept { return s.size(); }
};
using Channel = BoundedBroadcast<std::string, Length>;
using Queue = BoundedQueue<std::string, Length>;

std::string item(int i) { return std::to_string(i) + std::string(90, 'x'); }  // ~92 bytes

// A publisher's wait: `room` is set once every receiver is below its room.
asio::awaitable<void> note_room(Channel& ch, bool& room) {
    co_await ch.wait_for_room();
    room = true;
}

// A receiver subscribed to wake after the others hears of each item only
// once the ones woken at once have run, and still gets every item.
TEST(BoundedBroadcastTest, LateReceiverWakesAfterTheOthers) {
    asio::io_context io;
    auto ch = std::make_shared<Channel>(BroadcastLimits{1000, 10s});
    auto late = Channel::subscribe_with_room(ch, io.get_executor(), 1000, {}, quorl::async::Wake::AfterOthers);
    auto first = Channel::subscribe(ch, io.get_executor());
    std::vector<std::string> order;
    auto take = [&](Channel::Receiver& rx, std::string who) -> asio::awaitable<void> {
        std::vector<std::string> got;
        for (int items = 0; items < 3;) {
            got.clear();
            if (co_await rx.recv(got, 1) != RecvStatus::Items) co_return;
            items += static_cast<int>(got.size());
            order.push_back(who + got.front());
        }
    };
    auto take_late = take(*late, "late:");
    auto take_first = take(*first, "first:");
    asio::co_spawn(io, std::move(take_late), asio::detached);
    asio::co_spawn(io, std::move(take_first), asio::detached);
    io.poll();  // both wait
    for (int i = 0; i < 3; ++i) {
        auto send = [&, i]() -> asio::awaitable<void> { co_await ch->send(std::to_string(i)); };
        asio::co_spawn(io, send(), asio::detached);
        io.poll();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first:0", "late:0", "first:1", "late:1", "first:2", "late:2"}));
}

// A deferred receiver sleeps through small amounts until wake_deferred(),
// is woken by a quarter of its room, by a sender it holds up, and by the
// close; whatever woke it, it gets every item in order.
TEST(BoundedBroadcastTest, DeferredReceiverWakesOnlyWhenItMust) {
    asio::io_context io;
    auto busy = asio::make_work_guard(io);  // a receiver's wait alone does not keep poll() going
    auto ch = std::make_shared<Channel>(BroadcastLimits{1000, 10s});
    auto deferred = Channel::subscribe_with_room(ch, io.get_executor(), 1000, {}, quorl::async::Wake::Deferred);
    std::vector<std::string> got;
    std::optional<RecvStatus> last;
    auto take_once = [&]() -> asio::awaitable<void> { last = co_await deferred->recv(got, 100000); };
    auto sent = [&](std::string s) {
        auto send = [&ch](std::string s) -> asio::awaitable<void> { co_await ch->send(std::move(s)); };
        asio::co_spawn(io, send(std::move(s)), asio::detached);
        io.poll();
    };
    auto expect_taken = [&](std::vector<std::string> want) {
        io.poll();
        EXPECT_EQ(got, want);
        got.clear();
        last.reset();
        asio::co_spawn(io, take_once(), asio::detached);
        io.poll();
    };
    asio::co_spawn(io, take_once(), asio::detached);
    io.poll();

    sent(item(0));  // 92 bytes: below a quarter of 1000
    EXPECT_FALSE(last);
    ch->wake_deferred();
    expect_taken({item(0)});

    sent(item(1));
    sent(item(2));
    EXPECT_FALSE(last);
    sent(item(3));  // 273 bytes held: over a quarter of its room
    expect_taken({item(1), item(2), item(3)});

    // Held up by an item that does not fit beside what it holds, untold.
    sent(item(4));
    EXPECT_FALSE(last);
    const std::string big(950, 'b');
    sent(big);
    expect_taken({item(4)});
    expect_taken({big});

    ch->close();
    io.poll();
    EXPECT_EQ(last, RecvStatus::Closed);
}

// A slow receiver on another thread gets every item, in order, while the
// sender is held to the capacity the whole time.
TEST(BoundedBroadcastTest, SenderWaitsForTheSlowestAndNothingIsLost) {
    asio::thread_pool pool(3);
    auto ch = std::make_shared<Channel>(BroadcastLimits{1000, 10s});
    auto fast = Channel::subscribe(ch, asio::make_strand(pool));
    auto slow = Channel::subscribe(ch, asio::make_strand(pool));
    constexpr int kItems = 2000;
    std::atomic<std::size_t> most_held{0};

    auto sender = asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
            EXPECT_TRUE(co_await ch->send(item(i)));
            most_held = std::max<std::size_t>(most_held, ch->held_bytes());
        }
        ch->close(7);
    }, asio::use_future);

    auto drain = [&](Channel::Receiver& rx, bool pause) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> all, batch;
        for (;;) {
            batch.clear();
            auto status = co_await rx.recv(batch, 300);
            if (status != RecvStatus::Items) {
                EXPECT_EQ(status, RecvStatus::Closed);
                break;
            }
            std::size_t bytes = 0;
            for (auto& s : batch) bytes += s.size();
            EXPECT_TRUE(batch.size() == 1 || bytes <= 300);  // coalesced within the budget
            all.insert(all.end(), batch.begin(), batch.end());
            if (pause && all.size() % 100 == 0) std::this_thread::sleep_for(1ms);
        }
        co_return all;
    };
    auto got_fast = asio::co_spawn(pool, drain(*fast, false), asio::use_future);
    auto got_slow = asio::co_spawn(pool, drain(*slow, true), asio::use_future);
    sender.get();
    for (auto* got : {&got_fast, &got_slow}) {
        auto all = got->get();
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kItems));
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], item(i));
    }
    EXPECT_LE(most_held.load(), 1000u);
    EXPECT_EQ(fast->close_code(), 7);
    pool.join();
}

TEST(BoundedBroadcastTest, EdgesOfSendingAndClosing) {
    asio::io_context io;
    auto ch = std::make_shared<Channel>(BroadcastLimits{10, 10s});
    auto run = [&](asio::awaitable<bool> a) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        io.restart();
        io.run();
        return f.get();
    };
    EXPECT_TRUE(run(ch->send("nobody")));  // discarded: nobody subscribed
    EXPECT_EQ(ch->held_bytes(), 0u);
    auto rx = Channel::subscribe(ch, io.get_executor());
    EXPECT_TRUE(run(ch->send(std::string(25, 'a'))));  // heavier than the capacity, alone
    std::vector<std::string> got;
    EXPECT_EQ(rx->try_recv(got, 1), RecvStatus::Items);  // at least one item, whatever the budget
    EXPECT_EQ(got, std::vector<std::string>{std::string(25, 'a')});
    EXPECT_FALSE(rx->try_recv(got, 100).has_value());
    EXPECT_TRUE(run(ch->send("b")));
    ch->close(3);
    ch->close(4);  // only the first counts
    EXPECT_FALSE(run(ch->send("late")));
    got.clear();
    EXPECT_EQ(rx->try_recv(got, 100), RecvStatus::Items);  // what was queued still arrives
    EXPECT_EQ(got, std::vector<std::string>{"b"});
    EXPECT_EQ(rx->try_recv(got, 100), RecvStatus::Closed);
    EXPECT_EQ(rx->close_code(), 3);
}

// A receiver that takes nothing is cut off after the stall limit if it has a
// handler; one without a handler holds the sender back for as long as it takes.
TEST(BoundedBroadcastTest, StalledReceiverIsCutOffOnlyIfItMayBe) {
    asio::thread_pool pool(2);
    auto ch = std::make_shared<Channel>(BroadcastLimits{100, 200ms});
    std::atomic<bool> cut{false};
    auto stalled = Channel::subscribe(ch, asio::make_strand(pool), [&] { cut = true; });
    auto patient = Channel::subscribe(ch, asio::make_strand(pool));  // never cut off

    std::atomic<int> sent{0};
    const auto started = std::chrono::steady_clock::now();
    auto sender = asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            co_await ch->send(item(i));
            ++sent;
        }
    }, asio::use_future);

    auto eventually = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return condition();
    };
    ASSERT_TRUE(eventually([&] { return sent.load() == 1; }));  // the second item does not fit
    ASSERT_TRUE(eventually([&] { return cut.load(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);  // not before the stall limit
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 1);  // the patient receiver still holds it back
    std::vector<std::string> batch, all;
    EXPECT_EQ(stalled->try_recv(batch, 1000), RecvStatus::CutOff);
    batch.clear();
    while (all.size() < 20) {
        batch.clear();
        auto status = patient->try_recv(batch, 1000);
        if (!status) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_EQ(status, RecvStatus::Items);
        all.insert(all.end(), batch.begin(), batch.end());
    }
    sender.get();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(all[i], item(i));
    pool.join();
}

// A receiver with a room of its own may fall that far behind while the others
// hold the sender to the capacity; a stalled receiver that may be cut off is
// cut off even while the roomy one still holds older items.
TEST(BoundedBroadcastTest, ReceiverWithARoomOfItsOwn) {
    asio::io_context io;
    // A stall limit well past any pause of this thread between two steps.
    auto ch = std::make_shared<Channel>(BroadcastLimits{200, 1s});
    bool cut = false;
    auto narrow = Channel::subscribe(ch, io.get_executor(), [&] { cut = true; });
    auto roomy = Channel::subscribe_with_room(ch, io.get_executor(), 1000);  // never cut off
    constexpr int kItems = 40;
    int sent = 0;
    auto sender = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
            co_await ch->send(item(i));
            ++sent;
        }
    }, asio::use_future);
    std::vector<std::string> narrow_got, roomy_got;
    auto settle = [&](bool narrow_takes, bool roomy_takes) {
        for (int i = 0; i < 50; ++i) {
            io.restart();
            io.poll();
            if (narrow_takes) narrow->try_recv(narrow_got, 100000);
            if (roomy_takes) roomy->try_recv(roomy_got, 100000);
        }
    };

    settle(true, false);  // items 0-9 weigh 91 bytes: ten fit the roomy room, not eleven
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(ch->held_bytes(), 910u);
    (void)roomy->try_recv(roomy_got, 100000);  // the roomy one catches up once
    settle(true, false);  // ten more (92 bytes each from item 10 on)
    EXPECT_EQ(sent, 20);
    const int before_stall = sent;
    settle(false, true);  // now the narrow one stops: two more fit its 200 bytes
    EXPECT_EQ(sent, before_stall + 2);
    EXPECT_FALSE(cut);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sent < kItems && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        settle(false, true);
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(narrow->try_recv(narrow_got, 100000), RecvStatus::CutOff);
    sender.get();
    settle(false, true);
    ASSERT_EQ(roomy_got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(roomy_got[i], item(i));
    ASSERT_EQ(narrow_got.size(), static_cast<std::size_t>(before_stall));
    for (int i = 0; i < before_stall; ++i) ASSERT_EQ(narrow_got[i], item(i));
}

// publish() queues at once, over the room by one item at most, and the
// caller waits afterwards: a receiver that subscribes during that wait gets
// only what comes after it, never the item published before.
TEST(BoundedBroadcastTest, PublishNowThenWaitForRoom) {
    asio::io_context io;
    auto ch = std::make_shared<Channel>(BroadcastLimits{100, 10s});
    auto rx = Channel::subscribe(ch, io.get_executor());
    EXPECT_FALSE(ch->publish(std::string(60, 'a')));  // below the room: publish again at once
    EXPECT_TRUE(ch->publish(std::string(60, 'b')));   // queued although it does not fit: now full
    EXPECT_EQ(rx->bytes(), 120u);
    bool room = false;
    asio::co_spawn(io, note_room(*ch, room), asio::detached);
    io.poll();
    EXPECT_FALSE(room);
    auto late = Channel::subscribe(ch, io.get_executor());  // subscribed while the publisher waits
    std::vector<std::string> got;
    EXPECT_EQ(rx->try_recv(got, 1), RecvStatus::Items);
    io.restart();
    io.poll();
    EXPECT_TRUE(room);
    EXPECT_FALSE(ch->publish("c"));
    std::vector<std::string> late_got;
    EXPECT_EQ(late->try_recv(late_got, 1000), RecvStatus::Items);
    EXPECT_EQ(late_got, std::vector<std::string>{"c"});
    ch->close();
    EXPECT_FALSE(ch->publish("d"));  // dropped, nothing to wait for
    EXPECT_EQ(rx->try_recv(got, 1000), RecvStatus::Items);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(60, 'a'), std::string(60, 'b'), "c"}));
}

// A receiver subscribed with an unbounded room never holds the publisher up
// until it is given a room; what it puts first comes ahead of the rest, is
// joined with what follows and counts against its room; leaving releases a
// waiting publisher.
TEST(BoundedBroadcastTest, UnboundedReceiverItsOwnFrontAndJoinedTakes) {
    asio::io_context io;
    auto ch = std::make_shared<Channel>(BroadcastLimits{100, 10s});
    auto rx = Channel::subscribe_with_room(ch, io.get_executor(), std::numeric_limits<std::size_t>::max());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(ch->publish(std::string(50, char('a' + i))));
    rx->put_first("history:");
    EXPECT_EQ(rx->bytes(), 20u * 50 + 8);
    rx->set_room(100);
    EXPECT_TRUE(ch->publish("x"));  // now bound, and far behind

    std::string joined;
    // Joins while the result stays within 120 bytes.
    auto join = [&](std::string& acc, const std::string& more) {
        if (acc.size() + more.size() > 120) return false;
        acc += more;
        return true;
    };
    auto take = [&]() {
        joined.clear();
        auto f = asio::co_spawn(io, rx->recv_joined(joined, join), asio::use_future);
        io.restart();
        io.poll();
        return f.get();
    };
    EXPECT_EQ(take(), RecvStatus::Items);
    EXPECT_EQ(joined, "history:" + std::string(50, 'a') + std::string(50, 'b'));
    EXPECT_EQ(take(), RecvStatus::Items);
    EXPECT_EQ(joined, std::string(50, 'c') + std::string(50, 'd'));

    bool room = false;
    asio::co_spawn(io, note_room(*ch, room), asio::detached);
    io.restart();
    io.poll();
    EXPECT_FALSE(room);  // still 16 items behind
    rx->leave();
    io.restart();
    io.poll();
    EXPECT_TRUE(room);
    EXPECT_EQ(ch->held_bytes(), 0u);  // released
    EXPECT_EQ(rx->bytes(), 0u);
    std::vector<std::string> got;
    EXPECT_EQ(rx->try_recv(got, 1000), RecvStatus::CutOff);
}

TEST(BoundedQueueTest, ProducersWaitForRoomAndOrderIsKept) {
    asio::thread_pool pool(3);
    auto consumer = asio::make_strand(pool);
    Queue q(consumer, 500);
    constexpr int kEach = 300;
    auto produce = [&](int who) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await q.push(std::to_string(who) + ":" + item(i)));
    };
    auto a = asio::co_spawn(pool, produce(1), asio::use_future);
    auto b = asio::co_spawn(pool, produce(2), asio::use_future);
    std::size_t most = 0;
    auto drained = asio::co_spawn(consumer, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> all, batch;
        for (;;) {
            most = std::max(most, q.bytes());
            batch.clear();
            if (!co_await q.pop_all(batch)) break;
            all.insert(all.end(), batch.begin(), batch.end());
        }
        co_return all;
    }, asio::use_future);
    a.get();
    b.get();
    q.close();
    auto all = drained.get();
    ASSERT_EQ(all.size(), 2u * kEach);
    int next[3] = {0, 0, 0};
    for (const auto& s : all) {
        const int who = s[0] - '0';
        EXPECT_EQ(s.substr(2), item(next[who]++));
    }
    EXPECT_LT(most, 500u + 100u);  // capacity plus one item
    pool.join();
}

TEST(BoundedQueueTest, CloseWithDiscardDropsWhatIsQueuedAndFailsProducers) {
    asio::io_context io;
    Queue q(io.get_executor(), 10);
    auto push = [&](std::string s) {
        auto f = asio::co_spawn(io, q.push(std::move(s)), asio::use_future);
        io.restart();
        io.run_for(50ms);
        return f;
    };
    EXPECT_TRUE(push("0123456789").get());
    auto waiting = push("more");  // no room: waits
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    q.close(true);
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(waiting.get());
    std::vector<std::string> got;
    auto end = asio::co_spawn(io, q.pop_all(got), asio::use_future);
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(end.get());
    EXPECT_TRUE(got.empty());
}

}  // namespace
