/*
 * Downloads one HTTPS URL with libcurl, into a string or an open stdio file. Both entry points
 * fill a Sink with the byte limit and a write callback and pass it to the shared fetch(), which
 * blocks until the transfer ends and turns curl's result into an error text. Meanwhile curl hands
 * each block to on_data(), which checks the limit before the callback sees the bytes. After an
 * error the file may already hold part of the body, whereas the text version drops what it
 * gathered.
 */
#include "update/fetch.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string_view>

#include "update/manifest.hpp"

namespace quorl::update {
namespace {

struct Sink {
    std::size_t max_bytes;
    std::size_t received = 0;
    // Tells a limit overrun from a failed write, since curl reports both as the same write error.
    bool too_large = false;
    std::function<bool(const char*, std::size_t)> write;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The limit is inclusive and a block is refused whole: with a limit of 10 and 8 received, 2
    // more bytes pass and 3 do not.
    if (sink->received + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->received += n;
    return sink->write(data, n) ? n : 0;
}

std::string size_text(std::size_t bytes) {
    return bytes >= 1024 * 1024 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

Result<std::size_t> fetch(const std::string& url, const FetchOptions& options, Sink& sink) {
    if (!is_https_url(url)) return Error("the update server is not an HTTPS URL");
    // Runs once per process, even with several threads calling; a failure is remembered and not
    // retried.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return Error("the HTTPS client could not start");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("the HTTPS client could not start");
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // HTTPS only, also after a redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Statuses from 400 up become an error, so an error page is never stored as the download.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // A stalled transfer ends; a slow but moving one may take its time.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // Lets curl refuse early when the server states the size; on_data() covers the rest, including
    // a limit of 0, which curl takes as no limit.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "quorl-updater");
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    // Checked first, as an abort by on_data() would otherwise be reported as an unreachable
    // server.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return Error("the download is larger than " + size_text(options.max_bytes));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) return Error("the update server redirected to a URL that is not HTTPS");
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return Error("the update server answered HTTP " + std::to_string(status));
    }
    if (rc != CURLE_OK)
        return Error(std::string("could not reach the update server: ") + (error[0] ? error : curl_easy_strerror(rc)));
    return sink.received;
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
    std::string body;
    Sink sink{options.max_bytes, 0, false, {}};
    sink.write = [&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    };
    auto got = fetch(url, options, sink);
    if (!got) return std::move(got).error();
    return body;
}

Result<std::size_t> fetch_to_file(const std::string& url, const FetchOptions& options, std::FILE* out) {
    Sink sink{options.max_bytes, 0, false, {}};
    bool write_failed = false;
    sink.write = [&](const char* d, std::size_t n) {
        write_failed = std::fwrite(d, 1, n, out) != n;
        return !write_failed;
    };
    auto got = fetch(url, options, sink);
    // Comes before fetch()'s own error, which would blame the server for a local write failure.
    if (write_failed) return Error("could not store the download");
    // Flushing brings out a full disk now, while it can still be reported; the file stays open for
    // the caller.
    if (got && std::fflush(out) != 0) return Error("could not store the download");
    return got;
}

}  // namespace quorl::update
