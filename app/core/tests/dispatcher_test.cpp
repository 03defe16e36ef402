// The command table's calling rules: lookup, argument decoding and the
// rejection texts the page sees.
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/service_slot.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quorl/async/one_shot.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

using namespace quorl::app;
using nlohmann::json;

namespace {

struct EchoArgs {
    std::uint16_t cols = 0;
    std::optional<std::uint16_t> rows;
    std::optional<std::string> name;
    Bytes data;
};

// Registers three commands on a two-thread runtime: one echoes its decoded arguments, one always
// fails and one needs a service. Tests reach them through call() or the dispatcher itself.
class Fixture : public ::testing::Test {
protected:
    Fixture() : runtime(2), dispatcher(runtime.executor()) {
        dispatcher.add(make_command(
            "test_echo",
            [](ArgReader& r) {
                // The order of these reads matters: the first one that fails names the key in the
                // rejection, and describe() lists the keys in the same order.
                EchoArgs a;
                a.cols = r.required<std::uint16_t>("cols");
                a.rows = r.optional<std::uint16_t>("rows");
                a.name = r.optional<std::string>("name");
                // A missing data key decodes to empty Bytes, so unlike rows and name the handler
                // cannot tell absent from empty.
                a.data = r.optional<Bytes>("data").value_or(Bytes{});
                return a;
            },
            [](CommandContext&, EchoArgs a) -> asio::awaitable<CommandOutcome> {
                json out = {{"cols", a.cols}, {"data", a.data}};
                out["rows"] = a.rows ? json(*a.rows) : json(nullptr);
                out["name"] = a.name ? json(*a.name) : json(nullptr);
                co_return out;
            }));
        dispatcher.add(make_command(
            "test_fail", no_args,
            [](CommandContext&, NoArgs) -> asio::awaitable<CommandOutcome> { co_return quorl::Error("it broke"); }));
        // with_services keeps its own reference to the slot and require() runs on each call, so a
        // test can fill or clear the slot after registration and the next call sees it. When the
        // slot is empty, require() throws inside the coroutine.
        dispatcher.add(make_command(
            "test_state", no_args, with_services(slot, [](ServiceSlotRef<int> s, CommandContext&, NoArgs)
                                                     -> asio::awaitable<CommandOutcome> { co_return json(*s->require()); })));
    }

    // Goes through invoke, where an unknown name comes back as an error outcome; dispatch reports
    // the same case by returning false.
    CommandOutcome call(std::string_view name, json args) {
        return quorl::app::testing::run(runtime.executor(), dispatcher.invoke(name, std::move(args)));
    }

    ServiceSlotRef<int> slot = make_slot<int>();
    // Must stay declared above the dispatcher: members are initialised in declaration order, and
    // the dispatcher's constructor takes this runtime's executor.
    Runtime runtime;
    Dispatcher dispatcher;
};

}  // namespace

TEST_F(Fixture, DecodesArgumentsAndTreatsNullAsAbsent) {
    // rows is sent as null and name is left out; both must come back null. The key extra is
    // ignored, and 0 and 255 are the two ends of a byte's range.
    auto r = call("test_echo", {{"cols", 80}, {"rows", nullptr}, {"data", {0, 255}}, {"extra", true}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), (json{{"cols", 80}, {"data", {0, 255}}, {"rows", nullptr}, {"name", nullptr}}));
}

