// session_attach and the fan-out against the real daemon: history first,
// live output after, every sink served, one Exited at the end, and order kept.
#include "local/event_fanout.hpp"
#include "registry/orchestrator.hpp"

#include "support/real_daemon.hpp"

using namespace quorl::app;
using namespace quorl::app::testing;
using nlohmann::json;

namespace {

// Drives session_attach through one shell session per test and checks what each recording sink
// receives. SetUp starts the app and creates the session; attach() then hooks up a new sink, and
// the tests type commands and poll until the expected text appears. Output is asynchronous, so the
// tests wait on a condition instead of reading at once. The sinks are shared pointers, and their
// use count tells when the forwarder has let go of one.
class AttachTest : public RealDaemonTest {
protected:
    void SetUp() override {
        RealDaemonTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before the app is started.
        if (IsSkipped()) return;
        start_app();
        session = ok("session_create", json::object())["id"].get<std::string>();
    }
    // Attaches a new sink; returns it.
    std::shared_ptr<RecordingSink> attach(json extra = json::object()) {
        // The counter names the sink in the argument and also indexes it on the page: the first
        // attach sends "sink:0" and then fetches page->sink(0). Every attach that creates a sink
        // has to advance it to keep the two in step.
        json args = {{"sessionId", session}, {"onOutput", "sink:" + std::to_string(sinks++)}};
        // Keys in extra are added or replace the defaults, which is how a test sets historyBytes.
        args.update(extra);
        auto r = call("session_attach", args);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return page->sink(sinks - 1);
    }
    bool sink_shows(const std::shared_ptr<RecordingSink>& sink, const std::string& text) {
        return wait_until([&] { return data_text(sink->messages()).find(text) != std::string::npos; });
    }
    // Waits until the daemon's transcript holds text (the shell has printed it).
    void wait_for_transcript(const std::string& text) {
        ASSERT_TRUE(wait_until([&] { return transcript(session).find(text) != std::string::npos; })) << text;
    }

    std::string session;
    int sinks = 0;
};

}  // namespace

TEST_F(AttachTest, FirstAttachGetsOneHistoryMessageThenLiveOutput) {
    // The terminal echoes the typed line with $((6*7)) unexpanded, so "hist-42" can come only from
    // the shell having run the command. The other tests use the same trick.
    type(session, "echo hist-$((6*7))\n");
    // Without this wait the attach could come before the output, which would then arrive as live
    // data and not as history.
    wait_for_transcript("hist-42");
    auto sink = attach();
    ASSERT_TRUE(wait_until([&] { return sink->count() >= 1; }));
    const std::string first = sink->messages().at(0);
    EXPECT_EQ(first.rfind(R"({"type":"Data","data":[)", 0), 0u) << first;
    EXPECT_NE(data_text({first}).find("hist-42"), std::string::npos);

    type(session, "echo live-$((6*7))\n");
    EXPECT_TRUE(sink_shows(sink, "live-42"));
    // Output of an attached session reaches the orchestrator buffer too.
    EXPECT_TRUE(wait_until([&] {
        auto e = state->orchestrator->get(quorl::protocol::Uuid::parse(session).value());
        // Searches the last 65536 bytes of the buffer, far more than this session prints.
        return e && e->output.read_last(1 << 16).find("live-42") != std::string::npos;
    }));
}

TEST_F(AttachTest, ZeroHistoryBytesGivesOnlyLiveOutput) {
    type(session, "echo old-$((6*7))\n");
    // The old text must already be in the transcript, or its absence from the sink would prove
    // nothing.
    wait_for_transcript("old-42");
    auto sink = attach({{"historyBytes", 0}});
    type(session, "echo new-$((6*7))\n");
    // Seeing the new output first gives the later check a fixed point: anything older would have
    // been delivered by then.
    ASSERT_TRUE(sink_shows(sink, "new-42"));
    EXPECT_EQ(data_text(sink->messages()).find("old-42"), std::string::npos);
}

TEST_F(AttachTest, TwoSinksBothReceiveEverything) {
    auto a = attach();
    auto b = attach();
    type(session, "echo both-$((6*7))\n");
    EXPECT_TRUE(sink_shows(a, "both-42"));
    EXPECT_TRUE(sink_shows(b, "both-42"));
}

