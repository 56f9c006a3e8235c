// Finishing a test document from stored texts: fixtures hold a summary as
// JSON and its state as the text a document stores, as the files they copy do.
#pragma once

#include <string_view>
#include <utility>

#include "base/json.h"
#include "saved/saved.h"
#include "scan.h"

namespace quillmere::saved::fixture {

// Writer::finish with the state its stored text names (a text that names no
// state is refused as "running" is) and the status the summary states.
inline Result<ScanInfo> finish_stated(Writer&& writer, json::Value summary, std::string_view state,
                                      Writer::Fold fold = Writer::Fold::Required) {
    const scan::ScanStatus status = stated_status(summary);
    return std::move(writer).finish(std::move(summary), status, state_named(state).value_or(State::Running), fold);
}

// Writer::finish_incomplete with the state its stored text names.
inline Result<ScanInfo> finish_incomplete_stated(Writer&& writer, std::string_view state, bool duplicates_requested) {
    return std::move(writer).finish_incomplete(state_named(state).value_or(State::Running), duplicates_requested);
}

}  // namespace quillmere::saved::fixture
