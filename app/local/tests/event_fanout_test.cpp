// Fan-out of daemon events: orchestrator buffers, per-session broadcast,
// back-pressure, and the SessionOutput messages a forwarder sends.
#include "local/event_fanout.hpp"
#include "registry/orchestrator.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <thread>

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace quorl::protocol;

namespace {
// Builds an Output event for a session; the bytes are moved in, so a large chunk is not copied on
// its way into the event.
Event output(const Uuid& id, std::vector<std::uint8_t> data) { return Event(Event::Output{id, std::move(data)}); }

// Sends the unwatched session's output first and ends with finish(). The events pass through one
// queue in this order, so once the watched session's three events have come out, the earlier "x"
// has been handled as well and the test can read both buffers.
boost::asio::awaitable<void> produce(std::shared_ptr<EventQueue> queue, Uuid watched, Uuid other) {
    Event e1 = output(other, {'x'});
    co_await queue->send(std::move(e1));
    Event e2 = output(watched, {'a'});
    co_await queue->send(std::move(e2));
    Event e3(Event::SessionActivity{watched, std::string("/tmp"), std::nullopt});
    co_await queue->send(std::move(e3));
    Event e4(Event::SessionExited{watched, 0});
    co_await queue->send(std::move(e4));
    co_await queue->finish();
}

// Gives the forwarder a result, so a test can start it, wait for its end and check a value. The
// shared pointers are taken by value and live in the coroutine frame, which keeps receiver and
// sink alive for as long as the forwarder may run.
boost::asio::awaitable<bool> forward(std::shared_ptr<EventReceiver> r, std::shared_ptr<ChannelSink> s, Uuid id) {
    co_await forward_session_output(std::move(r), std::move(s), id);
    co_return true;
}
}  // namespace

// Compares whole strings, so a changed key order fails as well as a changed value. Bytes appear as
// plain decimal numbers, 0 and 255 included, and an empty chunk still makes a message with an
// empty array.
TEST(SessionOutputJson, ShapesAndKeyOrder) {
    RecordingSink sink;
    sink.send_bytes(std::vector<std::uint8_t>{27, 91, 0, 255});
    sink.send_bytes({});
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{R"({"type":"Data","data":[27,91,0,255]})",
                                                          R"({"type":"Data","data":[]})"}));
    EXPECT_EQ(session_output_exited(0).dump(), R"({"type":"Exited","exit_code":0})");
    EXPECT_EQ(session_output_exited(-1).dump(), R"({"type":"Exited","exit_code":-1})");
}

TEST(EventDispatcher, BuffersOutputAndPublishesOnlyToSubscribedSessions) {
    Runtime rt(2);
    auto queue = std::make_shared<EventQueue>(rt.executor());
    auto subs = std::make_shared<SessionSubscribers>();
    auto orch = std::make_shared<OrchestratorState>();
    const Uuid watched = Uuid::random_v4(), other = Uuid::random_v4();
    orch->register_session(watched, "w", "", "");
    orch->register_session(other, "o", "", "");
    // Subscribes before the dispatcher starts, so the first event of the watched session already
    // has a receiver.
    auto receiver = subs->subscribe(watched, rt.executor());
    spawn_event_dispatcher(rt.executor(), queue, subs, orch);

    run(rt.executor(), produce(queue, watched, other));

    std::vector<std::string> kinds;
    // Takes exactly the three events produced for the watched session; the other session's "x"
    // would show up here as a fourth event and shift the list.
    for (int i = 0; i < 3; ++i) {
        auto item = run(rt.executor(), receiver->next());
        ASSERT_TRUE(item.event);
        kinds.emplace_back(item.event->variant_name());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Output", "SessionActivity", "SessionExited"}));
    // Output for a session without subscribers must not create a subscription, yet its bytes still
    // reach the orchestrator's buffer, as the next check shows.
    EXPECT_FALSE(subs->contains(other));
    EXPECT_EQ(orch->get(other)->output.read_last(10), "x");
    EXPECT_EQ(orch->get(watched)->output.read_last(10), "a");
}

namespace {
// A page that takes nothing until it is opened, then everything; it keeps
// the bytes of the Data messages it got.
class GatedSink : public ChannelSink {
public:
    bool send_json(const nlohmann::ordered_json& message) override {
        std::lock_guard lock(mu_);
        if (gone_) return false;
        others_.push_back(message.dump());
        return true;
    }
    // Does not look at open_: the gate works only because the sender asks wait_for_room first. A
    // false return tells the sender that the page is gone.
    bool send_bytes(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mu_);
        if (gone_) return false;
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        ++messages_;
        return true;
    }
    // Returns true when the caller has to wait, and then keeps wake for open() to call; false
    // means go on now, and wake is dropped. The test of the flags and the push happen under one
    // lock, so open() cannot run in between and leave a waiter that is never woken. A gone page
    // also answers false, so the sender goes on to a send that fails.
    bool wait_for_room(std::function<void()> wake) override {
        std::lock_guard lock(mu_);
        if (open_ || gone_) return false;
        waiters_.push_back(std::move(wake));
        return true;
    }
    // Opens the gate, or (gone) leaves as a closed page does.
    void open(bool gone = false) {
        // The callbacks are swapped out under the lock and called after it is released, since a
        // wake that comes straight back into this sink would otherwise deadlock on mu_. The swap
        // also empties waiters_, so each callback runs once.
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(mu_);
            open_ = true;
            gone_ = gone;
            wake.swap(waiters_);
        }
        for (auto& w : wake) w();
    }
    std::vector<std::uint8_t> bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    std::size_t messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    std::vector<std::string> others() const {
        std::lock_guard lock(mu_);
        return others_;
    }

private:
    // Guards all the fields below, which the forwarder's threads write while the test thread polls
    // them.
    mutable std::mutex mu_;
    bool open_ = false;
    bool gone_ = false;
    std::vector<std::function<void()>> waiters_;
    std::vector<std::uint8_t> bytes_;
    // Counts send_bytes calls, not bytes, so a test can tell whether chunks were joined on the
    // way.
    std::size_t messages_ = 0;
    std::vector<std::string> others_;
};

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kChunks = 200;  // 12.5 MiB: several times every bound on the way

