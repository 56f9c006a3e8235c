/*
 * Turns a list of sheets and a few raw XML fragments into the bytes of an XLSX package. The sheet
 * methods only append to a public list, so numbers, ids and part names are settled when the
 * package is built and follow the list's order at that moment. The generated parts are collected
 * in a map by name, the caller's overrides are applied to that map last, and the result goes to
 * the ZIP writer. Apart from sheet names, text from the caller is inserted without escaping, so
 * malformed XML can be produced on purpose.
 */
#include "support/xlsx_writer.h"

#include <fmt/format.h>

#include "support/zip_writer.h"

namespace quillmere::testing {
namespace {

// Covers what a double-quoted attribute needs; ">" and the apostrophe pass through. Each input
// character is handled once, so the ampersands it writes are not escaped again.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A kind with ":" is a whole relationship type.
std::string relationship(std::string_view id, std::string_view kind, std::string_view target) {
    // "styles" is appended to the relationship namespace after a slash, while a kind holding a
    // colon is written as it stands.
    if (kind.find(':') != std::string_view::npos)
        return fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"/>)", id, kind, target);
    return fmt::format(R"(<Relationship Id="{}" Type="{}/{}" Target="{}"/>)", id, kRelationshipNs, kind, target);
}

}  // namespace

std::string worksheet(std::string_view body) {
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<worksheet xmlns="{}" xmlns:r="{}">{}</worksheet>)",
                       kSpreadsheetNs, kRelationshipNs, body);
}

std::string numeric_rows(unsigned rows, unsigned columns) {
    std::string out = "<sheetData>";
    for (unsigned r = 1; r <= rows; ++r) {
        out += fmt::format(R"(<row r="{}">)", r);
        // The cells carry no reference, so their place follows from their order in the row. Zero
        // columns give empty rows.
        for (unsigned c = 0; c < columns; ++c) out += "<c><v>1</v></c>";
        out += "</row>";
    }
    return out + "</sheetData>";
}

std::string shared_strings(const std::vector<std::string>& items) {
    std::string out = fmt::format(R"(<sst xmlns="{}" count="{}">)", kSpreadsheetNs, items.size());
    // Items go in as XML, so rich text runs can be passed; the caller escapes plain text.
    for (const std::string& item : items) out += "<si>" + item + "</si>";
    return out + "</sst>";
}

XlsxBook& XlsxBook::sheet(std::string name, std::string part, std::string state) {
    return entry(XlsxSheetEntry{std::move(name), std::move(part), std::move(state), "worksheet"});
}

XlsxBook& XlsxBook::chartsheet(std::string name, std::string state) {
    return entry(XlsxSheetEntry{std::move(name), fmt::format(R"(<chartsheet xmlns="{}"/>)", kSpreadsheetNs),
                                std::move(state), "chartsheet"});
}

XlsxBook& XlsxBook::entry(XlsxSheetEntry e) {
    sheets.push_back(std::move(e));
    return *this;
}

std::map<std::string, std::string> XlsxBook::all_parts() const {
    std::map<std::string, std::string> out;
    out["_rels/.rels"] = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
        relationship("rId1", "officeDocument", "xl/workbook.xml"));

    std::string sheet_list;
    std::string rels;
    // One number runs through both kinds of sheet: a worksheet followed by a chartsheet gives
    // worksheets/sheet1.xml with rId1 and chartsheets/sheet2.xml with rId2.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const XlsxSheetEntry& s = sheets[i];
        const std::string id = fmt::format("rId{}", i + 1);
        const std::string folder = s.type == "chartsheet" ? "chartsheets" : "worksheets";
        const std::string target = fmt::format("{}/sheet{}.xml", folder, i + 1);
        sheet_list += fmt::format(R"(<sheet name="{}" sheetId="{}"{} r:id="{}"/>)", escape(s.name), i + 1,
                                  s.state.empty() ? "" : fmt::format(R"( state="{}")", s.state), id);
        rels += relationship(id, s.type, target);
        // Relationship targets are relative to the workbook's folder, so the package name needs
        // "xl/" in front.
        out["xl/" + target] = s.part;
    }
    if (styles) {
        rels += relationship("rIdStyles", "styles", "styles.xml");
        out["xl/styles.xml"] = *styles;
    }
    // Inside the class this name is the optional member, not the free function that builds such a
    // part.
    if (shared_strings) {
        rels += relationship("rIdStrings", "sharedStrings", "sharedStrings.xml");
        out["xl/sharedStrings.xml"] = *shared_strings;
    }
    rels += extra_relationships;
    // Content types as spreadsheet programs write them (the reader here does
    // not read them; other programs find the parts through them).
    constexpr std::string_view kType = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    std::string types = fmt::format(R"(<Override PartName="/xl/workbook.xml" ContentType="{}sheet.main+xml"/>)", kType);
    // The folder choice must match the one in the first loop, or the declared names would point at
    // no part.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const bool chart = sheets[i].type == "chartsheet";
        types += fmt::format(R"(<Override PartName="/xl/{}/sheet{}.xml" ContentType="{}{}+xml"/>)",
                             chart ? "chartsheets" : "worksheets", i + 1, kType, chart ? "chartsheet" : "worksheet");
    }
    if (styles) types += fmt::format(R"(<Override PartName="/xl/styles.xml" ContentType="{}styles+xml"/>)", kType);
    if (shared_strings) {
        types += fmt::format(R"(<Override PartName="/xl/sharedStrings.xml" ContentType="{}sharedStrings+xml"/>)", kType);
    }
    out["[Content_Types].xml"] = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>{}</Types>)",
        types);
    out["xl/workbook.xml"] = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="{}" xmlns:r="{}"><sheets>{}</sheets>{}</workbook>)",
        kSpreadsheetNs, kRelationshipNs, sheet_list,
        defined_names.empty() ? "" : "<definedNames>" + defined_names + "</definedNames>");
    out["xl/_rels/workbook.xml.rels"] = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
        rels);
    // Applied after everything is generated, so that the caller's version wins. An empty string
    // still writes an empty part, while an empty optional erases it. Relationships and content
    // types are not adjusted: removing "xl/styles.xml" here while styles is set leaves a
    // relationship to an absent part.
    for (const auto& [name, content] : parts) {
        if (content) {
            out[name] = *content;
        } else {
            out.erase(name);
        }
    }
    return out;
}

std::string XlsxBook::build() const {
    ZipWriter zip;
    // The map sorts by name, so the members come out in the same order on every build.
    for (const auto& [name, content] : all_parts()) {
        zip.add(name, content, deflate ? ZipMethod::Deflate : ZipMethod::Store);
    }
    return zip.build();
}

}  // namespace quillmere::testing
