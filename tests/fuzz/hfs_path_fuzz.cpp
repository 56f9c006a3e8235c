// Fuzzes the conversion of a legacy (colon) startup path through a list of
// mounted volumes, and the reading of a startup-path reply. The input is
// NUL-separated: the path text, then volume names and URLs in turns.
// Invariants: no crash; a converted path is absolute and at most 8,192
// bytes; every refusal is "unsupported".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/excel_startup.h"

namespace {

using namespace quillmere::production;
using Startup = NativeOfficeAdmission::ExcelStartup;

[[noreturn]] void fail() { std::abort(); }

struct Volumes : quillmere::platform::OfficeHost {
    std::optional<std::vector<quillmere::platform::MountedVolume>> list;
    std::optional<std::vector<quillmere::platform::MountedVolume>> mountedVolumes() const override { return list; }
};

void check(const OfficeResult<std::string>& r) {
    if (r.ok()) {
        if (r->empty() || r->front() != '/' || r->size() > 8192) fail();
    } else if (r.error().status != "unsupported" || r.error().reason.empty()) {
        fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (fields.size() < 160) {
        const std::size_t nul = rest.find('\0');
        fields.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    std::vector<Startup::Volume> volumes;
    Volumes host;
    host.list.emplace();
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
        volumes.push_back({fields[i], fields[i + 1]});
        host.list->push_back({fields[i], fields[i + 1]});
    }
    check(Startup::hfsPath(fields.front(), volumes));
    for (AECode type : {ae::kUtf8Text, ae::kText, fourCC("furl")}) {
        check(Startup::path(AEDesc::scalar(type, fields.front()), host));
    }
    (void)Startup::alternateEmpty(AEDesc::scalar(ae::kUnicodeText, fields.front()));
    return 0;
}
