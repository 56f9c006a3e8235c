// SHA-256 content fingerprints, written as 64 upper-case hexadecimal
// characters (lower case where a record asks for it); either case is
// accepted when read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// Incremental hasher (libcrypto EVP). Move-only; `finish` ends it.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far; the hasher starts afresh after.
    Digest finish();

private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

Digest digest(std::string_view bytes);

// 64 upper-case hex characters.
std::string to_hex(const Digest& d);
// 64 lower-case hex characters.
std::string to_hex_lower(const Digest& d);
// Hex of the digest of `bytes`.
std::string hex_of(std::string_view bytes);

// Parses 64 hex characters of either case; none for anything else.
std::optional<Digest> parse_hex(std::string_view text);
// True when both texts are valid 64-character hex digests of the same value,
// case ignored.
bool hex_equal(std::string_view a, std::string_view b);

}  // namespace quillmere::sha256
