// Fuzzes the XLSB part readers on raw bytes. The low three bits of the first
// byte pick the reader of the rest: 0 the workbook part, 1 the styles part,
// 2 the shared strings, 3 a worksheet, 4 a worksheet of a hidden sheet, 5 a
// whole file, 6 a package built around four parts (workbook, styles, shared
// strings, worksheet; each a 16-bit little-endian length and its bytes, so
// that the fuzzer works on the records rather than on the ZIP). The seeds
// were written with tests/support/biff12_writer; "protected" is a whole
// file, a password-protected package as Office saves it (a compound file
// whose root holds EncryptionInfo and EncryptedPackage), written with
// tests/support/cfb_writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/biff12_writer.h"
#include "support/fuzz_input.h"
#include "xlsx/xlsb.h"

namespace {

using namespace quillmere;
using namespace quillmere::xlsx::xlsb;

void check_error(const xlsx::Error& e) {
    if (e.message.empty()) __builtin_trap();
    switch (e.status) {
        case scan::Status::Damaged: case scan::Status::Unsupported: case scan::Status::ResourceLimit:
        case scan::Status::PasswordRequired: break;
        default: __builtin_trap();
    }
}

template <class T>
bool succeeded(const xlsx::Result<T>& r) {
    if (!r.ok()) check_error(r.error());
    return r.ok();
}

bool inside(const xlsx::layout::Rect& inner, const xlsx::layout::Rect& outer) {
    return inner.left_column >= outer.left_column && inner.first_row >= outer.first_row &&
           inner.right_column <= outer.right_column && inner.last_row <= outer.last_row;
}

void check_sheet(const xlsx::SheetMetrics& m) {
    if (m.hidden_populated_cells > m.populated_cells || m.formula_cells > m.populated_cells ||
        m.populated_rows > m.populated_cells || (m.populated_cells > 0) != m.layout.populated.has_value())
        __builtin_trap();
    if (m.layout.visible_populated && !inside(*m.layout.visible_populated, *m.layout.populated)) __builtin_trap();
    if (!m.layout.print_area_reason) __builtin_trap();
    if (m.layout.populated && !m.layout.geometry_reason && (m.layout.rows.empty() || m.layout.columns.empty()))
        __builtin_trap();
}

StyleSummary plain_styles() {
    Allowance a;
    auto r = styles(testing::biff12::styles_part({}), a, testing::fuzz::work());
    if (!r.ok()) __builtin_trap();
    return *r;
}

// Four parts, each a 16-bit length and its bytes; what is missing is empty.
std::vector<std::string> split(std::string_view rest) {
    std::vector<std::string> parts;
    while (parts.size() < 4) {
        if (rest.size() < 2) {
            parts.emplace_back();
            continue;
        }
        std::size_t n = static_cast<unsigned char>(rest[0]) | static_cast<std::size_t>(static_cast<unsigned char>(rest[1])) << 8;
        rest.remove_prefix(2);
        n = std::min(n, rest.size());
        parts.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    return parts;
}

void check_file(const std::string& bytes) {
    const auto path = testing::fuzz::write_input("in.xlsb", reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size());
    auto r = read(path, testing::fuzz::work());
    if (!succeeded(r)) return;
    std::uint64_t cells = 0;
    for (const auto& sheet : r->sheets) {
        check_sheet(sheet);
        cells += sheet.populated_cells;
    }
    if (r->format != "XLSB" || r->worksheet_count != r->sheets.size() || r->populated_cells != cells) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    const control::WorkControl work = testing::fuzz::work();
    Allowance allowance;
    switch (choice & 7) {
        case 0: {
            auto r = workbook(rest, allowance, work);
            if (succeeded(r) && (r->empty() || r->size() > kMaxSheets)) __builtin_trap();
            break;
        }
        case 1: {
            auto r = styles(rest, allowance, work);
            if (succeeded(r) && (r->cell_geometry.size() != r->cell_formats || r->fonts == 0)) __builtin_trap();
            break;
        }
        case 2: {
            auto r = strings(rest, 2, allowance, work);
            if (succeeded(r) && (r->lengths.size() != r->plain.size() || r->total < r->lengths.size())) __builtin_trap();
            break;
        }
        case 3: case 4: {
            Strings table;
            table.lengths = {3, 0, 5};
            table.plain = {true, true, false};
            std::uint64_t references = 0;
            const Sheet entry{.relationship = "rId1", .name = "S", .visibility = choice & 1 ? 0u : 1u, .tab = 1};
            auto r = sheet(rest, entry, plain_styles(), table, references, allowance, work);
            if (succeeded(r)) {
                check_sheet(*r);
                if ((choice & 7) == 4 && r->layout.visible_populated) __builtin_trap();
            }
            break;
        }
        case 5: check_file(std::string(rest)); break;
        default: {
            const std::vector<std::string> parts = split(rest);
            auto p = testing::biff12::Package::workbook({{{.name = "S"}}}, {}, std::vector<testing::biff12::SharedItem>{});
            p.set("xl/workbook.bin", parts[0]);
            p.set("xl/styles.bin", parts[1]);
            p.set("xl/sharedStrings.bin", parts[2]);
            p.set("xl/worksheets/sheet1.bin", parts[3]);
            check_file(p.build());
        }
    }
    return 0;
}
