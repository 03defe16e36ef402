// Commands served by the window layer: open_new_window and clipboard_write.
// They reach GTK only through the Shell interface.
#pragma once

namespace quorl::app {

class Dispatcher;

void register_window_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
