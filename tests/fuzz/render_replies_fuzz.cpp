// Fuzzes a whole render with Office's replies taken from the input: the
// first byte picks Word or Excel, then every event reads one byte that lets
// the scripted Office answer it, fail it with a result code, answer an error
// number, or answer a descriptor whose type and bytes come from the input.
// Invariants: no crash; the reply is one of the three states; a complete
// render left a PDF at the output and resolved its journal; a pending one
// kept its ownership.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "support/scripted_office.h"

namespace {

using namespace quillmere;
using testing::ScriptedOffice;

[[noreturn]] void fail() { std::abort(); }

struct Bytes {
    std::string_view rest;
    std::uint8_t next() {
        if (rest.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::string take(std::size_t n) {
        n = std::min(n, rest.size());
        std::string out(rest.substr(0, n));
        rest.remove_prefix(n);
        return out;
    }
};

constexpr production::AECode kTypes[] = {
    production::fourCC("long"), production::fourCC("shor"), production::fourCC("magn"), production::fourCC("comp"),
    production::fourCC("doub"), production::fourCC("bool"), production::fourCC("true"), production::fourCC("fals"),
    production::fourCC("enum"), production::fourCC("utxt"), production::fourCC("utf8"), production::fourCC("TEXT"),
    production::fourCC("furl"), production::fourCC("obj "), production::fourCC("reco"), production::fourCC("type"),
};
constexpr std::int32_t kCodes[] = {-1712, -609, -600, -1743, -1708, -1728};

using testing::exists;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes input{std::string_view(reinterpret_cast<const char*>(data), size)};
    testing::RenderRig rig;
    const std::uint8_t shape = input.next();
    const bool excel = shape & 1;
    if (shape & 2) rig.office.excel.openedSheets.push_back({"Second", true});
    if (shape & 4) rig.office.excel.createdByIndex = true;
    const auto request = excel ? rig.excel((shape & 8) ? "named" : "visible",
                                           (shape & 8) ? std::optional<std::vector<std::string>>({"Sheet1"}) : std::nullopt)
                               : rig.word((shape & 8) ? "doc" : "docx");
    rig.office.script([&input](const ScriptedOffice::Event&, ScriptedOffice&) -> std::optional<ScriptedOffice::Response> {
        const std::uint8_t op = input.next();
        if (op < 160) return std::nullopt;
        if (op < 192) return ScriptedOffice::Response::failing(kCodes[op % std::size(kCodes)], op & 1);
        if (op < 208) return ScriptedOffice::Response::erring(static_cast<std::int32_t>(input.next()) - 128);
        const production::AECode type = kTypes[input.next() % std::size(kTypes)];
        auto desc = production::AEDesc::fromData(type, input.take(input.next() % 24));
        return ScriptedOffice::Response::answering(desc ? *desc : production::AEDesc::null());
    });
    const std::string reply = rig.render(request);

    auto parsed = json::parse(reply);
    if (!parsed || !parsed->get("state") || !parsed->get("state")->as_string()) fail();
    const std::string state = *parsed->get("state")->as_string();
    if (state == "complete") {
        if (!exists(request.output) || exists(rig.journalOf(request)) || !exists(rig.receiptOf(request))) fail();
        if (rig.service.pending) fail();
    } else if (state == "cleanupPending") {
        if (!parsed->get("ownership")) fail();
    } else if (state == "failed") {
        if (!parsed->get("status") || !parsed->get("reason") || rig.service.pending) fail();
    } else {
        fail();
    }
    return 0;
}