// Fills a chunk with a pattern that depends on its index: the first bytes of chunks 0, 1 and 2 are
// 0, 131 and 6 (262 & 0xff). As 131 is odd, the first bytes of all 200 chunks differ, so a swapped
// or repeated chunk shows up in the comparison.
std::vector<std::uint8_t> chunk(int i) {
    std::vector<std::uint8_t> c(kChunk);
    for (std::size_t j = 0; j < c.size(); ++j) c[j] = std::uint8_t((i * 131 + j * 7) & 0xff);
    return c;
}

// The daemon client's side: sends every chunk (waiting for room), then the end.
boost::asio::awaitable<int> flood(std::shared_ptr<EventQueue> queue, Uuid id) {
    int sent = 0;
    for (int i = 0; i < kChunks; ++i) {
        Event e = output(id, chunk(i));
        // A refused send ends the flood early and returns the count so far, so a result of kChunks
        // proves that no chunk was refused. The final SessionExited is not counted.
        if (!co_await queue->send(std::move(e))) co_return sent;
        ++sent;
    }
    Event end(Event::SessionExited{id, 0});
    co_await queue->send(std::move(end));
    co_return sent;
}

// Polls f every 10 ms for about 10 seconds and asks once more after the last sleep. The condition
// may be met on another thread at any moment, so f has to read its state in a thread-safe way.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}
}  // namespace

// A page that takes nothing holds the whole chain back (queue full, reader
// waiting) instead of losing output; once it takes again, every byte arrives
// in order, and a second view of the session gets all of it too.
TEST(BackPressure, AFullPageHoldsTheFloodBackAndLosesNothing) {
    Runtime rt(3);
    // The queue holds 1 MiB while the flood is 12.5 MiB, so the producer cannot finish unless the
    // queue is drained.
    auto queue = std::make_shared<EventQueue>(rt.executor(), 1024 * 1024);
    auto subs = std::make_shared<SessionSubscribers>();
    auto orch = std::make_shared<OrchestratorState>();
    const Uuid id = Uuid::random_v4();
    auto slow = std::make_shared<GatedSink>(), fast = std::make_shared<GatedSink>();
    fast->open();
    auto slow_done = start(rt.executor(), forward(subs->subscribe(id, rt.executor()), slow, id));
    auto fast_done = start(rt.executor(), forward(subs->subscribe(id, rt.executor()), fast, id));
    spawn_event_dispatcher(rt.executor(), queue, subs, orch);
    auto sent = start(rt.executor(), flood(queue, id));

    // Held: the producer waits for room with only a few MiB on the way.
    ASSERT_TRUE(eventually([&] { return queue->bytes() >= 1024 * 1024 - 2 * kChunk; }));
    // Gives a flood that is not held back time to run on, so the next check does not pass merely
    // because it came early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The fast page is open but is held back with the slow one, so it must have far less than the
    // full 12.5 MiB by now.
    EXPECT_LT(fast->bytes().size(), 8 * 1024 * 1024u);

    slow->open();
    // The three get() calls block until the flood and both forwarders have ended; only then are
    // the sinks complete and can be compared.
    EXPECT_EQ(*sent.get(), kChunks);
    EXPECT_TRUE(*slow_done.get());
    EXPECT_TRUE(*fast_done.get());
    std::vector<std::uint8_t> want;
    for (int i = 0; i < kChunks; ++i) {
        auto c = chunk(i);
        want.insert(want.end(), c.begin(), c.end());
    }
    EXPECT_TRUE(slow->bytes() == want);
    EXPECT_TRUE(fast->bytes() == want);
    // Adjacent output is joined: far fewer messages than chunks.
    EXPECT_LT(slow->messages(), std::size_t(kChunks));
    // Exited arrives exactly once, and nothing else but Data was sent to the page.
    EXPECT_EQ(slow->others(), std::vector<std::string>{R"({"type":"Exited","exit_code":0})"});
}

