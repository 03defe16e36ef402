// basket.toml as the app reads it: any text is read or refused without a
// crash, and a basket that was read writes a file that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "basket.hpp"
#include "quorl/base/text.hpp"

using namespace quorl::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loader refuses non-UTF-8 before parsing; the parser may assume it.
    if (!quorl::is_utf8(text)) return 0;
    auto basket = parse_basket_toml(text);
    if (!basket) return 0;
    const std::string written = basket_toml_text(*basket);
    auto again = parse_basket_toml(written);
    if (!again || *again != *basket) __builtin_trap();
    (void)basket_json(*basket);
    return 0;
}
