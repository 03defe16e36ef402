// fork and exec with a report pipe: the child writes the errno of a failed
// step (its set-up or the exec) into a close-on-exec pipe, so the parent
// learns whether the program runs without guessing from an exit status. A
// successful exec closes the pipe unread.
#pragma once

#include <sys/types.h>

#include <type_traits>

namespace quorl {

struct SpawnRequest {
    const char* path;
    char* const* argv;
    char* const* envp;
    // New session and a second fork: the program is reparented to init, and
    // never becomes this process's zombie.
    bool detach = false;
};

struct Spawned {
    // The program's pid. After a failed exec without detach it names a child
    // that has exited or is about to; the caller reaps it.
    pid_t pid = -1;
    // 0 when the program runs; else the errno of the step that failed.
    int error = 0;
};

namespace detail {
Spawned spawn_with_report(const SpawnRequest& req, int (*setup)(void*), void* context);
}

// `setup` runs in the child just before the exec and may make only
// async-signal-safe calls; it returns 0, or an errno that is reported and
// ends the child. Everything it needs is prepared before the call. In the
// child every descriptor above 2 is closed at exec.
template <class Setup>
Spawned spawn_with_report(const SpawnRequest& req, Setup&& setup) {
    auto run = [](void* c) -> int { return (*static_cast<std::remove_reference_t<Setup>*>(c))(); };
    return detail::spawn_with_report(req, run, &setup);
}

inline Spawned spawn_with_report(const SpawnRequest& req) {
    return spawn_with_report(req, [] { return 0; });
}

}  // namespace quorl
