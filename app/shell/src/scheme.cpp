// The quorl: scheme: the embedded front end, served with its security headers.
#include <libsoup/soup.h>

#include "assets.hpp"
#include "bridge.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

// Only a URI that is_app_page accepts reaches the asset lookup. Any other URI, or a lookup that
// yields nothing, leaves `asset` empty and is answered with a 404 that carries the same security
// headers.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (uri && is_app_page(uri)) asset = load_asset(embedded_assets(), path ? path : "/");

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");

    GBytes* bytes;
    std::string mime;
    int status = 200;
    if (asset) {
        mime = asset->mime_type;
        // The bytes move into a heap vector because the stream may still read them after this
        // function returns. The GBytes points into that vector without copying and deletes it when
        // its last reference goes.
        auto* owned = new std::vector<unsigned char>(std::move(asset->bytes));
        bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
                                           owned);
    } else {
        static const char kNotFound[] = "Not Found";
        mime = "text/plain";
        status = 404;
        // The array is static, so it needs no copy or free function; subtracting one drops the
        // terminating NUL, so 9 bytes are sent.
        bytes = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // With headers set, WebKit reads the type from them too.
    soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
    // Ownership of `headers` passes here, so every header must be set before this call and no
    // unref follows below.
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the local references; the response keeps the stream, and the stream the
    // bytes, for as long as they are needed.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace quorl::shell
