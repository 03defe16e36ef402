// The output rules of remote_host_metrics, by tables of recorded and crafted
// outputs; no host involved.
#include "hosts/metrics_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <limits>

using namespace quorl::app;

// The text has total before used while the pair has used first, so the expected figures stand in
// the reverse order of the words. 18446744073709551615 is the largest 64-bit value; one more turns
// only the total into 0, and used still reads 1.
TEST(ParseFree, Table) {
    struct Case {
        const char* text;
        std::uint64_t used, total;
    } cases[] = {
        {"Mem:     24616157184  6010601472 10203426816   123904000  8402128896 18605555712\n", 6010601472,
         24616157184},
        {"Mem: 100 40", 40, 100},
        {"Mem: 100", 0, 0},                // fewer than three words
        {"", 0, 0},
        {"Mem: lots 40 9", 40, 0},         // each word on its own
        {"Mem: 100 -5", 0, 100},           // not unsigned
        {"Mem: 18446744073709551615 1", 1, 18446744073709551615ull},
        {"Mem: 18446744073709551616 1", 1, 0},  // past 64 bits
    };
    for (const auto& c : cases) {
        auto [used, total] = parse_free_output(c.text);
        EXPECT_EQ(used, c.used) << c.text;
        EXPECT_EQ(total, c.total) << c.text;
    }
}

// Too few words give three zeros, even when those present are readable, while a bad word among
// three costs only its own place.
TEST(ParseLoadavg, Table) {
    struct Case {
        const char* text;
        std::array<float, 3> want;
    } cases[] = {
        {"0.52 0.58 0.59 1/389 12345\n", {0.52f, 0.58f, 0.59f}},
        {"1.00 x 3.5", {1.0f, 0.0f, 3.5f}},  // a non-numeric word is 0 in its place only
        {"1.0 2.0", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"  7 8 9  ", {7, 8, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_loadavg(c.text), c.want) << c.text;
}

// In the first row the totals are 1000 and 1100 and idle goes from 800 to 875, so 75 of 100 ticks
// are idle and 25 percent is busy. In the row with "x" and "y" the dropped word makes 50 the
// fourth value on both lines; the total grows from 60 to 80 with no idle ticks, hence 100.
TEST(ParseCpuDelta, Table) {
    struct Case {
        const char* text;
        float want;
    } cases[] = {
        // busy 25 of 100 ticks; iowait (5th column) counts as busy
        {"cpu  100 0 100 800 0 0 0 0 0 0\ncpu  110 0 105 875 10 0 0 0 0 0\n", 25.0f},
        {"cpu 1 2 3 4\ncpu 1 2 3 14\n", 0.0f},  // all idle
        {"cpu 1 2 3 4\n", 0.0f},                 // one line
        {"cpu 1 2 3\ncpu 5 6 7\n", 0.0f},        // fewer than four numbers
        {"cpu 1 2 3 4\ncpu 1 2 3 4\n", 0.0f},    // total did not grow
        {"cpu 9 9 9 9\ncpu 1 1 1 1\n", 0.0f},    // total went backwards
        {"cpu 10 0 0 50\ncpu 30 0 0 40\n", 100.0f},  // idle went backwards: idle delta 0
        {"cpu 10 x 0 0 50\ncpu 30 y 0 0 50\n", 100.0f},  // words that do not parse are dropped
        {"", 0.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(parse_cpu_delta(c.text), c.want) << c.text;
}

TEST(ParseGpuLines, FieldsPositionsAndBadNumbers) {
    // Dereferenced at once, since so few rows stay far below kMaxGpus and a value must be there.
    auto gpus = *parse_gpu_lines(
        "NVIDIA A100-SXM4-80GB, 87, 40536, 81920, 65\r\n"
        "broken, 1, 2, 3\n"  // four fields: skipped, takes no position
        " Tesla T4 , n/a, [N/A], 15360, 41\n"
        "\n");
    // Four lines leave two GPUs: "broken" has four fields and the blank line only one, and five
    // are required.
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].name, "NVIDIA A100-SXM4-80GB");
    EXPECT_FLOAT_EQ(gpus[0].utilization, 87);
    EXPECT_DOUBLE_EQ(gpus[0].memory_used, 40536);
    EXPECT_DOUBLE_EQ(gpus[0].memory_total, 81920);
    // This line ends in "\r\n"; a carriage return left on the last field would make 65 unreadable
    // and give 0.
    EXPECT_FLOAT_EQ(gpus[0].temperature, 65);
    EXPECT_EQ(gpus[1].name, "Tesla T4");
    // "n/a" and "[N/A]" become 0 each, without disturbing the readable 15360 that follows them.
    EXPECT_EQ(gpus[1].utilization, 0);
    EXPECT_EQ(gpus[1].memory_used, 0);
    EXPECT_DOUBLE_EQ(gpus[1].memory_total, 15360);
    // No text is an empty list, not a missing one: finding no GPU differs from a figure that
    // failed.
    EXPECT_TRUE(parse_gpu_lines("")->empty());
    // Names go into JSON: bytes that are not UTF-8 become U+FFFD rather than a failed reply.
    EXPECT_EQ((*parse_gpu_lines("bad\xff gpu, 1, 2, 3, 4"))[0].name, "bad\xef\xbf\xbd gpu");
    // The byte 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent here.
    EXPECT_EQ((*parse_compute_apps("1, 2, \xc3"))[0].name, "\xef\xbf\xbd");
}

TEST(ParsePmon, LastLineWinsAndNonNumbersAddNothing) {
    // Only the first two words are read, so the short line for 5555 counts as well. "x" is no GPU
    // position, and "7" alone lacks a pid.
    auto m = *parse_pmon(
        "    0       4242     C    1200     0\n"
        "    1       4242     C    1200     0\n"  // the same pid again: the last line decides
        "    1          -     -       -     -\n"  // no process on that GPU
        "    0       5555\n"
        "    x       6666\n"
        "7\n");
    EXPECT_EQ(m, (std::map<std::uint32_t, unsigned>{{4242, 1}, {5555, 0}}));
}

TEST(ParseComputeApps, DuplicatesKeptBadNumbersZero) {
    // The last line has two fields where three are needed, so it adds no entry.
    auto p = *parse_compute_apps("4242, 1200, /opt/tools/worker\n4242, 300, /opt/tools/worker\nabc, many, python\n1, 2\n");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].pid, 4242u);
    EXPECT_DOUBLE_EQ(p[0].memory_mb, 1200);
    EXPECT_EQ(p[0].name, "/opt/tools/worker");
    EXPECT_EQ(p[1].pid, 4242u);
    // Unlike in parse_pmon, an unreadable pid does not drop the line; the entry stays with pid 0.
    EXPECT_EQ(p[2].pid, 0u);
    EXPECT_EQ(p[2].memory_mb, 0);
    EXPECT_EQ(p[2].name, "python");
}

