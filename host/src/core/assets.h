#pragma once

#include <kx/percent_decode.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// One page file carried in the executable as a single Brotli stream.
struct AssetEntry {
    std::string_view key;  // "/" + file name
    std::span<const unsigned char> brotli;
    std::size_t size;  // decompressed length, so one call can decode into an exact buffer
};

// The table generated at build time from ../ui (index.html, app.js, style.css).
std::span<const AssetEntry> asset_table();

struct AssetResponse {
    int status;
    std::string content_type;
    std::string body;
};

// Answers one request on the application origin. `raw_path` is the URL path as sent
// (still percent-encoded). Unknown and empty paths answer the markup.
AssetResponse serve_asset(std::string_view raw_path);

// Exposed for the table tests.
using kx::text::percent_decode;
std::string_view content_type_for(std::string_view key);