// A page that goes away while the dispatcher waits for it releases the
// dispatcher; a view whose attach has not completed never holds it.
TEST(BackPressure, AGonePageAndAnUnstartedReceiverNeverHoldTheOthers) {
    Runtime rt(3);
    auto queue = std::make_shared<EventQueue>(rt.executor(), 1024 * 1024);
    auto subs = std::make_shared<SessionSubscribers>();
    const Uuid id = Uuid::random_v4();
    auto stuck = std::make_shared<GatedSink>(), live = std::make_shared<GatedSink>();
    live->open();
    auto pending = subs->subscribe(id, rt.executor());  // no forwarder yet
    auto stuck_done = start(rt.executor(), forward(subs->subscribe(id, rt.executor()), stuck, id));
    auto live_done = start(rt.executor(), forward(subs->subscribe(id, rt.executor()), live, id));
    // No orchestrator is passed: this test looks only at delivery to the receivers.
    spawn_event_dispatcher(rt.executor(), queue, subs, nullptr);
    auto sent = start(rt.executor(), flood(queue, id));

    ASSERT_TRUE(eventually([&] { return queue->bytes() >= 1024 * 1024 - 2 * kChunk; }));
    // Opening with gone set wakes the waiting forwarder, whose next send then fails, so it ends
    // instead of waiting for room again.
    stuck->open(/*gone=*/true);
    EXPECT_EQ(*sent.get(), kChunks);
    EXPECT_TRUE(*stuck_done.get());
    EXPECT_TRUE(*live_done.get());
    // The live page gets all 13,107,200 bytes although the other page left in the middle.
    EXPECT_EQ(live->bytes().size(), kChunk * kChunks);
    // The unstarted receiver held all of it, unbounded, for its forwarder.
    EXPECT_EQ(pending->bytes(), kChunks * event_weight(output(id, chunk(0))) + event_weight(Event(Event::SessionExited{id, 0})));
}

// Publishes straight to the subscribers, without queue or dispatcher. One forwarder has to end on
// Exited, the other on the first refused send.
TEST(Forwarder, EndsOnExitedOrWhenThePageIsGone) {
    Runtime rt(2);
    SessionSubscribers subs;
    const Uuid id = Uuid::random_v4();
    // Waits for each publish to complete before the next one starts, which fixes the order of the
    // events.
    auto publish = [&](Event e) { run(rt.executor(), subs.publish(id, std::make_shared<const Event>(std::move(e)))); };

    auto sink = std::make_shared<RecordingSink>();
    auto done = start(rt.executor(), forward(subs.subscribe(id, rt.executor()), sink, id));
    auto gone = std::make_shared<RecordingSink>();
    gone->set_gone(true);
    auto gone_done = start(rt.executor(), forward(subs.subscribe(id, rt.executor()), gone, id));

    publish(output(id, {104, 105}));
    // Activity makes no message for the page: the expected list goes from Data straight to Exited.
    publish(Event(Event::SessionActivity{id, std::nullopt, std::string("title")}));
    publish(Event(Event::SessionExited{id, 0}));
    publish(output(id, {33}));  // after the end: never forwarded

    EXPECT_TRUE(*done.get());
    EXPECT_TRUE(*gone_done.get());
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{R"({"type":"Data","data":[104,105]})",
                                                           R"({"type":"Exited","exit_code":0})"}));
    EXPECT_EQ(gone->count(), 0u);
}
