// The error value of the Office-family readers (package, XML, relationships,
// spreadsheet, word-processing, presentation, native Office input gate) and
// of the Outlook MSG reader: a status and a short English message.
#pragma once

#include <concepts>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/io_error.h"
#include "base/result.h"
#include "status.h"

namespace quillmere::zip {
struct Error;
}
namespace quillmere::cfb {
struct OpenFailure;
}

namespace quillmere::xlsx {

struct Error {
    scan::Status status = scan::Status::Damaged;
    std::string message;

    // I/O error: the out-of-memory kind (exhausted budgets) is ResourceLimit,
    // every other kind Damaged; the message is the error's text.
    static Error from(const io::Error& error);
    // ZIP reader error: Damaged with the reader's own text.
    static Error from(const zip::Error& error);
    // Compound-file opening: Unsupported where only a strict rule refuses
    // the file, otherwise as the I/O error.
    static Error from(const cfb::OpenFailure& failure);

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = quillmere::Result<T, Error>;

// `Error { status: Damaged, message: "..." }`, for internal diagnostics only.
std::string debug_string(const Error& error);
std::ostream& operator<<(std::ostream& out, const Error& error);

namespace detail {

std::string io_text(const io::Error& error);
std::string zip_text(const zip::Error& error);

template <class T>
std::string text_of(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::string>) {
        return std::string(std::forward<T>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<V, io::Error>) {
        return io_text(value);
    } else if constexpr (std::is_same_v<V, zip::Error>) {
        return zip_text(value);
    } else if constexpr (std::is_base_of_v<std::exception, V>) {
        return std::string(value.what());
    } else {
        return fmt::to_string(value);
    }
}

}  // namespace detail

// Damaged with the value's text as message (a message, an I/O error, or any
// value fmt can format).
template <class T>
Error damaged(T&& value) {
    return Error{scan::Status::Damaged, detail::text_of(std::forward<T>(value))};
}

// ResourceLimit with the value's text as message.
template <class T>
Error limit(T&& value) {
    return Error{scan::Status::ResourceLimit, detail::text_of(std::forward<T>(value))};
}

// The reader's own stop: that status and "Workbook processing stopped: {status}".
Error stopped(scan::Status status);

}  // namespace quillmere::xlsx
