// The update channel's parsers of outside input: the manifest, the version
// text and the minisign signature text (the manifest carries it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest.hpp"
#include "minisign.hpp"
#include "version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = quorl::update::parse_manifest(text)) (void)quorl::update::newer_release(*release, "0.1.3");
    if (auto a = quorl::update::parse_version(text)) (void)quorl::update::compare_versions(*a, *a);
    // A fixed key: the signature's own parse is what is under test.
    static const auto key =
        quorl::update::parse_public_key("RWSxO/Yte/L3gE9gCMYT/4cCBVwLAX46jCYoIj8iPFuCftB63wfi6t+5").value();
    (void)quorl::update::verify_signature(key, text, {data, size});
    return 0;
}