TEST_F(Fixture, RejectionTexts) {
    struct Case {
        const char* command;
        json args;
        std::string text;
    };
    // The number cases sit outside the target type: 70000 is above the u16 limit of 65535, -1 is
    // below zero and 300 is above 255. A number of the wrong kind, such as 1.5, is reported as an
    // invalid type, not an invalid value. Command names match exactly, so a trailing space is kept
    // and shows up as two spaces before "not found".
    const std::vector<Case> cases = {
        {"test_echo", json::object(),
         "invalid args `cols` for command `test_echo`: command test_echo missing required key cols"},
        {"test_echo", {{"cols", 70000}},
         "invalid args `cols` for command `test_echo`: invalid value: integer `70000`, expected u16"},
        {"test_echo", {{"cols", -1}},
         "invalid args `cols` for command `test_echo`: invalid value: integer `-1`, expected u16"},
        {"test_echo", {{"cols", "80"}},
         "invalid args `cols` for command `test_echo`: invalid type: string \"80\", expected u16"},
        {"test_echo", {{"cols", 1.5}},
         "invalid args `cols` for command `test_echo`: invalid type: floating point `1.5`, expected u16"},
        // The first failing argument ends the call.
        {"test_echo", {{"cols", 80}, {"rows", "x"}, {"name", 3}},
         "invalid args `rows` for command `test_echo`: invalid type: string \"x\", expected u16"},
        {"test_echo", {{"cols", 80}, {"name", 3}},
         "invalid args `name` for command `test_echo`: invalid type: integer `3`, expected a string"},
        {"test_echo", {{"cols", 80}, {"data", {1, 300}}},
         "invalid args `data` for command `test_echo`: invalid value: integer `300`, expected u8"},
        {"test_echo", {{"cols", 80}, {"data", "abc"}},
         "invalid args `data` for command `test_echo`: invalid type: string \"abc\", expected a sequence"},
        {"test_fail", json::object(), "it broke"},
        {"Test_fail", json::object(), "Command Test_fail not found"},
        {"test_fail ", json::object(), "Command test_fail  not found"},
        {"test_state", json::object(), "Application state is not ready"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error().message(), c.text) << c.args.dump();
    }
}

TEST_F(Fixture, ServiceRowsAnswerNotReadyUntilTheirSlotIsFilled) {
    auto before = call("test_state", json::object());
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().message(), "Application state is not ready");
    slot->set(std::make_shared<int>(7));
    auto filled = call("test_state", json::object());
    ASSERT_TRUE(filled.ok()) << filled.error().message();
    EXPECT_EQ(*filled, json(7));
    // Storing null makes the command unready again, since require() tests the current pointer and
    // not whether a value was ever set.
    slot->set(nullptr);
    EXPECT_FALSE(call("test_state", json::object()).ok());
}

TEST_F(Fixture, RawBodyPayloadIsRejectedPerKey) {
    std::promise<CommandOutcome> done;
    // Empty optional arguments stand for a call whose body was raw bytes. The error names cols
    // because that is the first key the reader asks for.
    ASSERT_TRUE(dispatcher.dispatch({"test_echo", std::nullopt, nullptr},
                                    [&](CommandOutcome o) { done.set_value(std::move(o)); }));
    auto r = done.get_future().get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid args `cols` for command `test_echo`: command test_echo expected a value for key cols but the "
              "IPC call used a bytes payload");
}

TEST_F(Fixture, UnknownNameIsNotHandledAndNothingRuns) {
    bool replied = false;
    // The false return is the whole answer for an unknown name: the reply callback must not run,
    // so the caller has to respond itself.
    EXPECT_FALSE(dispatcher.dispatch({"session_lis", json::object(), nullptr}, [&](CommandOutcome) { replied = true; }));
    EXPECT_FALSE(replied);
}

TEST_F(Fixture, DescribeListsKeysInExtractionOrder) {
    auto specs = dispatcher.find("test_echo")->describe();
    // The flag is true just for keys read with required(). data counts as optional although the
    // reader fills in a default for it.
    std::vector<ArgSpec> want = {{"cols", "u16", true}, {"rows", "u16", false}, {"name", "string", false},
                                 {"data", "bytes", false}};
    EXPECT_EQ(specs, want);
    // The fixture has already added test_fail, so adding the name again must throw and not replace
    // the first command.
    EXPECT_THROW(dispatcher.add(make_command("test_fail", no_args,
                                             [](CommandContext&, NoArgs) -> asio::awaitable<CommandOutcome> {
                                                 co_return json(nullptr);
                                             })),
                 std::logic_error);
}