// Output no real host prints fails its figure instead of growing the reply:
// each parser takes up to its bound and gives none past it; lines skipped
// anyway (too few fields, no process) do not count.
TEST(ParseBounds, CountsPastTheBoundFailTheFigure) {
    // Brings vectors and the map to one form, a count or nothing, so that an empty result and a
    // refused one stay apart.
    auto size_of = [](const auto& parsed) -> std::optional<std::size_t> {
        if (!parsed) return std::nullopt;
        return parsed->size();
    };
    // line(i) makes a line that must count and skipped is one that must not. The pids differ from
    // line to line because parse_pmon returns a map, whose size would otherwise be smaller than
    // the number of lines counted.
    struct Case {
        const char* what;
        std::size_t bound;
        std::function<std::optional<std::size_t>(const std::string&)> count;
        std::function<std::string(std::size_t)> line;
        std::string skipped;
    } cases[] = {
        {"gpus", kMaxGpus, [&](const std::string& t) { return size_of(parse_gpu_lines(t)); },
         [](std::size_t i) { return "GPU " + std::to_string(i) + ", 1, 2, 3, 4"; }, "short, 1"},
        {"compute apps", kMaxGpuProcesses, [&](const std::string& t) { return size_of(parse_compute_apps(t)); },
         [](std::size_t i) { return std::to_string(i + 1) + ", 100, worker"; }, "1, 2"},
        {"pmon", kMaxGpuProcesses, [&](const std::string& t) { return size_of(parse_pmon(t)); },
         [](std::size_t i) { return "    0   " + std::to_string(i + 1) + "   C   1   0"; }, "    1   -   -   -   -"},
    };
    for (const auto& k : cases) {
        std::string at_bound, past;
        // Each counted line is followed by a skipped one, so the GPU text has 128 lines of which
        // 64 count. Were skipped lines counted, the bound would already be passed here.
        for (std::size_t i = 0; i < k.bound; ++i) at_bound += k.line(i) + "\n" + k.skipped + "\n";
        // One more usable line is all that separates this text from the accepted one.
        past = at_bound + k.line(k.bound) + "\n";
        EXPECT_EQ(k.count(at_bound), std::optional<std::size_t>(k.bound)) << k.what;
        EXPECT_EQ(k.count(past), std::nullopt) << k.what;
    }
    // The same pid on every pmon line still counts each line.
    std::string same;
    // The loop runs to the bound inclusive, giving 4097 lines. A map of them would hold a single
    // pid, so a bound on its size would not notice.
    for (std::size_t i = 0; i <= kMaxGpuProcesses; ++i) same += "    0   4242   C   1   0\n";
    EXPECT_FALSE(parse_pmon(same));
}

