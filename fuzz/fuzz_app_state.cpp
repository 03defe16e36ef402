// app-state.json as the app reads it at start: any text is read or refused
// without a crash, and a store that was read writes a file that reads back
// to the same store (less the passwords, which never reach the file).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_store_records.hpp"

using namespace quorl::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = parse_app_store(text);
    if (!store) return 0;
    for (auto& h : store->hosts) h.password.reset();
    const std::string written = app_store_file_text(*store);
    auto again = parse_app_store(written);
    if (!again || *again != *store) __builtin_trap();
    if (app_store_file_text(*again) != written) __builtin_trap();
    (void)app_store_frontend_json(*store);
    return 0;
}
