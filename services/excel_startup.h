// The admission of Excel's startup folders for one request: Excel's startup
// folder must be an existing empty folder of the user (not a link, not
// writable by group or others, reached by its own real path) and its
// alternate startup folder setting must be empty. The render admits the
// configuration once, right after Excel is connected, and validates it
// with fresh replies before and after it creates its guard workbook.
//
//   auto startup = NativeOfficeAdmission::ExcelStartup::create(pathReply, alternateReply, host);
//   ...
//   auto still = startup->validate(pathAgain, alternateAgain, host);   // "Excel startup folder identity changed", ...
//
// Rules kept:
// - Replies are untrusted: descriptors of at most 16,384 bytes, paths of at
//   most 8,192 bytes, legacy (colon) paths of 1 to 128 components of at
//   most 1,024 bytes each, 1 to 64 mounted volumes; anything else refuses.
// - Emptiness is one metadata query of the folder opened without following
//   any link (device, inode, entry count), not a listing, bracketed by two
//   lstat records that must agree.
// - Nothing is created, emptied or repaired; every refusal is "unsupported".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/office_host.h"
#include "services/office_admission.h"
#include "services/office_ae.h"

namespace quillmere::production {

struct NativeOfficeAdmission::ExcelStartup {
    std::string url;          // the startup folder's standardised path, as admitted
    struct stat identity {};  // its lstat record after the emptiness check

    // From the replies of '1310' (startup path) and '1202' (alternate).
    static OfficeResult<ExcelStartup> create(const AEDesc& path, const AEDesc& alternate,
                                             const platform::OfficeHost& host);
    // The same configuration and folder, from fresh replies.
    OfficeResult<void> validate(const AEDesc& path, const AEDesc& alternate, const platform::OfficeHost& host) const;

    // The folder a reply names: a text path ("/...", "file://...", or a
    // legacy "Volume:folder:" path through the mounted volumes) or a 'furl'.
    static OfficeResult<std::string> path(const AEDesc& reply, const platform::OfficeHost& host);
    struct Volume {
        std::string name;
        std::string url;  // a file URL text
    };
    // A legacy colon path through a list of mounted volumes; the result is
    // a path (the volume's URL path with the further components appended).
    static OfficeResult<std::string> hfsPath(std::string_view text, const std::vector<Volume>& volumes);
    // True only for a text descriptor of at most 16,384 bytes holding "".
    static bool alternateEmpty(const AEDesc& reply);
    // The lstat record of an empty, owned, non-link folder at its own path.
    static OfficeResult<struct stat> emptyOwnedDirectory(const std::string& url, const platform::OfficeHost& host);
    // The folder record (platform::kRecordBytes) names `device` and `inode`
    // and no entries.
    static OfficeResult<void> validateEmptyMetadata(std::string_view record, std::uint64_t device,
                                                    std::uint64_t inode);
};

}  // namespace quillmere::production