TEST(ParseSessionList, PidAndNameRules) {
    auto s = parse_session_list(R"(
      [{"name":"train","pid":100},{"name":"a","pid":null},{"name":"b","pid":-1},{"name":"c","pid":1.5},
       {"name":7,"pid":200},{"pid":300},{"name":"d"},{"name":"big","pid":4294967397}, 5]
    )");
    // Nine elements give nine entries, the bare 5 included.
    ASSERT_EQ(s.size(), 9u);
    EXPECT_EQ(s[0].name, "train");
    // The comparison with a plain number fails for an absent pid too, so no separate test of
    // presence is needed.
    EXPECT_EQ(s[0].pid, 100u);
    // null, a negative number and a fraction each leave the pid unset, while the entry itself is
    // kept.
    EXPECT_FALSE(s[1].pid);
    EXPECT_FALSE(s[2].pid);
    EXPECT_FALSE(s[3].pid);
    // The name 7 is not a string, so it is left empty, but the pid beside it is still read.
    EXPECT_EQ(s[4].name, "");
    EXPECT_EQ(s[4].pid, 200u);
    EXPECT_EQ(s[5].name, "");
    EXPECT_FALSE(s[6].pid);
    // 4294967397 is 2^32 + 101.
    EXPECT_EQ(s[7].pid, 101u);  // the low 32 bits
    EXPECT_FALSE(s[8].pid);
    // The error text, the empty text and the cut-off array fail to parse; "{}" and "null" are
    // valid JSON but not arrays. Both kinds end in no sessions.
    for (const char* bad : {"Error: Failed to connect to daemon", "", "{}", "[1,2", "null"})
        EXPECT_TRUE(parse_session_list(bad).empty()) << bad;
}

TEST(ParseParentMap, Table) {
    // "x 3" has no readable pid and "200" no parent, so neither adds an entry. The third word of
    // the last line is ignored.
    auto m = parse_parent_map("    1     0\n  100     1\n  x 3\n 200\n 300 100 extra\n");
    EXPECT_EQ(m, (std::map<std::uint32_t, std::uint32_t>{{1, 0}, {100, 1}, {300, 100}}));
}

namespace {
// A chain 1000 -> 1001 -> ... (each the child of the next), ending at 1.
std::map<std::uint32_t, std::uint32_t> chain(std::uint32_t from, int length) {
    // chain(1000, 30) links 1000 to 1001 and so on up to 1029 to 1030, then 1030 to 1.
    std::map<std::uint32_t, std::uint32_t> m;
    for (int i = 0; i < length; ++i) m[from + i] = from + i + 1;
    m[from + length] = 1;
    return m;
}
}  // namespace

// Each step compares a pid and its parent. The first sees 1000 and 1001, and the 20th, at 1019,
// still sees 1020, so 1021 is just out of reach. In the "nearest" row the walk stops at 11 on the
// first step, although the session at 12 comes earlier in the list.
TEST(ResolveOwners, WalkTable) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> pids;
        std::vector<SessionOwnerEntry> sessions;
        std::map<std::uint32_t, std::uint32_t> parents;
        std::map<std::uint32_t, std::string> want;
    } cases[] = {
        {"20th ancestor is found", {1000}, {{"s", 1020u}}, chain(1000, 30), {{1000, "s"}}},
        {"21st ancestor is not", {1000}, {{"s", 1021u}}, chain(1000, 30), {}},
        {"the process itself is a session's shell", {500}, {{"self", 500u}}, {{500, 1}}, {{500, "self"}}},
        {"itself, but missing from ps", {500}, {{"self", 500u}}, {{7, 1}}, {}},
        {"nearest session wins", {10}, {{"far", 12u}, {"near", 11u}}, {{10, 11}, {11, 12}, {12, 1}}, {{10, "near"}}},
        {"first in list order at one step", {10}, {{"a", 11u}, {"b", 11u}}, {{10, 11}, {11, 1}}, {{10, "a"}}},
        {"chain reaches 1 without a match", {10}, {{"x", 99u}}, {{10, 11}, {11, 1}, {1, 0}}, {}},
        {"chain reaches a pid missing from ps", {10}, {{"x", 99u}}, {{10, 11}}, {}},
        {"empty parent map", {10}, {{"x", 10u}}, {}, {}},
        {"entries without pid never own", {10}, {{"nopid", std::nullopt}}, {{10, 11}}, {}},
        {"empty name still owns", {10}, {{"", 11u}}, {{10, 11}}, {{10, ""}}},
        {"parent 0 is still matched at that step", {10}, {{"zero", 0u}}, {{10, 0}}, {{10, "zero"}}},
    };
    // An expected map without the pid means that no owner was found, which differs from an owner
    // with an empty name.
    for (const auto& c : cases) EXPECT_EQ(resolve_owners(c.pids, c.sessions, c.parents), c.want) << c.what;
}

