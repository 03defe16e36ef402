/*
 * Registers the file commands and the two pickers with the dispatcher. For a file command, a
 * decoder turns the arguments into a plain struct, file_system_for picks the local or SFTP file
 * system from the host parameters in it, and a short coroutine runs one operation there and turns
 * its result into a command outcome. Upload has its own path among them, since it opens its local
 * source before choosing the file system. The rows share one service slot and read it at each
 * call, so a slot filled later takes effect without registering again.
 */
#include "files/file_commands.hpp"

#include "core/dispatcher.hpp"
#include "files/file_system.hpp"
#include "remote/host_params.hpp"

#include <quorl/async/one_shot.hpp>
#include <quorl/base/system.hpp>
#include <quorl/base/text.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace quorl::app {

namespace asio = boost::asio;
using namespace files;
using json = nlohmann::json;

namespace {

using Services = ServiceSlotRef<FileServices>;

// The host parameters beside each row's own keys, all optional: hostId
// absent, null or empty means the local file system; absent hostname and
// username are empty, an absent authMethod is "agent".
HostParams host_args(ArgReader& r) {
    HostParams h;
    h.host_id = r.optional<std::string>("hostId").value_or("");
    h.hostname = r.optional<std::string>("hostname").value_or("");
    h.port = r.optional<std::uint16_t>("port");
    h.username = r.optional<std::string>("username").value_or("");
    h.auth_method = r.optional<std::string>("authMethod").value_or("agent");
    h.key_path = r.optional<std::string>("keyPath");
    if (auto password = r.optional<std::string>("password")) h.password = Secret(std::move(*password));
    return h;
}

// Before start-up fills the slot (and after stop) the local file system still
// answers; a remote host is refused until the root lends the SFTP cache.
std::shared_ptr<FileServices> services_of(const Services& slot) {
    if (auto services = slot->get()) return services;
    // One instance serves all calls that find the slot empty; its SFTP cache is null, which makes
    // file_system_for refuse a remote host.
    static const auto local_only = std::make_shared<FileServices>();
    return local_only;
}

// The one place a row's host parameters choose where it works.
asio::awaitable<quorl::Result<std::shared_ptr<FileSystem>>> file_system_for(const FileServices& services,
                                                                           const HostParams& host) {
    // An empty id decides alone: the hostname, port and other host parameters are then ignored.
    if (host.host_id.empty()) co_return services.local;
    // The parameters are checked before the cache, so their error wins over the refusal below when
    // both apply.
    auto config = build_ssh_config(host);
    if (!config) co_return std::move(config).error();
    if (!services.sftp) co_return Error("SFTP connection failed: remote hosts are not available");
    auto session = co_await services.sftp->get_or_open(host.host_id, std::move(*config));
    if (!session) co_return std::move(session).error();
    co_return sftp_file_system(std::move(*session));
}

// A plain function pointer. The arguments go by value, so the operation's coroutine frame owns
// them across its suspensions.
template <class Args>
using Operation = asio::awaitable<CommandOutcome> (*)(FileSystem&, Args);

template <class Args>
asio::awaitable<CommandOutcome> on_file_system(Services slot, Args a, Operation<Args> op) {
    // The temporary shared_ptr lasts to the end of this full expression, so the services stay
    // alive while the call is suspended, even if the slot changes meanwhile.
    auto fs = co_await file_system_for(*services_of(slot), a.host);
    if (!fs) co_return std::move(fs).error();
    // This frame holds fs until the operation ends, which keeps the FileSystem behind the
    // reference alive.
    co_return co_await op(**fs, std::move(a));
}

// A row whose operation runs on the FileSystem its host parameters name.
template <class Args>
void add_row(Dispatcher& d, const Services& slot, std::string name, Args (*decode)(ArgReader&),
             Operation<Args> op) {
    // The lambda keeps a reference to the slot, not to the services in it, so each call sees what
    // the slot holds at that moment.
    auto body = [slot, op](CommandContext&, Args a) { return on_file_system(slot, std::move(a), op); };
    d.add(make_command(std::move(name), decode, std::move(body)));
}

// For operations that yield no value: success becomes JSON null and a failure passes on its error.
CommandOutcome nothing(quorl::Result<void> r) {
    if (!r) return std::move(r).error();
    return json(nullptr);
}

// ---- listing, home, stat, read, write, mkdir, rename, delete --------------------------

struct HostOnly {
    HostParams host;
};
// The struct around the host parameters is needed because on_file_system reads them as a.host.
HostOnly host_only(ArgReader& r) { return HostOnly{host_args(r)}; }

// Shared by the list, stat, read and create rows, which differ only in the operation.
struct PathArgs {
    HostParams host;
    std::string path;
};
PathArgs path_args(ArgReader& r) {
    PathArgs a;
    a.host = host_args(r);
    a.path = r.required<std::string>("path");
    return a;
}

struct WriteArgs {
    HostParams host;
    std::string path;
    Bytes data;
};
WriteArgs write_args(ArgReader& r) {
    WriteArgs a;
    a.host = host_args(r);
    a.path = r.required<std::string>("path");
    a.data = r.required<Bytes>("data");
    return a;
}

struct RenameArgs {
    HostParams host;
    std::string from, to;
};
RenameArgs rename_args(ArgReader& r) {
    RenameArgs a;
    a.host = host_args(r);
    a.from = r.required<std::string>("oldPath");
    a.to = r.required<std::string>("newPath");
    return a;
}

struct DeleteArgs {
    HostParams host;
    std::string path;
    bool recursive = false;
};
DeleteArgs delete_args(ArgReader& r) {
    DeleteArgs a;
    a.host = host_args(r);
    a.path = r.required<std::string>("path");
    // Absent means false, so removing a directory with its contents has to be asked for outright.
    a.recursive = r.optional<bool>("recursive").value_or(false);
    return a;
}

asio::awaitable<CommandOutcome> list_dir(FileSystem& fs, PathArgs a) {
    auto r = co_await fs.list_dir(std::move(a.path));
    if (!r) co_return std::move(r).error();
    co_return ordered_result(entries_json(*r));
}

// The host parameters have done their work by now, in the choice of fs, so the argument goes
// unnamed.
asio::awaitable<CommandOutcome> home_dir(FileSystem& fs, HostOnly) {
    auto r = co_await fs.home_dir();
    if (!r) co_return std::move(r).error();
    // A path may hold bytes that are not UTF-8, which nlohmann::json by default refuses to
    // serialise, so it is made into text first.
    co_return json(lossy_utf8(*r));
}

asio::awaitable<CommandOutcome> stat_path(FileSystem& fs, PathArgs a) {
    auto r = co_await fs.stat(std::move(a.path));
    if (!r) co_return std::move(r).error();
    co_return ordered_result(*r);
}

asio::awaitable<CommandOutcome> read_file(FileSystem& fs, PathArgs a) {
    auto r = co_await fs.read_file(std::move(a.path));
    if (!r) co_return std::move(r).error();
    co_return bytes_result(*r);
}

asio::awaitable<CommandOutcome> write_file(FileSystem& fs, WriteArgs a) {
    co_return nothing(co_await fs.write_file(std::move(a.path), std::move(a.data)));
}

asio::awaitable<CommandOutcome> create_dir(FileSystem& fs, PathArgs a) {
    co_return nothing(co_await fs.create_dir(std::move(a.path)));
}

asio::awaitable<CommandOutcome> rename_path(FileSystem& fs, RenameArgs a) {
    co_return nothing(co_await fs.rename(std::move(a.from), std::move(a.to)));
}

asio::awaitable<CommandOutcome> delete_path(FileSystem& fs, DeleteArgs a) {
    co_return nothing(co_await fs.remove(std::move(a.path), a.recursive));
}

// ---- transfers ------------------------------------------------------------------------

struct TransferArgs {
    HostParams host;
    std::string local_path, remote_path;
    std::shared_ptr<ChannelSink> progress;
};

// The source's key comes first: localPath for an upload, remotePath for a download.
template <bool Upload>
TransferArgs transfer_args(ArgReader& r) {
    TransferArgs a;
    a.host = host_args(r);
    std::string first = r.required<std::string>(Upload ? "localPath" : "remotePath");
    std::string second = r.required<std::string>(Upload ? "remotePath" : "localPath");
    // Puts the two values back into fixed fields: for an upload first is the local path, for a
    // download it is the remote one. Later code need not know the reading order.
    a.local_path = Upload ? std::move(first) : std::move(second);
    a.remote_path = Upload ? std::move(second) : std::move(first);
    a.progress = r.channel("onProgress");
    return a;
}

// The local source opens (and the first progress goes) before the host is reached.
asio::awaitable<CommandOutcome> upload(Services slot, TransferArgs a) {
    // Held for the whole transfer, since the services are needed again after the source has
    // opened.
    auto services = services_of(slot);
    Progress progress{a.progress, file_name_of(a.local_path)};
    auto open = [path = a.local_path] { return open_source(path); };
    auto opened = co_await on_blocking_pool(std::move(open));
    // Returning here means that a source that cannot be opened never causes a connection.
    if (!opened) co_return Error("Failed to read local file: " + file_error_text(opened.error().err));
    auto source = std::make_shared<Source>(std::move(*opened));
    // Set before the first message, which reports it as totalBytes.
    progress.total = source->size;
    progress.send(0, "transferring");
    auto fs = co_await file_system_for(*services, a.host);
    if (!fs) co_return std::move(fs).error();
    // progress goes by reference and lives in this frame, so the upload has to be awaited here and
    // not detached.
    auto sent = co_await (*fs)->upload(source, std::move(a.remote_path), progress);
    if (!sent) co_return std::move(sent).error();
    // Sent directly, not through tick, which would drop it within 100 ms of the last message.
    progress.send(*sent, "completed");
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> download(FileSystem& fs, TransferArgs a) {
    Progress progress{a.progress, file_name_of(a.remote_path)};
    // The file system sets progress.total and sends the first message itself, as only it learns
    // the size of the source.
    auto got = co_await fs.download(std::move(a.remote_path), std::move(a.local_path), progress);
    if (!got) co_return std::move(got).error();
    progress.send(*got, "completed");
    co_return json(nullptr);
}

// ---- native pickers -------------------------------------------------------------------

// Waits for the shell's dialog without holding a thread of the runtime.
asio::awaitable<CommandOutcome> ask(CommandContext& ctx, PathPick pick) {
    // Without a shell the answer is null, the same as for a dialog closed without a choice.
    if (!ctx.shell) co_return json(nullptr);
    // Shared by the callback and this coroutine, so it lives until the later of the two lets go.
    auto slot = std::make_shared<quorl::async::OneShot<std::optional<std::string>>>();
    ctx.shell->pick_path(std::move(pick), [slot](std::optional<std::string> chosen) { slot->set(std::move(chosen)); });
    auto chosen = co_await slot->wait();
    // There are two ways to be empty: no value came through the slot, or the value holds no path.
    // Both answer null.
    if (!chosen || !*chosen) co_return json(nullptr);
    co_return json(lossy_utf8(**chosen));
}

// Where the open dialog starts: a leading "~" (every leading "~/" removed
// from the rest) is the home directory; only an existing entry counts.
std::optional<std::string> open_start(const std::string& dir) {
    std::string start = dir;
    auto home = user_home();
    if (!dir.empty() && dir[0] == '~' && home) {
        std::string_view rest = dir;
        while (rest.starts_with("~/")) rest.remove_prefix(2);
        // With /home/u as home, "~/docs" leaves "docs" and gives /home/u/docs.
        start = (std::filesystem::path(*home) / std::string(rest)).string();
    }
    struct stat st{};
    // The NUL check comes before stat, as c_str() would end the path there. stat follows links, so
    // a dangling one does not count as existing.
    if (start.empty() || has_nul(start) || ::stat(start.c_str(), &st) != 0) return std::nullopt;
    return start;
}

struct PickOpenArgs {
    std::optional<std::string> default_dir, title;
};

asio::awaitable<CommandOutcome> pick_open(CommandContext& ctx, PickOpenArgs a) {
    PathPick pick;
    pick.title = a.title.value_or("Select file");
    if (a.default_dir) {
        // The check for existence runs on the blocking pool, since stat may wait on a slow mount.
        auto work = [dir = *a.default_dir] { return open_start(dir); };
        pick.start = co_await on_blocking_pool(std::move(work));
    }
    co_return co_await ask(ctx, std::move(pick));
}

asio::awaitable<CommandOutcome> pick_save(CommandContext& ctx, std::string default_name) {
    PathPick pick;
    pick.save = true;
    // Built before default_name is moved away on the next line.
    pick.title = "Save " + default_name;
    pick.suggested_name = std::move(default_name);
    co_return co_await ask(ctx, std::move(pick));
}

}  // namespace

// The local file system comes from the member's default initialiser, so a null sftp gives services
// for local files only.
ServiceSlotRef<FileServices> files::filled_file_services(std::shared_ptr<SftpCache> sftp) {
    auto services = std::make_shared<FileServices>();
    services->sftp = std::move(sftp);
    auto slot = std::make_shared<ServiceSlot<FileServices>>();
    slot->set(std::move(services));
    return slot;
}

void register_file_commands(Dispatcher& d, ServiceSlotRef<FileServices> services) {
    add_row(d, services, "fs_list_dir", path_args, list_dir);
    add_row(d, services, "fs_home_dir", host_only, home_dir);
    add_row(d, services, "fs_stat", path_args, stat_path);
    add_row(d, services, "fs_read_file", path_args, read_file);
    add_row(d, services, "fs_write_file", write_args, write_file);
    add_row(d, services, "fs_create_dir", path_args, create_dir);
    add_row(d, services, "fs_rename", rename_args, rename_path);
    add_row(d, services, "fs_delete", delete_args, delete_path);
    // Not an add_row, because that would choose and reach the host before the body runs.
    d.add(make_command(
        "fs_upload_file", transfer_args<true>,
        [services](CommandContext&, TransferArgs a) { return upload(services, std::move(a)); }));
    add_row(d, services, "fs_download_file", transfer_args<false>, download);
    d.add(make_command(
        "fs_pick_open_path",
        [](ArgReader& r) {
            return PickOpenArgs{r.optional<std::string>("defaultDir"), r.optional<std::string>("title")};
        },
        pick_open));
    d.add(make_command(
        "fs_pick_save_path", [](ArgReader& r) { return r.required<std::string>("defaultName"); }, pick_save));
}

}  // namespace quorl::app
