// Builds XLSX workbooks in memory for tests: the package relationships, the
// workbook part with its sheet list and defined names, the workbook
// relationships, optional styles and shared strings, and one part per sheet.
// Any part can be replaced or added by name, so broken packages are one line.
//
//   XlsxBook book;
//   book.sheet("Data", worksheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"));
//   book.chartsheet("Chart");
//   book.parts["xl/styles.xml"] = "<styleSheet .../>";   // replaces or adds a part
//   std::string bytes = book.build();
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

inline constexpr std::string_view kSpreadsheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kRelationshipNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// <worksheet xmlns="main">body</worksheet>
std::string worksheet(std::string_view body);
// <sheetData> of rows, each a list of cell values written as numbers:
// rows × columns cells "1" from A1.
std::string numeric_rows(unsigned rows, unsigned columns);

struct XlsxSheetEntry {
    std::string name;
    std::string part;  // the sheet's part XML
    std::string state; // "" leaves the attribute out
    std::string type;  // relationship kind: "worksheet", "chartsheet", ..., or a whole type with ":"
};

class XlsxBook {
public:
    // A worksheet (state "" for visible without the attribute).
    XlsxBook& sheet(std::string name, std::string part, std::string state = "");
    // A chartsheet with a minimal chartsheet part.
    XlsxBook& chartsheet(std::string name, std::string state = "");
    // Any relationship kind, for refused types.
    XlsxBook& entry(XlsxSheetEntry entry);

    std::vector<XlsxSheetEntry> sheets;
    // Text placed inside <definedNames> (left out when empty).
    std::string defined_names;
    // Styles and shared strings parts, related from the workbook when set.
    std::optional<std::string> styles;
    std::optional<std::string> shared_strings;
    // Extra relationships of the workbook part (whole <Relationship/> elements).
    std::string extra_relationships;
    // Parts that replace the generated ones or are added; an empty optional
    // removes a generated part.
    std::map<std::string, std::optional<std::string>> parts;
    // Deflate the parts (as workbooks usually are) instead of storing them.
    bool deflate = false;

    // The parts in order, after overrides.
    std::map<std::string, std::string> all_parts() const;
    std::string build() const;
};

// <sst> of the given items (each an <si> body).
std::string shared_strings(const std::vector<std::string>& items);

}  // namespace quillmere::testing