TEST_F(AttachTest, ALaterViewGetsTheHistoryAloneAndNothingIsShownTwice) {
    type(session, "echo hist-$((6*7))\n");
    wait_for_transcript("hist-42");
    auto first = attach();
    ASSERT_TRUE(sink_shows(first, "hist-42"));
    auto second = attach();
    ASSERT_TRUE(sink_shows(second, "hist-42"));
    // The first message of the later view is its history.
    EXPECT_NE(data_text({second->messages().at(0)}).find("hist-42"), std::string::npos);
    // Attached without history, this sink shows that hist-42 is not sent again as live output when
    // others have attached.
    auto third = attach({{"historyBytes", 0}});
    type(session, "echo live-$((6*7))\n");
    for (const auto& sink : {first, second, third}) ASSERT_TRUE(sink_shows(sink, "live-42"));

    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Steps one character past each match, so a repeated text is counted each time it occurs.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const auto& sink : {first, second}) {
        const auto text = data_text(sink->messages());
        EXPECT_EQ(count(text, "hist-42"), 1u) << text;
        EXPECT_EQ(count(text, "live-42"), 1u) << text;
    }
    EXPECT_EQ(count(data_text(third->messages()), "hist-42"), 0u);
    // The buffer the agent reads holds the history once.
    auto entry = state->orchestrator->get(quorl::protocol::Uuid::parse(session).value());
    ASSERT_TRUE(entry);
    EXPECT_EQ(count(entry->output.read_last(1 << 16), "hist-42"), 1u);

    // A later view of a session that has ended is refused, as the first is.
    ok("session_kill", {{"sessionId", session}});
    // The two remaining owners are the page's list and the local variable. Waiting for the
    // forwarder to drop its share makes sure the session's end has been handled before attaching
    // again.
    ASSERT_TRUE(wait_until([&] { return first.use_count() == 2; }));
    // Both with and without history, since a request for no history must be refused just the same.
    for (int history : {65536, 0}) {
        json args = {{"sessionId", session}, {"onOutput", "sink:" + std::to_string(sinks++)}, {"historyBytes", history}};
        EXPECT_EQ(rejection("session_attach", args), "session not found: " + session) << history;
    }
}

TEST_F(AttachTest, KillSendsOneExitedAndEndsTheForwarder) {
    auto sink = attach();
    // The kill reply does not mean the last messages have been delivered, hence the wait on the
    // use count before they are read.
    ok("session_kill", {{"sessionId", session}});
    // The page's list and ours hold it; the forwarder lets go when it ends.
    ASSERT_TRUE(wait_until([&] { return sink.use_count() == 2; }));
    auto messages = sink->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), R"({"type":"Exited","exit_code":0})");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(R"({"type":"Exited","exit_code":0})")), 1);
}

TEST_F(AttachTest, PageGoneEndsTheForwarder) {
    auto sink = attach();
    sink->set_gone(true);  // the shell's prompt may have reached it before this
    // Here the word is typed plainly, so even the terminal's echo of the line would be caught by
    // the check below. The output also gives the forwarder something to send, which is when it can
    // notice that the page is gone.
    type(session, "echo gone\n");
    EXPECT_TRUE(wait_until([&] { return sink.use_count() == 2; }));
    EXPECT_EQ(data_text(sink->messages()).find("gone"), std::string::npos);
}

TEST_F(AttachTest, BadIdsAreRejected) {
    // The client's next request id serves as a probe: if it is unchanged after the call, no
    // request took an id.
    const auto before = state->daemon_client->next_id();
    auto text = rejection("session_attach", {{"sessionId", "not-a-uuid"}, {"onOutput", "sink:9"}});
    EXPECT_EQ(text.rfind("Invalid session ID: ", 0), 0u) << text;
    EXPECT_EQ(state->daemon_client->next_id(), before) << "nothing may reach the daemon";

    // A well-formed but unknown id passes the parsing and gets the other error text.
    const auto unknown = quorl::protocol::Uuid::random_v4().to_string();
    EXPECT_EQ(rejection("session_attach", {{"sessionId", unknown}, {"onOutput", "sink:10"}}),
              "session not found: " + unknown);
}

TEST_F(AttachTest, LongOutputArrivesCompleteAndInOrder) {
    auto sink = attach({{"historyBytes", 0}});
    type(session, "seq 1 3000\n");
    std::string want;
    // The terminal turns each newline into CR LF. The whole text is 27 + 360 + 4500 + 12006 =
    // 16893 bytes, and finding it as one piece proves that nothing was lost, repeated or reordered
    // between chunks.
    for (int i = 1; i <= 3000; ++i) want += std::to_string(i) + "\r\n";
    EXPECT_TRUE(wait_until([&] { return data_text(sink->messages()).find(want) != std::string::npos; }))
        << data_text(sink->messages()).size() << " bytes";
}
