// Every row of the command table matches the front end's contract: the same
// name, the same argument keys in the same order, the same required flags and
// compatible types; and every command the contract marks implemented has a
// row, every other one is marked planned.
#include "compose/registry.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace quorl::app;
using nlohmann::json;

namespace {
bool types_match(const std::string& contract, const std::string& ours) {
    if (contract == ours) return true;
    // Structured values decode through their own readers.
    if (contract == "array" || contract == "object") return ours == "object" || ours == "array" || ours == "json";
    return false;
}
}  // namespace

TEST(CommandContract, EveryRowMatchesTheFrontEnd) {
    std::ifstream in(std::string(QUORL_SOURCE_DIR) + "/ui/src/lib/command-contract.json");
    if (!in) GTEST_SKIP() << "no front-end contract in this tree";
    const json contract = json::parse(in);
    std::map<std::string, json> entries;
    for (const auto& c : contract.at("commands")) entries[c.at("name").get<std::string>()] = c;

    Runtime rt(1);
    Dispatcher dispatcher(rt.executor());
    register_all_commands(dispatcher, AppSlots{});
    ASSERT_FALSE(dispatcher.names().empty());
    for (const auto& name : dispatcher.names()) {
        SCOPED_TRACE(name);
        auto it = entries.find(name);
        ASSERT_NE(it, entries.end()) << "not in the front end's contract";
        EXPECT_EQ(it->second.at("status"), "implemented");
        const auto& want = it->second.at("args");
        const auto specs = dispatcher.find(name)->describe();
        ASSERT_EQ(specs.size(), want.size());
        for (std::size_t i = 0; i < specs.size(); ++i) {
            EXPECT_EQ(specs[i].key, want[i].at("key").get<std::string>());
            EXPECT_EQ(specs[i].required, want[i].at("required").get<bool>()) << specs[i].key;
            EXPECT_TRUE(types_match(want[i].at("type").get<std::string>(), specs[i].type))
                << specs[i].key << ": " << want[i].at("type") << " vs " << specs[i].type;
        }
    }
}

TEST(CommandContract, EveryImplementedCommandHasARow) {
    std::ifstream in(std::string(QUORL_SOURCE_DIR) + "/ui/src/lib/command-contract.json");
    if (!in) GTEST_SKIP() << "no front-end contract in this tree";
    const json contract = json::parse(in);
    Runtime rt(1);
    Dispatcher dispatcher(rt.executor());
    register_all_commands(dispatcher, AppSlots{});
    for (const auto& c : contract.at("commands")) {
        const auto name = c.at("name").get<std::string>();
        const auto status = c.at("status").get<std::string>();
        SCOPED_TRACE(name);
        ASSERT_TRUE(status == "implemented" || status == "planned") << status;
        EXPECT_EQ(dispatcher.find(name) != nullptr, status == "implemented");
    }
}