TEST(OwnerWalkNeeded, OnlyWithProcessesAndAPid) {
    std::vector<ComputeProcess> procs{{1, 0, "p"}};
    EXPECT_FALSE(owner_walk_needed({}, {{"s", 5u}}));
    EXPECT_FALSE(owner_walk_needed(procs, {{"s", std::nullopt}}));
    EXPECT_FALSE(owner_walk_needed(procs, {}));
    // One entry with a pid is enough, wherever it stands in the list.
    EXPECT_TRUE(owner_walk_needed(procs, {{"a", std::nullopt}, {"s", 5u}}));
}

TEST(PlaceProcesses, PositionsFallbacksAndDuplicates) {
    std::vector<GpuInfo> gpus(2);
    // Pid 10 appears twice with different memory figures, to show that entries are placed one by
    // one and not merged by pid.
    std::vector<ComputeProcess> procs{{10, 1, "a"}, {11, 2, "b"}, {12, 3, "c"}, {10, 4, "a"}};
    // Pid 12 is sent to position 7 while only two GPUs exist, and pid 11 has no position; both go
    // to the first GPU.
    place_processes(gpus, procs, {{10, 1}, {12, 7}}, {{10, "train"}});
    ASSERT_EQ(gpus[1].processes.size(), 2u);  // both entries of pid 10, same owner
    EXPECT_EQ(gpus[1].processes[0].session_name, "train");
    EXPECT_EQ(gpus[1].processes[1].memory_mb, 4);
    EXPECT_EQ(gpus[1].processes[1].session_name, "train");
    ASSERT_EQ(gpus[0].processes.size(), 2u);  // unlisted, and beyond the GPUs found
    // Processes keep the order of the input within a GPU, so 11 comes before 12.
    EXPECT_EQ(gpus[0].processes[0].pid, 11u);
    EXPECT_FALSE(gpus[0].processes[0].session_name);
    EXPECT_EQ(gpus[0].processes[1].pid, 12u);

    // With no GPU there is no first one to fall back to, so the call must leave the list empty.
    std::vector<GpuInfo> none;
    place_processes(none, procs, {}, {});
    EXPECT_TRUE(none.empty());
}

TEST(HostMetricsJson, KeyOrderAndFloatForms) {
    HostMetrics m;
    m.hostname = "gpu-box";
    m.cpu_percent = 0.1f;
    // One finite value beside NaN and infinity shows that null replaces only the figure concerned
    // and the array keeps its three places.
    m.load_avg = {0.52f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    m.mem_used = 6010601472;
    m.mem_total = 24616157184;
    m.has_nvidia = true;
    GpuInfo g{"A100", 87.5f, 1023.4, 81920, 65, {}};
    g.processes.push_back({4242, 1200.5, "/opt/tools/worker", "train"});
    // Covers a non-finite double and an absent session name, which both print as null.
    g.processes.push_back({4243, std::nan(""), "python", std::nullopt});
    m.gpus.push_back(g);
    // Comparing the dumped text checks the key order and the form of the numbers along with the
    // values: 81920 held as a double prints as 81920.0, while the integer memory totals have no
    // fraction.
    EXPECT_EQ(host_metrics_json(m).dump(),
              R"({"hostname":"gpu-box","cpu_percent":0.1,"load_avg":[0.52,null,null],"mem_used":6010601472,)"
              R"("mem_total":24616157184,"gpus":[{"name":"A100","utilization":87.5,"memory_used":1023.4,)"
              R"("memory_total":81920.0,"temperature":65.0,"processes":[{"pid":4242,"memory_mb":1200.5,)"
              R"("name":"/opt/tools/worker","session_name":"train"},{"pid":4243,"memory_mb":null,"name":"python",)"
              R"("session_name":null}]}],"has_nvidia":true})");
    // Every 32-bit value reads back to itself from its JSON text.
    for (float v : {1e-45f, 3.4028235e38f, 33.333332f, 0.3f, 16777217.0f}) {
        // The text is read as a double and then narrowed, so the comparison is made at float
        // width. 16777217 has no exact float and is already 16777216 before the call, so that is
        // the value which must come back.
        float back = static_cast<float>(std::strtod(float_json(v).dump().c_str(), nullptr));
        EXPECT_EQ(back, v) << float_json(v).dump();
    }
}
