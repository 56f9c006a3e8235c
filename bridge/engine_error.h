// The one error of the engine interface, and the conversions of every
// engine failure into it.
//
// Three cases: Busy (a scan session is already running in this process),
// InvalidInput (a request refused by one of the interface's own rules; the
// message tells the user what to choose or change) and Operation (something
// underneath failed; the message is that failure's own text, taken whole).
//
//   if (concurrency == 0) return err(EngineError::invalid_input("Use concurrency 1–16 ..."));
//   auto opened = saved::Reader::open_controlled(path, control);
//   if (!opened) return err(operation(opened.error()));   // the store's message
//   std::string shown = error.text();                       // "A scan is already running" for Busy
//
// Only ScanSession::start answers Busy. The services show an error by its
// text (services/engine_error.h). An Operation that the temporary folder
// caused (a private copy of a saved scan, or a table a read derives beside
// it, could not be made there) carries that folder's path as the store
// found it, so that it is shown as the folder's fault, not the saved scan's;
// its message stays the system's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/io_error.h"
#include "base/json.h"
#include "base/result.h"

namespace quillmere::scan {
struct Error;
}
namespace quillmere::saved {
struct Error;
}

namespace quillmere::apple {

inline constexpr std::string_view kBusyText = "A scan is already running";
// The message of an unexpected internal failure that carries none of its own.
inline constexpr std::string_view kInternalFailure = "Unexpected internal failure";

struct EngineError {
    enum class Kind : std::uint8_t { Busy, InvalidInput, Operation };
    // What caused an Operation, for callers that decide on it: the saved
    // document changed while it was read (its writer still runs), or the
    // temporary folder failed; both may pass when tried again later.
    enum class Cause : std::uint8_t { Other, DocumentChanged, TemporaryFolder };
    Kind kind = Kind::Operation;
    std::string message;  // empty for Busy
    // The temporary folder, when the failure is that folder's.
    std::optional<std::string> temporary_folder;
    Cause cause = Cause::Other;

    static EngineError busy() { return EngineError{Kind::Busy, {}, {}}; }
    static EngineError invalid_input(std::string_view m) { return EngineError{Kind::InvalidInput, std::string(m), {}}; }
    static EngineError operation(std::string_view m) { return EngineError{Kind::Operation, std::string(m), {}}; }

    // The display text inside the engine: kBusyText for Busy, else the
    // message unchanged.
    std::string text() const;

    bool operator==(const EngineError&) const = default;
};

template <class T>
using Result = quillmere::Result<T, EngineError>;

// The one conversion of an engine failure into Operation; the message is the
// failure's display text.
EngineError operation(const io::Error& e);             // "{description} (os error {n})" for system errors
EngineError operation(const std::error_code& e);       // the same from a system error code
EngineError operation(const json::Error& e);           // with " at line {} column {}" when positioned
EngineError operation(const saved::Error& e);          // the store's or the queries' message, its cause and folder
EngineError operation(const scan::Error& e);           // the pipeline's message
EngineError operation(std::string_view text);          // a plain text

// Operation from the current errno (a failed system call).
EngineError last_os_operation();

}  // namespace quillmere::apple
