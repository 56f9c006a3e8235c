/*
 * Decodes scan-information text into the typed record, with kMaxScanInfoBytes as its size limit.
 */
#include "services/saved_scan_info.h"

namespace quillmere::production {

Decoded<SavedScanInfo> SavedScanInfo::from_json_text(std::string_view text) {
    return decode_text<SavedScanInfo>(text, json::Limits{.max_bytes = kMaxScanInfoBytes});
}

}  // namespace quillmere::production
