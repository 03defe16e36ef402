// The app's two runtimes (its own: daemon reader, event dispatcher, servers;
// and the command runtime on which every front-end command runs) are
// async/'s Runtime.
#pragma once

#include <quorl/async/runtime.hpp>

namespace quorl::app {

using quorl::async::Runtime;

}  // namespace quorl::app
