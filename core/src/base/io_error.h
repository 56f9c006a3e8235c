// The I/O error of the engine: what a read, write, open or seek reports.
//
// Three kinds: an operating-system error (it carries errno), an
// out-of-memory error (a budget or a reservation ran out) and any other
// error (a fixed message such as "failed to fill whole buffer", or a stop
// raised by an input adapter). The display text of an operating-system error
// is "{system description} (os error {errno})".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::io {

enum class Kind : std::uint8_t {
    Other,
    OutOfMemory,
    Os,
};

class Error {
public:
    // Other kind with a message of its own.
    static Error other(std::string message);
    // Out-of-memory kind: a budget or a reservation ran out.
    static Error out_of_memory(std::string message);
    // Operating-system error from an errno value.
    static Error os(int code);
    // Operating-system error from the current errno (0 becomes EIO).
    static Error last_os();
    // The error of a read that ended before the buffer was full.
    static Error unexpected_eof();

    Kind kind() const { return kind_; }
    bool is_os() const { return kind_ == Kind::Os; }
    bool is_out_of_memory() const { return kind_ == Kind::OutOfMemory; }
    // errno for the Os kind, 0 otherwise.
    int os_code() const { return code_; }

    // The display text: the message, or "{description} (os error {errno})".
    std::string text() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}

    Kind kind_;
    int code_;
    std::string message_;  // empty for the Os kind
};

// The system's description of an errno value ("No such file or directory").
std::string os_description(int code);

// "{description} (os error {code})".
std::string os_text(int code);

template <class T>
using Result = ::quillmere::Result<T, Error>;

// Shorthands for returning errors: `return io::fail_os(errno);`.
inline Err<Error> fail(Error e) { return Err<Error>{std::move(e)}; }
inline Err<Error> fail_os(int code) { return Err<Error>{Error::os(code)}; }
inline Err<Error> fail_last_os() { return Err<Error>{Error::last_os()}; }

}  // namespace quillmere::io
