// App store commands: app_store_get, app_store_set_workspaces,
// app_store_set_hosts, app_store_set_preferences, app_store_save_window_state,
// app_store_migrate, and the single-workspace commands
// app_store_workspace_create, app_store_workspace_delete,
// app_store_workspace_update.
//
// Each changing command takes the store lock, changes, signals the flush
// task, releases, and only then emits "quorl://state-changed" (hosts and
// preferences only), so a window that reloads on the event sees the change.
// Keychain calls run on the store's pool for blocking work.
#pragma once

#include <stdexcept>
#include <vector>

#include "store/app_store.hpp"  // the records, not this file
#include "core/dispatcher.hpp"
#include "core/service_slot.hpp"

namespace quorl::app {

void register_app_store_commands(Dispatcher& dispatcher, ServiceSlotRef<AppStoreHandle> store);

// Record arguments decode by the state file's reading rules.
template <class T, Result<T> (*Decode)(const nlohmann::json&), const char* Name>
struct RecordArgTraits {
    static constexpr const char* name = Name;
    static T decode(const nlohmann::json& v) {
        auto r = Decode(v);
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(r).value();
    }
};

namespace record_args {
inline constexpr char object_arg[] = "object";
inline constexpr char json_arg[] = "json";
}  // namespace record_args

template <>
struct ArgTraits<QuorlAppStore> : RecordArgTraits<QuorlAppStore, app_store_from_json, record_args::object_arg> {};
template <>
struct ArgTraits<WorkspaceData> : RecordArgTraits<WorkspaceData, workspace_from_json, record_args::object_arg> {};
template <>
struct ArgTraits<PreferencesData> : RecordArgTraits<PreferencesData, preferences_from_json, record_args::object_arg> {};
template <>
struct ArgTraits<std::vector<WorkspaceData>>
    : RecordArgTraits<std::vector<WorkspaceData>, workspaces_from_json, record_args::json_arg> {};
template <>
struct ArgTraits<std::vector<HostData>> : RecordArgTraits<std::vector<HostData>, hosts_from_json, record_args::json_arg> {};
template <>
struct ArgTraits<std::vector<WindowState>>
    : RecordArgTraits<std::vector<WindowState>, window_states_from_json, record_args::json_arg> {};

}  // namespace quorl::app
