/*
 * Carries one session command from parsed arguments to a daemon reply and its printed result.
 * handle_cli_action() checks ids and directories locally, then connect_daemon() opens the Unix
 * socket and authenticates, since the daemon expects the token in the first frame. A shortened id
 * is then turned into a full one by listing the sessions, and the action's own request follows on
 * the same connection. send_request() pairs each request with the next response frame by order
 * alone, so requests go out one at a time. DaemonConnection owns the descriptor and the bytes read
 * ahead of the frame being parsed. Failures travel back as Error values.
 */
#include "client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "output.hpp"

namespace quorl::cli {

using protocol::Frame;
using protocol::FrameKind;
using protocol::Request;
using protocol::Response;

namespace {

// Standard output of the one-shot actions; a failed write is a failure of
// the action, never a silent success.
Result<int> print(const std::string& text) {
    if (!write_all(STDOUT_FILENO, text)) {
        return Error("Failed to write output: " + errno_text(errno));
    }
    return 0;
}

// What the five one-shot actions do with a reply that is not the expected
// one: a daemon error or an unexpected variant fails the command.
// The --json form when asked for, else the text form.
Result<int> print_either(bool json, const std::string& text, const Result<std::string>& json_text) {
    // The caller has built both forms by now, so a failure to produce the JSON counts only when
    // --json was asked for.
    if (!json) return print(text);
    if (!json_text) return json_text.error();
    return print(*json_text);
}

Error unexpected(const Response& reply) {
    if (auto* e = reply.get_if<Response::Error>()) return Error(e->error.display());
    return Error("Unexpected response");
}

// The directory a new shell is to start in, as the daemon must see it:
// existing, and absolute (the daemon's working directory is not ours).
Result<std::filesystem::path> check_working_directory(const std::filesystem::path& dir) {
    const std::string shown = dir.string();
    // stat() follows symbolic links, so a link to a directory passes.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return Error("Invalid working directory '" + shown + "': " + errno_text(errno));
    // stat() succeeded here and left no error in errno, so ENOTDIR is supplied by hand to give the
    // message its reason.
    if (!S_ISDIR(st.st_mode)) return Error("Invalid working directory '" + shown + "': " + errno_text(ENOTDIR));
    if (dir.is_absolute()) return dir;
    // A relative path is resolved against the client's own working directory, with links and dot
    // segments removed: "../b" typed in /srv/a becomes /srv/b. An absolute path has already been
    // returned as typed.
    std::error_code ec;
    auto absolute = std::filesystem::canonical(dir, ec);
    if (ec) return Error("Invalid working directory '" + shown + "': " + ec.message());
    return absolute;
}

}  // namespace

Result<protocol::Uuid> parse_session_id(const std::string& text) {
    auto id = protocol::Uuid::parse(text);
    if (!id) return Error("Invalid session ID: " + id.error().message());
    return *id;
}

// Tries the text as a whole id first, then as the start of the hyphenated form. Exactly one of the
// two SessionRef members is filled, and resolve_session() relies on that to choose its way.
Result<SessionRef> parse_session_ref(const std::string& text) {
    if (auto id = protocol::Uuid::parse(text)) return SessionRef{*id, {}};
    // The start of "00112233-4455-6677-8899-aabbccddeeff": hyphens where the
    // full form has them, hex digits elsewhere.
    static constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    std::string prefix;
    std::size_t digits = 0;
    // The length test also keeps shape[i] within bounds in the loop: text over 36 characters never
    // enters it.
    bool fits = text.size() <= shape.size();
    for (std::size_t i = 0; fits && i < text.size(); ++i) {
        // The cast to unsigned char matters because tolower() is undefined for negative values,
        // which a plain char above 0x7f may have. Lower case is needed since the prefix is later
        // compared byte by byte.
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (shape[i] == '-') fits = c == '-';
        else fits = std::isxdigit(static_cast<unsigned char>(c)) != 0, ++digits;
        prefix += c;
    }
    // Hyphens do not count towards the four digits. "00112233-44" fits with 10 digits and its
    // hyphen at index 8; "001" has too few; "0011-22" fails because index 4 must be a hex digit.
    if (fits && digits >= 4) return SessionRef{std::nullopt, std::move(prefix)};
    // What looks like a whole id gets the parser's reason.
    if (text.size() >= 32) return parse_session_id(text).error();
    return Error("Invalid session ID: '" + text + "': give the full id or at least its first 4 hex digits");
}

Result<protocol::Uuid> resolve_session_prefix(std::string_view prefix,
                                              const std::vector<protocol::SessionInfo>& sessions) {
    std::vector<std::string> matches;
    std::optional<protocol::Uuid> found;
    for (const auto& s : sessions) {
        const std::string id = s.id.to_string();
        // Compares only the first prefix.size() characters of the listed id, so the prefix must
        // already be in the form to_string() gives.
        if (id.compare(0, prefix.size(), prefix) != 0) continue;
        // The same id listed twice is one match, not an ambiguity.
        if (std::find(matches.begin(), matches.end(), id) != matches.end()) continue;
        matches.push_back(id);
        found = s.id;
    }
    if (matches.empty()) return Error("No session id starts with '" + std::string(prefix) + "'");
    if (matches.size() > 1) {
        // Sorted so that the message does not depend on the order in which the sessions were
        // listed.
        std::sort(matches.begin(), matches.end());
        std::string listed;
        for (const auto& m : matches) listed += (listed.empty() ? "" : ", ") + m;
        return Error("Ambiguous session ID '" + std::string(prefix) + "': it matches " + listed);
    }
    return *found;
}

// ---- DaemonConnection ------------------------------------------------------

DaemonConnection::DaemonConnection(DaemonConnection&& other) noexcept
    : fd_(other.fd_), reader_(std::move(other.reader_)) {
    // The moved-from object must give up the descriptor, or its destructor would close the socket
    // the new owner is using.
    other.fd_ = -1;
}

DaemonConnection::~DaemonConnection() {
    if (fd_ >= 0) ::close(fd_);
}

Result<DaemonConnection> DaemonConnection::open(const std::filesystem::path& socket_path) {
    auto failure = [&](int err) {
        return Error("Failed to connect to daemon at " + socket_path.string() + ": " + errno_text(err) +
                     "\nIs the daemon running? Start with: quorl-session-daemon daemon");
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket_path.native();
    // Equality is refused too, because the terminating NUL needs a byte: with the 108-byte
    // sun_path of Linux the longest path is 107 bytes. The copy below takes size() + 1 bytes to
    // include that NUL.
    if (path.size() >= sizeof(addr.sun_path)) return failure(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(errno);
    // From here conn owns the socket, so a failed connect closes it on return. The error number is
    // read into failure() before that close can change errno.
    DaemonConnection conn(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return failure(errno);
    return conn;
}

Result<void> DaemonConnection::send(std::uint32_t id, const Request& request) {
    auto frame = Frame::request(id, request);
    if (!frame) return frame.error().to_error();
    std::vector<std::uint8_t> bytes = frame->encode();
    if (!write_all(fd_, bytes)) return Error("Failed to send to daemon: " + errno_text(errno));
    return {};
}

Result<void> DaemonConnection::send_with_fd(std::uint32_t id, const Request& request, int fd) {
    auto frame = Frame::request(id, request);
    if (!frame) return frame.error().to_error();
    std::vector<std::uint8_t> bytes = frame->encode();
    iovec iov{bytes.data(), bytes.size()};
    // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE includes trailing padding
    // and sizes the buffer, while CMSG_LEN below does not: on 64-bit Linux 24 bytes against 20 for
    // one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error("Failed to send to daemon: " + errno_text(errno));
    // A stream socket may take only part of the frame. The descriptor went with that first part,
    // so the remainder is written as plain bytes; repeating sendmsg() would pass the descriptor
    // again. With 100 bytes and n = 60, the last 40 go through write_all().
    const auto rest = std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(n));
    if (!rest.empty() && !write_all(fd_, rest)) return Error("Failed to send to daemon: " + errno_text(errno));
    return {};
}

Result<std::size_t> DaemonConnection::send_some(std::span<const std::uint8_t> bytes) {
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so the descriptor's own blocking mode stays as
        // it is for the other methods.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return Error("Failed to send to daemon: " + errno_text(errno));
    }
}

// An empty optional means no whole frame is buffered yet; a present one holds either a frame or
// the reason the bytes could not be read as one.
std::optional<protocol::QuorlResult<Frame>> DaemonConnection::next_buffered() { return reader_.next(); }

// Does one successful read of at most 65536 bytes, which may hold part of a frame or several, and
// waits if nothing has arrived.
Result<std::size_t> DaemonConnection::fill() {
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof(buf));
        if (n >= 0) {
            reader_.feed({buf, static_cast<std::size_t>(n)});
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        // Reached only if the descriptor is in non-blocking mode. The result of poll() is not
        // needed, as the next read() reports any data, end or error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return Error("Failed to read from daemon: " + errno_text(errno));
    }
}

Result<std::optional<Frame>> DaemonConnection::read_frame() {
    for (;;) {
        // The buffer comes before the socket: one read may have brought several frames, and
        // reading again first could block while the wanted frame is already here.
        if (auto next = reader_.next()) {
            if (!*next) return next->error().to_error();
            return std::optional<Frame>(std::move(**next));
        }
        auto n = fill();
        if (!n) return n.error();
        if (*n == 0) {
            // Leftover bytes at the end of the stream are a frame cut short; with none left the
            // daemon closed between frames, which is reported as an empty optional and not as an
            // error.
            if (reader_.buffered() > 0) return Error("Connection closed by daemon in the middle of a frame");
            return std::optional<Frame>();
        }
    }
}

void DaemonConnection::shutdown_write() noexcept {
    // Closes only the sending half. The daemon sees the end of the requests and still sends what
    // it has queued, which can be read here.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// ---- requests --------------------------------------------------------------

Result<Response> send_request(DaemonConnection& conn, std::uint32_t id, const Request& request) {
    if (auto sent = conn.send(id, request); !sent) return sent.error();
    for (;;) {
        auto frame = conn.read_frame();
        if (!frame) return frame.error();
        // A close between frames is a normal end for read_frame(), but here a reply is still owed,
        // so it becomes an error.
        if (!*frame) return Error("Connection closed by daemon");
        if ((*frame)->kind != FrameKind::Response) continue;  // events before the reply
        return protocol::decode_response((*frame)->payload);
    }
}

Result<DaemonConnection> connect_daemon(const std::filesystem::path& socket_path) {
    // The socket first: a missing daemon reads as a connection failure even
    // when its token file is gone too.
    auto conn = DaemonConnection::open(socket_path);
    if (!conn) return conn.error();

    const std::filesystem::path token_path = token_path_for(socket_path);
    auto token_text = read_file(token_path);
    if (!token_text) return Error("Failed to read auth token at " + token_path.string() + ": " + token_text.error().message());
    Secret token(std::move(*token_text));

    // Sent exactly as the daemon wrote it (no newline to trim).
    auto reply = send_request(*conn, 0, Request(Request::Auth{std::move(token)}));
    if (!reply) return reply.error();
    // The move takes the reader along with the descriptor, so bytes that arrived behind the AuthOk
    // frame are kept.
    if (reply->is<Response::AuthOk>()) return std::move(*conn);
    if (auto* e = reply->get_if<Response::Error>()) return Error("Authentication failed: " + e->error.display());
    return Error("Unexpected auth response");
}

Result<protocol::Uuid> resolve_session(DaemonConnection& conn, const SessionRef& ref) {
    // A full id costs no request; whether such a session exists is left for the action's own reply
    // to tell.
    if (ref.id) return *ref.id;
    auto reply = send_request(conn, 1, Request(Request::SessionList{}));
    if (!reply) return reply.error();
    auto* list = reply->get_if<Response::SessionList>();
    if (!list) return unexpected(*reply);
    return resolve_session_prefix(ref.prefix, list->sessions);
}

Result<int> run_attach(const Attach& action, const std::filesystem::path& socket_path);

Result<int> handle_cli_action(const SessionAction& action, const std::filesystem::path& socket_path) {
    if (auto* a = std::get_if<Attach>(&action)) return run_attach(*a, socket_path);

    // Ids are checked before any connection is made, and a directory for
    // the new shell too: the daemon would start it in the home directory
    // while the record showed the missing one.
    std::optional<SessionRef> ref;
    std::optional<std::filesystem::path> cwd;
    // Points into action, which outlives this call, and stays null for Create and List, which name
    // no existing session.
    const std::string* id_text = nullptr;
    if (auto* r = std::get_if<Resize>(&action)) id_text = &r->id;
    else if (auto* k = std::get_if<Kill>(&action)) id_text = &k->id;
    else if (auto* n = std::get_if<Rename>(&action)) id_text = &n->id;
    if (id_text) {
        auto parsed = parse_session_ref(*id_text);
        if (!parsed) return parsed.error();
        ref = std::move(*parsed);
    }
    if (auto* c = std::get_if<Create>(&action); c && c->cwd) {
        auto checked = check_working_directory(*c->cwd);
        if (!checked) return checked.error();
        cwd = std::move(*checked);
    }

    auto conn = connect_daemon(socket_path);
    if (!conn) return conn.error();
    std::optional<protocol::Uuid> id;
    // Resize, Kill and Rename always set ref above, so id is filled for them once this block has
    // passed; their branches dereference it without a check.
    if (ref) {
        auto resolved = resolve_session(*conn, *ref);
        if (!resolved) return resolved.error();
        id = *resolved;
    }

    if (auto* c = std::get_if<Create>(&action)) {
        protocol::SessionCreate params;
        params.name = c->name;
        params.shell = c->shell;
        // The checked, absolute path is sent, not the text in c->cwd; it stays empty when no
        // directory was given.
        params.cwd = cwd;
        params.cols = c->cols;
        params.rows = c->rows;
        auto reply = send_request(*conn, 1, Request(Request::SessionCreate{std::move(params)}));
        if (!reply) return reply.error();
        auto* created = reply->get_if<Response::SessionCreated>();
        if (!created) return unexpected(*reply);
        return print_either(c->json, created_message(created->info), session_json(created->info));
    }
    if (auto* l = std::get_if<List>(&action)) {
        auto reply = send_request(*conn, 1, Request(Request::SessionList{}));
        if (!reply) return reply.error();
        auto* list = reply->get_if<Response::SessionList>();
        if (!list) return unexpected(*reply);
        return print_either(l->json, session_table(list->sessions), sessions_json(list->sessions));
    }
    if (auto* r = std::get_if<Resize>(&action)) {
        auto reply = send_request(*conn, 1, Request(Request::SessionResize{*id, r->cols, r->rows}));
        if (!reply) return reply.error();
        if (!reply->is<Response::Resized>()) return unexpected(*reply);
        // A successful resize prints nothing; the exit status is its only result.
        return 0;
    }
    if (std::holds_alternative<Kill>(action)) {
        auto reply = send_request(*conn, 1, Request(Request::SessionKill{*id, std::nullopt}));
        if (!reply) return reply.error();
        if (!reply->is<Response::SessionKilled>()) return unexpected(*reply);
        return print(killed_message());
    }
    // The other five alternatives have returned by now, so Rename is the one left. A new action
    // needs its own branch above this line, or std::get would throw for it.
    const auto& rename = std::get<Rename>(action);
    auto reply = send_request(*conn, 1, Request(Request::SessionRename{*id, rename.name}));
    if (!reply) return reply.error();
    if (!reply->is<Response::SessionRenamed>()) return unexpected(*reply);
    return print(renamed_message(rename.name));
}

}  // namespace quorl::cli
