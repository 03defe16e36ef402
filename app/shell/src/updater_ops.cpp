#include "updater_ops.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "update/updater.hpp"

#ifndef QUORL_VERSION
#define QUORL_VERSION "0.0.0"
#endif
#ifndef QUORL_UPDATE_ENDPOINT
#define QUORL_UPDATE_ENDPOINT ""
#endif
#ifndef QUORL_UPDATE_PUBKEY
#define QUORL_UPDATE_PUBKEY ""
#endif

namespace quorl::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_self_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Read before main, before any update can move the tree.
const std::string g_start_exe = read_self_exe();

std::string setting(const char* built_in, [[maybe_unused]] const char* env) {
#ifdef QUORL_WEBDRIVER
    // Automation builds: end-to-end tests point the app at their own release.
    if (const char* v = std::getenv(env)) return v;
#endif
    return built_in;
}

quorl::update::UpdaterConfig current_config() {
    quorl::update::UpdaterConfig c;
    c.endpoint = setting(QUORL_UPDATE_ENDPOINT, "QUORL_UPDATE_ENDPOINT");
    c.pubkey = setting(QUORL_UPDATE_PUBKEY, "QUORL_UPDATE_PUBKEY");
    if (const char* ca = std::getenv("QUORL_UPDATE_CA_FILE")) c.ca_file = ca;
    c.current_version = app_version();
    // <prefix>/bin/quorl-app
    if (!g_start_exe.empty()) c.prefix = fs::path(g_start_exe).parent_path().parent_path();
    return c;
}

// What the last check found and what has been downloaded, for every window.
struct UpdaterState {
    std::mutex mu;
    std::optional<quorl::update::Release> found;
    std::shared_ptr<quorl::update::VerifiedPackage> downloaded;
    std::atomic<bool> busy{false};
};

// Never destroyed: a worker may still finish while the process exits.
UpdaterState& state() {
    static auto* s = new UpdaterState;
    return *s;
}

// Only the version and the outcome; never URLs, keys or signatures.
void log_outcome(const std::string& version, const char* outcome) {
    std::fprintf(stderr, "quorl-app: update %s %s\n", version.c_str(), outcome);
}

quorl::Result<json> check() {
    auto found = quorl::update::check_for_update(current_config());
    if (!found) return std::move(found).error();
    std::lock_guard lock(state().mu);
    // A package downloaded for another version is of no use any more.
    if (!*found || !state().found || state().found->version != (**found).version) state().downloaded.reset();
    state().found = *found;
    if (!*found) return json(nullptr);
    const auto& r = **found;
    log_outcome(r.version, "available");
    return json{{"version", r.version}, {"currentVersion", app_version()}, {"date", r.pub_date}, {"body", r.notes}};
}

quorl::Result<std::shared_ptr<quorl::update::VerifiedPackage>> download() {
    std::optional<quorl::update::Release> release;
    {
        std::lock_guard lock(state().mu);
        release = state().found;
    }
    if (!release) return quorl::Error("No update available");
    auto package = quorl::update::download_release(current_config(), *release);
    if (!package) {
        log_outcome(release->version, "download failed");
        return std::move(package).error();
    }
    std::lock_guard lock(state().mu);
    state().downloaded = *package;
    return package;
}

// Installs `package`, or the one downloaded earlier when none is given.
quorl::Result<void> install(std::shared_ptr<quorl::update::VerifiedPackage> package) {
    if (!package) {
        std::lock_guard lock(state().mu);
        package = state().downloaded;
    }
    if (!package) return quorl::Error("No update has been downloaded");
    auto installed = quorl::update::install_release(current_config(), *package);
    log_outcome(package->version, installed ? "installed" : "install failed");
    if (!installed) return installed;
    std::lock_guard lock(state().mu);
    state().found.reset();
    state().downloaded.reset();
    return {};
}

}  // namespace

bool is_updater_operation(std::string_view cmd) { return cmd.starts_with("plugin:updater|"); }

void run_updater_operation(const std::string& cmd, const json&, std::function<void(quorl::Result<json>)> done) {
    const std::string op = cmd.substr(std::string_view("plugin:updater|").size());
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") {
        done(quorl::Error(cmd + " is not available on this platform"));
        return;
    }
    // One download or install at a time, whichever window asks.
    if (op != "check" && state().busy.exchange(true)) {
        done(quorl::Error("An update is already being installed"));
        return;
    }
    std::thread([op, done = std::move(done)] {
        quorl::Result<json> result = json(nullptr);
        if (op == "check") {
            result = check();
        } else {
            std::shared_ptr<quorl::update::VerifiedPackage> package;
            if (op == "download" || op == "download_and_install") {
                auto got = download();
                if (got)
                    package = *got;
                else
                    result = std::move(got).error();
            }
            if (result && op != "download") {
                // download_and_install installs exactly what it downloaded.
                if (auto installed = install(package); !installed) result = std::move(installed).error();
            }
            state().busy.store(false);
        }
        done(std::move(result));
    }).detach();
}

std::string relaunch_program() { return g_start_exe; }

const char* app_version() {
    static const char version[] = QUORL_VERSION;
    const char* text = version;
    // Opaque to the optimiser: it must not copy the text into the callers.
    asm volatile("" : "+r"(text));
    return text;
}

}  // namespace quorl::shell