namespace {

// A page known by its label alone. Its channel() fails, which is harmless here because test_order
// takes no channel argument.
class LabelPage : public Page {
public:
    explicit LabelPage(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const json&) override { return quorl::Error("no channels"); }

private:
    std::string label_;
};

}  // namespace

// Calls from one page start in the order sent, on the app's four threads,
// and a call still running holds none of the later ones back.
TEST(DispatcherOrder, CallsOfOnePageStartInTheOrderSent) {
    // Several workers are needed for the test to mean anything: on a single thread, calls could
    // start in order without the dispatcher doing anything to ensure it.
    Runtime runtime(4);
    Dispatcher dispatcher(runtime.executor());
    // Guards started, which handlers for the two pages may change at the same time on different
    // workers.
    std::mutex mu;
    std::map<std::string, std::vector<int>> started;
    // The first call of each page waits on its own slot.
    std::map<std::string, std::shared_ptr<quorl::async::OneShot<bool>>> held = {
        {"main", std::make_shared<quorl::async::OneShot<bool>>()},
        {"workspace-2", std::make_shared<quorl::async::OneShot<bool>>()}};
    dispatcher.add(make_command(
        "test_order",
        [](ArgReader& r) { return std::make_pair(r.required<std::string>("page"), r.required<std::uint32_t>("seq")); },
        [&mu, &started, &held](CommandContext&, std::pair<std::string, std::uint32_t> a) -> asio::awaitable<CommandOutcome> {
            {
                // Recorded before the handler first suspends, so the list shows the order of
                // starting, not of finishing. The inner scope releases the mutex before the
                // co_await below, where the coroutine may resume on another thread.
                std::lock_guard lock(mu);
                started[a.first].push_back(static_cast<int>(a.second));
            }
            // The first call waits until every other one has answered.
            if (a.second == 0) co_await held.at(a.first)->wait();
            co_return json(a.second);
        }));

    constexpr int kCalls = 400;
    const std::vector<std::string> pages = {"main", "workspace-2"};
    std::atomic<int> replied{0};
    std::promise<void> others_done, all_done;
    // 400 calls for each of 2 pages make 800.
    const int total = kCalls * static_cast<int>(pages.size());
    for (int seq = 0; seq < kCalls; ++seq) {
        for (std::size_t p = 0; p < pages.size(); ++p) {
            // Each call is a new page handle, as the shell makes one per call.
            auto page = std::make_shared<LabelPage>(pages[p]);
            // The calls alternate between the pages but all come from this one thread, which gives
            // each page a definite sending order. As every call has a fresh page object, the label
            // is what shows that two calls belong together.
            ASSERT_TRUE(dispatcher.dispatch({"test_order", json{{"page", pages[p]}, {"seq", seq}}, page},
                                            [&](CommandOutcome o) {
                                                EXPECT_TRUE(o.ok());
                                                const int n = ++replied;
                                                // The two calls with seq 0 cannot reply until they
                                                // are released, so a count of 798 means that all the
                                                // others have answered. The atomic increment gives
                                                // each reply its own n, so each promise is set once.
                                                if (n == total - 2) others_done.set_value();
                                                if (n == total) all_done.set_value();
                                            }));
        }
    }
    // The time limit turns a dispatcher that runs a page's calls one after another into a failure
    // here instead of a hang.
    ASSERT_EQ(others_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "later calls waited for the first one to finish";
    // Lets both seq 0 calls finish. The map is not modified once calls are under way, so handlers
    // look up their slot without taking mu.
    for (auto& [page, slot] : held) slot->set(true);
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The page's task may still be taking its last turn: stop the threads
    // before the dispatcher goes, as the app does.
    runtime.stop();
    // The expected list is 0 to 399 with no gaps or repeats, so a lost or doubled call fails the
    // comparison as well as a reordered one.
    std::vector<int> in_order(kCalls);
    for (int i = 0; i < kCalls; ++i) in_order[i] = i;
    std::lock_guard lock(mu);
    // Each page is compared separately; nothing is required of the order between pages.
    for (const auto& p : pages) EXPECT_EQ(started[p], in_order) << p;
}
