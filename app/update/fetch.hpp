// HTTPS downloads with libcurl: HTTPS only (redirects included), a byte
// limit, time-outs, proxies from the environment, the system trust store
// plus an optional private CA file. Blocking: call it off the GTK thread and
// off the Asio threads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "quorl/base/error.hpp"

namespace quorl::update {

struct FetchOptions {
    std::size_t max_bytes = 0;
    std::string ca_file;  // empty: the system's trust store only
};

// The body of `url`, at most max_bytes.
Result<std::string> fetch_text(const std::string& url, const FetchOptions& options);

// Writes the body of `url` to `out`; returns its size.
Result<std::size_t> fetch_to_file(const std::string& url, const FetchOptions& options, std::FILE* out);

}  // namespace quorl::update
