// What a format reader's measuring call gives: the page count it found, the
// file's status and the messages that explain it. Readers include this and
// status.h, never the pipeline; the pipeline folds an outcome into the file's
// record.
//
//   scan::ReaderOutcome outcome = images::count_controlled(path, work, profile);
//   if (outcome.status == scan::Status::Ok) use(*outcome.page_count);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pages.h"
#include "status.h"

namespace quillmere::scan {

struct ReaderOutcome {
    std::optional<pages::PageCount> page_count;
    Status status = Status::Unsupported;
    std::vector<std::string> messages;
    bool operator==(const ReaderOutcome&) const = default;
};

}  // namespace quillmere::scan
