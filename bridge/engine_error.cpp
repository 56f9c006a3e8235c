/*
 * Turns the errors of the lower layers into EngineError values of the operation kind.
 * Saved-document errors can also carry a cause, so callers can tell a changed document or a
 * temporary-folder problem from other failures without reading the text.
 */
#include "bridge/engine_error.h"

#include <cerrno>

#include "saved/saved.h"
#include "scan.h"

namespace quillmere::apple {

std::string EngineError::text() const {
    if (kind == Kind::Busy) return std::string(kBusyText);
    return message;
}

EngineError operation(const io::Error& e) { return EngineError::operation(e.text()); }

EngineError operation(const std::error_code& e) {
    if (e.category() == std::system_category() || e.category() == std::generic_category())
        return EngineError::operation(io::os_text(e.value()));
    return EngineError::operation(e.message());
}

EngineError operation(const json::Error& e) { return EngineError::operation(e.to_string()); }
EngineError operation(const saved::Error& e) {
    EngineError out = EngineError::operation(saved::shown_text(e));
    if (e.kind == saved::ErrorKind::Changed) out.cause = EngineError::Cause::DocumentChanged;
    // Tested last, so the temporary folder wins when an error is also of kind Changed.
    if (e.subject == saved::Subject::TempFolder) {
        out.cause = EngineError::Cause::TemporaryFolder;
        if (!e.path.empty()) out.temporary_folder = e.path;
    }
    return out;
}
EngineError operation(const scan::Error& e) { return EngineError::operation(e.message); }
EngineError operation(std::string_view text) { return EngineError::operation(text); }

EngineError last_os_operation() {
    // Call this straight after the failed system call, before another can overwrite errno. EIO
    // stands in for 0, so the text never describes success.
    const int code = errno != 0 ? errno : EIO;
    return EngineError::operation(io::os_text(code));
}

}  // namespace quillmere::apple
