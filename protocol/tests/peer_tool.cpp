// Helper for the Python peer test (peer_test.py). Two modes:
//   peer_tool samples          one line "<name> <hex>" per encoded sample
//   peer_tool decode           reads "<target> <hex>" lines, answers
//                              "OK <hex of our re-encoding>" or "ERR <text>"
#include <iostream>
#include <string>

#include "hex.hpp"
#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;
using quorl::test::hex;
using quorl::test::to_hex;

namespace {

// Dropping the spaces keeps each payload one word, so an output line splits into exactly a name
// and its hex.
std::string compact(const std::vector<std::uint8_t>& b) {
    std::string s = to_hex(b);
    std::erase(s, ' ');
    return s;
}

// Every value is fixed, with no clock and no random id, so the lines come out the same on each run
// and a peer can compare them with known values.
void samples() {
    const Uuid id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
    SessionInfo info;
    info.id = id;
    info.name = "dev";
    info.host_id = "local";
    info.shell = "/bin/zsh";
    info.cwd = "/home/ann";
    info.status = SessionStatus::Idle;
    info.kind = SessionKind::agent("codex");
    info.created_at = Timestamp::parse_rfc3339("2025-01-02T03:04:05Z").value();
    info.last_activity = Timestamp::parse_rfc3339("2025-01-02T03:04:05.250Z").value();
    info.pid = 4242;
    // Below -128, so it doesn't fit in a signed byte and needs a wider integer form.
    info.exit_code = -200;
    // MessagePack counts string length in bytes: the second tag is two characters but six bytes,
    // which exposes a peer that counts characters.
    info.tags = {"x", "日本"};
    SessionCreate create;
    create.name = "n";
    create.env = {{"LANG", "en_US.UTF-8"}, {"TERM", "xterm"}};
    // 300 needs two bytes, while 200 fits in one but lies above 127, the largest value MessagePack
    // can hold in the type byte itself.
    create.cols = 300;
    create.rows = 200;

    auto out = [](const char* name, const std::vector<std::uint8_t>& b) { std::cout << name << ' ' << compact(b) << '\n'; };
    out("req_create", encode_request(Request::SessionCreate{create}).value());
    out("req_list", encode_request(Request::SessionList{}).value());
    out("req_attach", encode_request(Request::SessionAttach{id, 65536}).value());
    // 0x80 and 0xff aren't valid UTF-8 here, so this input only survives if it travels as raw
    // bytes.
    out("req_write", encode_request(Request::SessionWrite{id, {0x6c, 0x73, 0x0d, 0x80, 0xff}}).value());
    out("req_resize", encode_request(Request::SessionResize{id, 120, 40}).value());
    out("req_kill", encode_request(Request::SessionKill{id, -9}).value());
    // 1 << 40 needs more than 32 bits, both in the encoding and in the shift, hence the ull.
    out("req_history", encode_request(Request::SessionHistory{id, 0, 1ull << 40}).value());
    out("req_auth", encode_request(Request::Auth{quorl::Secret(std::string(64, 'f'))}).value());
    out("resp_created", encode_response(Response::SessionCreated{info}).value());
    out("resp_list", encode_response(Response::SessionList{{info, info}}).value());
    out("resp_chunk", encode_response(Response::HistoryChunk{{0x41, 0xff}, 0, 4096}).value());
    out("resp_status", encode_response(Response::DaemonStatus{"0.1.3", 3600, 2, 4242}).value());
    out("resp_error", encode_response(QuorlError::permission_denied("Authentication failed")).value());
    out("resp_authok", encode_response(Response::AuthOk{}).value());
    // 0xc3 opens a two-byte UTF-8 character that is cut off, as happens when output is split at
    // any byte. encode_event returns plain bytes, so there is no value() to take.
    out("ev_output", encode_event(Event::Output{id, {'h', 'i', 0xc3}}));
    out("ev_exited", encode_event(Event::SessionExited{id, -1}));
    out("ev_activity", encode_event(Event::SessionActivity{id, "/tmp", std::nullopt}));
    // The one sample that is a whole frame, with its length prefix; the others are bare message
    // payloads.
    Frame f = Frame::request(7, Request::Ping{}).value();
    out("frame_ping", f.encode());
}

// Prints one line for one decode result. A refused payload is a normal answer, so the caller goes
// on to the next line.
template <class T, class E>
void answer(const quorl::Result<T>& r, E encode) {
    if (!r) {
        std::cout << "ERR " << r.error().message() << '\n';
        return;
    }
    // encode_event returns the bytes themselves, the other encoders a Result. The choice must be
    // made at compile time, since a vector can't be tested as in if (e).
    if constexpr (std::is_same_v<decltype(encode(*r)), std::vector<std::uint8_t>>) {
        std::cout << "OK " << compact(encode(*r)) << '\n';
    } else {
        auto e = encode(*r);
        if (e) std::cout << "OK " << compact(*e) << '\n';
        else std::cout << "ERR encode: " << e.error().message() << '\n';
    }
}

int decode_lines() {
    std::string target, hexed;
    while (std::cin >> target >> hexed) {
        // Reading with >> can't produce an empty word, so "-" stands for an empty payload.
        // Malformed hex throws out of this function, and nothing here catches it.
        auto in = hex(hexed == "-" ? "" : hexed);
        if (target == "request") answer(decode_request(in), encode_request);
        else if (target == "response") answer(decode_response(in), encode_response);
        else if (target == "event") answer(decode_event(in), encode_event);
        else if (target == "info") answer(decode_session_info(in), encode_session_info);
        else {
            std::cerr << "unknown target " << target << '\n';
            // An unknown target ends the run with the remaining lines unread, using the same exit
            // code as a usage error.
            return 2;
        }
        // Sends the answer before waiting for more input, so a peer that reads each reply before
        // writing its next line doesn't stall.
        std::cout.flush();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "samples") {
        samples();
        return 0;
    }
    if (mode == "decode") return decode_lines();
    std::cerr << "usage: peer_tool samples|decode\n";
    return 2;
}
