// event: what the calling window listens to, and events the page sends to
// every window or to one.
#include "bridge.hpp"
#include "ops/ops.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

namespace {

// A missing payload becomes an explicit null, so an event can be sent without one.
json payload_of(const json& args) {
    auto it = args.find("payload");
    return it == args.end() ? json(nullptr) : *it;
}

// The set belongs to the window and is cleared when a new page starts to load, so a reloaded page
// must listen again.
OpResult listen(OpCall& c) {
    c.window.listened.insert(arg_string(c.args, "event"));
    return json(nullptr);
}
OpResult unlisten(OpCall& c) {
    c.window.listened.erase(arg_string(c.args, "event"));
    return json(nullptr);
}
OpResult emit(OpCall& c) {
    c.shell.self->emit_all(arg_string(c.args, "event"), payload_of(c.args));
    return json(nullptr);
}
// A target that matches no label is not an error: nothing is posted and the answer is still null.
// The event name is read only on a match.
OpResult emit_to(OpCall& c) {
    const std::string target = arg_string(c.args, "target");
    for (auto& p : c.shell.all_ports())
        if (p->label == target) post(p, page_event(arg_string(c.args, "event"), payload_of(c.args)));
    return json(nullptr);
}

const ShellOp kRows[] = {
    {"event", "listen", listen},
    {"event", "unlisten", unlisten},
    {"event", "emit", emit},
    {"event", "emit_to", emit_to},
};

}  // namespace

std::span<const ShellOp> event_ops() { return kRows; }

}  // namespace quorl::shell
