// Fan-out of daemon events: orchestrator buffers, per-session broadcast,
// lag, and the SessionOutput messages a forwarder sends.
#include "event_fanout.hpp"
#include "orchestrator.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace quorl::protocol;

namespace {
Event output(const Uuid& id, std::vector<std::uint8_t> data) { return Event(Event::Output{id, std::move(data)}); }

// Sends one at a time, so the queue holds the events in this order. The event for `other` leads:
// once a watched event has come through, the dispatcher has already taken it.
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

// Gives the forwarder a value to return, so the test can wait for its end through the result of
// start(). The parameters are taken by value, which keeps the receiver and sink alive in the
// coroutine.
boost::asio::awaitable<bool> forward(std::shared_ptr<EventReceiver> r, std::shared_ptr<ChannelSink> s, Uuid id) {
    co_await forward_session_output(std::move(r), std::move(s), id);
    co_return true;
}
}  // namespace

TEST(SessionOutputJson, ShapesAndKeyOrder) {
    // Bytes become decimal numbers, so an escape, a zero and 255 survive as JSON. Comparing whole
    // strings also fixes "type" as the first key.
    EXPECT_EQ(session_output_data_json(std::vector<std::uint8_t>{27, 91, 0, 255}),
              R"({"type":"Data","data":[27,91,0,255]})");
    EXPECT_EQ(session_output_data_json({}), R"({"type":"Data","data":[]})");
    EXPECT_EQ(session_output_exited_json(0), R"({"type":"Exited","exit_code":0})");
    EXPECT_EQ(session_output_exited_json(-1), R"({"type":"Exited","exit_code":-1})");
}

TEST(EventDispatcher, BuffersOutputAndPublishesOnlyToSubscribedSessions) {
    Runtime rt(2);
    auto queue = std::make_shared<EventQueue>(rt.executor());
    auto subs = std::make_shared<SessionSubscribers>();
    auto orch = std::make_shared<OrchestratorState>();
    const Uuid watched = Uuid::random_v4(), other = Uuid::random_v4();
    orch->register_session(watched, "w", "", "");
    orch->register_session(other, "o", "", "");
    // Subscribed before anything is produced, so no watched event is published without a receiver.
    auto receiver = subs->subscribe(watched, rt.executor());
    spawn_event_dispatcher(rt.executor(), queue, subs, orch);

    run(rt.executor(), produce(queue, watched, other));

    std::vector<std::string> kinds;
    // These receives also wait for the dispatcher, which runs on the runtime's threads:
    // SessionExited was queued last, so the buffers read below are filled by then. Had the output
    // of `other` leaked through, the kinds would start with two "Output".
    for (int i = 0; i < 3; ++i) {
        auto item = run(rt.executor(), receiver->next());
        ASSERT_TRUE(item.event);
        kinds.emplace_back(item.event->variant_name());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Output", "SessionActivity", "SessionExited"}));
    EXPECT_FALSE(subs->contains(other));
    EXPECT_EQ(orch->get(other)->output.read_last(10), "x");
    EXPECT_EQ(orch->get(watched)->output.read_last(10), "a");
}

TEST(EventBroadcast, SlowReceiverLosesTheOldestAndIsTold) {
    Runtime rt(1);
    SessionSubscribers subs;
    const Uuid id = Uuid::random_v4();
    auto slow = subs.subscribe(id, rt.executor());
    // Nobody receives while these are published, so the backlog must overflow.
    for (int i = 0; i < 300; ++i) {
        subs.publish(id, std::make_shared<const Event>(output(id, {std::uint8_t(i)})));
    }
    auto first = run(rt.executor(), slow->next());
    // 300 published less 256 kept leaves 44 lost, numbers 0 to 43. The loss is reported as an item
    // of its own, ahead of the first surviving event.
    EXPECT_EQ(first.lagged, 44u);
    auto next = run(rt.executor(), slow->next());
    ASSERT_TRUE(next.event);
    // Event 44 carries byte 44; the cast to a byte wraps only from 256 on.
    EXPECT_EQ(next.event->get_if<Event::Output>()->data.at(0), 44);
}

TEST(Forwarder, EndsOnExitedOrWhenThePageIsGone) {
    Runtime rt(2);
    SessionSubscribers subs;
    const Uuid id = Uuid::random_v4();
    auto publish = [&](Event e) { subs.publish(id, std::make_shared<const Event>(std::move(e))); };

    auto sink = std::make_shared<RecordingSink>();
    // subscribe() runs here on the test's thread, while the argument is built, so the events below
    // cannot be missed even if the coroutine starts late.
    auto done = start(rt.executor(), forward(subs.subscribe(id, rt.executor()), sink, id));
    auto gone = std::make_shared<RecordingSink>();
    gone->set_gone(true);
    auto gone_done = start(rt.executor(), forward(subs.subscribe(id, rt.executor()), gone, id));

    publish(output(id, {104, 105}));
    // Activity yields no message: the expected list goes straight from Data to Exited.
    publish(Event(Event::SessionActivity{id, std::nullopt, std::string("title")}));
    publish(Event(Event::SessionExited{id, 0}));
    publish(output(id, {33}));  // after the end: never forwarded

    // Waits until the forwarder has returned; only then is the sink's list final.
    EXPECT_TRUE(*done.get());
    EXPECT_TRUE(*gone_done.get());
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{R"({"type":"Data","data":[104,105]})",
                                                           R"({"type":"Exited","exit_code":0})"}));
    EXPECT_EQ(gone->count(), 0u);
}
