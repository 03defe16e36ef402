/*
 * Turns the JSON text of an update manifest into a Release for one target, and tells whether a
 * release is ahead of the running version. text_field reports a bad field by throwing Error, and
 * parse_manifest hands that back as a failed Result. The calls share no state.
 */
#include "update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "update/version.hpp"

namespace quorl::update {
namespace {

// An absent key and a JSON null count alike: an error when required, otherwise an empty string. An
// empty string value passes even when required.
std::string text_field(const nlohmann::json& obj, const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        if (required) throw Error(std::string("the update manifest has no `") + key + "`");
        return {};
    }
    // Checked first, as get would throw the JSON library's own exception, which parse_manifest
    // does not catch.
    if (!it->is_string()) throw Error(std::string("the update manifest's `") + key + "` is not text");
    return it->get<std::string>();
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

Result<Release> parse_manifest(std::string_view json_text, std::string_view target) try {
    if (json_text.size() > kMaxManifestBytes) return Error("the update manifest is larger than 1 MiB");
    // With exceptions off, malformed text gives a discarded value, tested on the next line.
    auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("the update manifest is not a JSON object");
    Release r;
    r.version = text_field(doc, "version", true);
    r.notes = text_field(doc, "notes", false);
    r.pub_date = text_field(doc, "pub_date", false);
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return Error("the update manifest has no `platforms`");
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object())
        return Error("the update has no package for " + std::string(target));
    r.url = text_field(*entry, "url", true);
    r.signature = text_field(*entry, "signature", true);
    if (!is_https_url(r.url)) return Error("the update package is not offered over HTTPS");
    if (!parse_version(r.version)) return Error("the update's version is not a semantic version");
    return r;
} catch (const Error& e) {
    return e;
}

Result<std::optional<Release>> newer_release(Release release, std::string_view current) {
    auto offered = parse_version(release.version);
    auto running = parse_version(current);
    if (!offered) return Error("the update's version is not a semantic version");
    if (!running) return Error("the running version is not a semantic version");
    // Equal precedence is no update either, so 0.1.3 offered to 0.1.3 gives an empty optional.
    if (compare_versions(*offered, *running) <= 0) return std::optional<Release>{};
    return std::optional<Release>(std::move(release));
}

}  // namespace quorl::update
