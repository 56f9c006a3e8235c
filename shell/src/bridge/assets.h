// The page's files, stored in the executable, and how the app scheme
// serves them.
//
//   auto response = assets::serve(assets::web_assets(), "/assets/index-B5k6IQ-K.css");
//   if (response) reply(response->body, response->media_type, response->policy);
//
// The table is generated with the page (scripts/gen_web_assets.py): one
// entry per file, keyed by its absolute path within the page, its bytes
// compressed with brotli, sorted by key so a key is found by binary search.
// A request path is percent-decoded and a trailing "/" removed; then the
// store is searched for the path, the path + ".html", the path +
// "/index.html" and last "index.html", so every path that has no entry of
// its own answers with the page document. Nothing outside the store is ever
// served. Each response is decompressed afresh, bounded by the size the
// table records; every HTML response carries the security policy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::shell::assets {

struct Asset {
    std::string_view key;          // "/index.html", "/assets/index-nzgF3dbf.js"
    std::string_view media_type;   // "text/html", "text/javascript", ...
    const unsigned char* data;     // brotli stream
    std::size_t size;
    std::size_t plain_size;        // bytes once decompressed
    std::string_view script_hashes;  // HTML only: "'sha256-…'" of each inline script, space-separated
};

// The generated table (sorted by key).
std::span<const Asset> web_assets();

// The entry with exactly this key, or nullptr.
const Asset* find(std::span<const Asset> table, std::string_view key);

// The entry a request path is answered with (the fallback order above), or
// nullptr when the table has no "/index.html" either.
const Asset* resolve(std::span<const Asset> table, std::string_view request_path);

// "%2F" and the like decoded; an escape that is not two hex digits stays as
// it is.
std::string percent_decode(std::string_view text);

// The content security policy of an HTML document.
std::string security_policy(const Asset& html);

// The entry's bytes, or a description of why they could not be read.
quillmere::Result<std::string, std::string> decompress(const Asset& asset);

struct Response {
    std::string key;
    std::string body;
    std::string_view media_type;
    std::optional<std::string> policy;  // HTML documents only
};

quillmere::Result<Response, std::string> serve(std::span<const Asset> table, std::string_view request_path);

}  // namespace quillmere::shell::assets
