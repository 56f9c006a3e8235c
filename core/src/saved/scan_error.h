// The saved-scan store's errors as a scan's record sink gives them to the
// pipeline, for every front end that saves a scan (the command line, the
// window's session).
//
//     auto prepared = preparer.prepare(record);
//     if (!prepared) return err(saved::scan_error(prepared.error(), shown(prepared.error())));
#pragma once

#include <string>
#include <utility>

#include "saved/saved.h"
#include "scan.h"

namespace quillmere::saved {

// A record past the saved bound (ErrorKind::TooLarge) is refused as it
// stands (scan::ErrorKind::RecordRefused, with the store's message), so that
// the scan keeps the file in its refused form and goes on; any other failure
// is the scan's error, with the text `shown` the front end gives it.
inline scan::Error scan_error(const Error& error, std::string shown) {
    if (error.kind == ErrorKind::TooLarge) return scan::Error::record_refused(error.message);
    return scan::Error::other(std::move(shown));
}

}  // namespace quillmere::saved
