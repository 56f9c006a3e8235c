// The BIFF8 cell decoder: a workbook's sheets and cells read from a
// compound-file image held in memory, written apart from the XLS record walk
// (it shares only the compound-file reader and the UTF-16 decoder), so the
// XLS reader can compare two independent readings.
//
//   const cells::Decoder& decoder = cells::builtin();
//   auto book = decoder.decode(image, work);            // text error, or the workbook
//   for (const cells::Sheet& s : book->sheets) for (const cells::Cell& c : s.cells) ...
//
// The decoder locates each BoundSheet's substream by its offset and reads
// its cell records in stream order. Blanks and empty strings are no cells.
// It stops early (partial) at a record it cannot frame or a substream it
// cannot find, and lists in `provenance` everything it skipped or repaired;
// both make the XLS reader refuse the file. Formula text is written from
// the tokens; a token it cannot name turns the whole text into
// kUntranslated followed by the token in hexadecimal.
//
// The interface is the seam tests use to script every kind of disagreement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control.h"

namespace quillmere::xlsx::cells {

// The marker of a formula the decoder could not translate.
inline constexpr std::string_view kUntranslated = "_xlfn.QMCELLS_UNTRANSLATED";

enum class SheetKind : std::uint8_t { Worksheet, Macro, Chart, Dialog, Other };
enum class Visibility : std::uint8_t { Visible, Hidden, VeryHidden };
enum class ValueKind : std::uint8_t { Text, Number, Boolean, Error, Formula };

struct Value {
    ValueKind kind = ValueKind::Number;
    double number = 0;        // Number
    bool boolean = false;     // Boolean
    std::uint8_t error = 0;   // Error code
    std::string text;         // Text, or the formula text (without "=")
};

struct Cell {
    std::uint32_t row = 0;     // 0-based
    std::uint16_t column = 0;  // 0-based
    Value value;
};

struct Sheet {
    std::string name;
    SheetKind kind = SheetKind::Worksheet;
    Visibility visibility = Visibility::Visible;
    std::vector<Cell> cells;   // stream order
};

struct Workbook {
    bool partial = false;
    std::vector<std::string> provenance;
    std::vector<Sheet> sheets;  // BoundSheet order
};

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual std::string_view name() const = 0;
    virtual std::string_view version() const = 0;
    // What starts a formula text the decoder could not translate.
    virtual std::string_view marker() const { return kUntranslated; }
    // The image's "Workbook" stream decoded, or an error text.
    virtual quillmere::Result<Workbook, std::string> decode(std::string_view image, const control::WorkControl& work) const = 0;
};

// The built-in decoder: "quillmere-cells", version "1".
const Decoder& builtin();

// Limits of the built-in decoder.
inline constexpr std::uint64_t kMaxStream = 16777216 + 4096;
inline constexpr std::size_t kMaxCells = 1u << 18;          // per workbook
inline constexpr std::size_t kMaxStrings = 1u << 20;
inline constexpr std::size_t kMaxFormulaTokens = 1800;       // token bytes of one formula
inline constexpr std::size_t kMaxFormulaPart = 4096;         // bytes of one rendered operand
inline constexpr std::uint64_t kMaxFormulaWork = 32u << 20;  // bytes rendered per workbook
inline constexpr std::size_t kMaxSheets = 1024;

// Error texts of the built-in decoder.
inline constexpr std::string_view kNoWorkbook = "Cell decoder: no Workbook stream";
inline constexpr std::string_view kNotBiff8 = "Cell decoder: not a BIFF8 workbook";
inline constexpr std::string_view kTooLarge = "Cell decoder: workbook too large";

}  // namespace quillmere::xlsx::cells
