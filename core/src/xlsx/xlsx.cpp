/*
 * Turns failures of the I/O, ZIP and compound-file layers into the one error value of the Office
 * readers, and writes that value as text. A compound-file failure that no strict rule explains
 * takes the I/O conversion, so exhausted memory stays a resource limit there too.
 */
#include "xlsx/xlsx.h"

#include "cfb.h"
#include "zip.h"

namespace quillmere::xlsx {

Error Error::from(const io::Error& error) {
    return Error{error.is_out_of_memory() ? scan::Status::ResourceLimit : scan::Status::Damaged, error.text()};
}

Error Error::from(const zip::Error& error) { return Error{scan::Status::Damaged, detail::zip_text(error)}; }

Error Error::from(const cfb::OpenFailure& failure) {
    if (failure.strict_rule) return Error{scan::Status::Unsupported, failure.error.text()};
    return from(failure.error);
}

Error stopped(scan::Status status) {
    return Error{status, fmt::format("Workbook processing stopped: {}", scan::status_name(status))};
}

std::string debug_string(const Error& error) {
    std::string quoted = "\"";
    for (char c : error.message) {
        // Only quotes and backslashes are escaped; a line break in the message goes out as it is.
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return fmt::format("Error {{ status: {}, message: {} }}", scan::status_name(error.status), quoted);
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << debug_string(error); }

namespace detail {

std::string io_text(const io::Error& error) { return error.text(); }

std::string zip_text(const zip::Error& error) { return error.message; }

}  // namespace detail

}  // namespace quillmere::xlsx
