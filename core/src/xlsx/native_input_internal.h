// Pieces of the native Office input gate shared by its sources (not part of
// the module's interface): the namespace classes, value forms and text tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "xlsx/native_input.h"

namespace quillmere::xlsx::native_input::detail {

// A refusal as a returnable error.
inline Err<Error> refuse(std::string_view reason) { return err(unsupported(reason)); }

// Every namespace URI the checks name, as one byte each; None is the empty
// URI and Other every URI outside the table.
enum class Ns : std::uint8_t {
    Other,
    None,
    W,
    S,
    A,
    Picture,
    Chart,
    WordDrawing,
    SheetDrawing,
    Relationships,
    Math,
    Vt,
    Extended,
    Custom,
    CustomXml,
    Bibliography,
    ContentTypes,
    PackageRelationships,
    Core,
    Compatibility,
    WStrict,
    SStrict,
    AStrict,
    PictureStrict,
    WordDrawingStrict,
    RelationshipsStrict,
    MathStrict,
    VtStrict,
    ExtendedStrict,
    Vml,
    Office,
    VmlWord,
    Xml,
    Xsi,
    DcTerms,
    DcElements,
    W14,
    W15,
    W16Cid,
    Wp14,
    Wps,
    Wpg,
    Wpc,
    A14,
    A16,
    Thm15,
};

struct Named {
    std::string_view uri;
    Ns ns;
};

// The classes in the order a class is looked up: the namespaces that name
// most elements and attributes first.
inline constexpr std::array<Named, 44> kNamespaces{{
    {uri::kW, Ns::W},
    {uri::kS, Ns::S},
    {uri::kXml, Ns::Xml},
    {uri::kRelationships, Ns::Relationships},
    {uri::kA, Ns::A},
    {uri::kWordDrawing, Ns::WordDrawing},
    {uri::kPicture, Ns::Picture},
    {uri::kVml, Ns::Vml},
    {uri::kOffice, Ns::Office},
    {uri::kW14, Ns::W14},
    {uri::kCompatibility, Ns::Compatibility},
    {uri::kChart, Ns::Chart},
    {uri::kSheetDrawing, Ns::SheetDrawing},
    {uri::kMath, Ns::Math},
    {uri::kVt, Ns::Vt},
    {uri::kExtended, Ns::Extended},
    {uri::kCustom, Ns::Custom},
    {uri::kCustomXml, Ns::CustomXml},
    {uri::kBibliography, Ns::Bibliography},
    {uri::kContentTypes, Ns::ContentTypes},
    {uri::kPackageRelationships, Ns::PackageRelationships},
    {uri::kCore, Ns::Core},
    {uri::kWStrict, Ns::WStrict},
    {uri::kSStrict, Ns::SStrict},
    {uri::kAStrict, Ns::AStrict},
    {uri::kPictureStrict, Ns::PictureStrict},
    {uri::kWordDrawingStrict, Ns::WordDrawingStrict},
    {uri::kRelationshipsStrict, Ns::RelationshipsStrict},
    {uri::kMathStrict, Ns::MathStrict},
    {uri::kVtStrict, Ns::VtStrict},
    {uri::kExtendedStrict, Ns::ExtendedStrict},
    {uri::kVmlWord, Ns::VmlWord},
    {uri::kXsi, Ns::Xsi},
    {uri::kDcTerms, Ns::DcTerms},
    {uri::kDcElements, Ns::DcElements},
    {uri::kW15, Ns::W15},
    {uri::kW16Cid, Ns::W16Cid},
    {uri::kWp14, Ns::Wp14},
    {uri::kWps, Ns::Wps},
    {uri::kWpg, Ns::Wpg},
    {uri::kWpc, Ns::Wpc},
    {uri::kA14, Ns::A14},
    {uri::kA16, Ns::A16},
    {uri::kThm15, Ns::Thm15},
}};

// Byte equality of two texts of one length, eight bytes at a time and
// without a library call: namespace URIs are long and share their start.
// The last eight bytes are read as one word, overlapping the one before.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    std::uint64_t diff = word(a + n - 8) ^ word(b + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) diff |= word(a + i) ^ word(b + i);
    return diff == 0;
}

// The class of a URI as written.
inline Ns classify(std::string_view text) {
    if (text.empty()) return Ns::None;
    for (const Named& n : kNamespaces)
        if (n.uri.size() == text.size() && same_bytes(n.uri.data(), text.data(), text.size())) return n.ns;
    return Ns::Other;
}

// Strict WordprocessingML, SpreadsheetML, DrawingML main and picture,
// docPropsVTypes and extended properties to their Transitional twins.
constexpr Ns normal(Ns ns) {
    switch (ns) {
        case Ns::AStrict: return Ns::A;
        case Ns::PictureStrict: return Ns::Picture;
        case Ns::SStrict: return Ns::S;
        case Ns::WStrict: return Ns::W;
        case Ns::VtStrict: return Ns::Vt;
        case Ns::ExtendedStrict: return Ns::Extended;
        default: return ns;
    }
}

// The allowed table, on a normalized class.
constexpr bool allowed(Ns n) {
    switch (n) {
        case Ns::DcTerms:
        case Ns::DcElements:
        case Ns::Xml:
        case Ns::Vml:
        case Ns::VmlWord:
        case Ns::Office:
        case Ns::W:
        case Ns::S:
        case Ns::A:
        case Ns::Chart:
        case Ns::WordDrawing:
        case Ns::SheetDrawing:
        case Ns::Relationships:
        case Ns::Math:
        case Ns::Vt:
        case Ns::Extended:
        case Ns::Custom:
        case Ns::Core:
        case Ns::Compatibility:
        case Ns::RelationshipsStrict:
        case Ns::MathStrict:
        case Ns::WordDrawingStrict: return true;
        default: return false;
    }
}

// The Word layout namespaces, on a normalized class.
constexpr bool word_layout(Ns n) {
    return n == Ns::A16 || n == Ns::Wps || n == Ns::Wpg || n == Ns::Wpc || n == Ns::Wp14;
}

// A relationships namespace (Transitional or Strict), as written.
constexpr bool relationships_ns(Ns raw) { return raw == Ns::Relationships || raw == Ns::RelationshipsStrict; }

// The metadata leaf table on a namespace class as written and a local name.
constexpr bool leaf_class(Ns raw, std::string_view local) {
    switch (raw) {
        case Ns::A14: return local == "useLocalDpi";
        case Ns::Thm15: return local == "themeFamily";
        case Ns::W14: return local == "docId" || local == "defaultImageDpi";
        case Ns::W15: return local == "docId" || local == "chartTrackingRefBased";
        default: return false;
    }
}

// `text` equals `lowered` with ASCII letters of `text` folded.
inline bool iequals(std::string_view text, std::string_view lowered) {
    if (text.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lowered[i]) return false;
    }
    return true;
}

// The forbidden element names and the destination and execution attribute
// names, any ASCII letter case.
inline bool forbidden_name(std::string_view name) {
    // Any letter case matches, so callers may pass the name as written.
    auto is = [&](std::string_view lowered) { return iequals(name, lowered); };
    switch (name.size()) {
        case 4: return is("odso");
        case 6: return is("subdoc") || is("object") || is("ffdata") || is("script") || is("import");
        case 7: return is("flddata") || is("control") || is("ddelink") || is("olelink") || is("include");
        case 8: return is("altchunk") || is("redefine");
        case 9: return is("mailmerge") || is("customxml") || is("oleobject") || is("exitmacro") || is("transform");
        case 10:
            return is("datasource") || is("entrymacro") || is("webvideopr") || is("querytable") || is("pivotcache") ||
                   is("stylesheet");
        case 11: return is("databinding") || is("connections");
        case 12: return is("delinstrtext") || is("webextension");
        case 13: return is("webextensions");
        case 14: return is("attachedschema");
        case 15: return is("savethroughxslt");
        case 16: return is("attachedtemplate");
        case 18: return is("externalreferences");
        default: return false;
    }
}

inline bool destination_name(std::string_view name) {
    auto is = [&](std::string_view lowered) { return iequals(name, lowered); };
    switch (name.size()) {
        case 3: return is("src") || is("url");
        case 4: return is("href") || is("path");
        case 6: return is("action");
        case 14: return is("schemalocation");
        case 25: return is("nonamespaceschemalocation");
        default: return false;
    }
}

inline bool execution_name(std::string_view name) {
    auto is = [&](std::string_view lowered) { return iequals(name, lowered); };
    switch (name.size()) {
        case 5: return is("macro");
        case 6: return is("onload");
        case 7: return is("onclick") || is("onerror") || is("classid");
        case 8: return is("codebase");
        case 11: return is("onmouseover");
        default: return false;
    }
}


// ASCII letters of `text` lowered into `out` (its storage reused).
void lower_into(std::string& out, std::string_view text);
// Only Unicode white space (the empty text too).
bool blank(std::string_view text);
// "0", "1", "true", "false".
bool boolean_word(std::string_view value);
// "0", "1", "on", "off", "true", "false".
bool on_off_word(std::string_view value);
// No character below U+0020 and none from U+007F to U+009F.
bool plain_text(std::string_view value);
// ASCII digits equal to the decimal rendering of their value (no sign, no
// leading zero), at most `max`.
std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::uint64_t max);

// The stop test of a read loop, as the package reader reports it.
inline Result<void> io_stop(const control::WorkControl& control) {
    auto stop = control.io_check();
    if (!stop.ok()) return err(Error::from(stop.error()));
    return {};
}

// Bytes in an unnamed temporary file (removed when closed), rewound.
Result<files::Fd> spill(std::string_view bytes);

// Saturating addition of declared sizes.
inline std::uint64_t add_saturating(std::uint64_t total, std::uint64_t size) {
    return total > UINT64_MAX - size ? UINT64_MAX : total + size;
}

}  // namespace quillmere::xlsx::native_input::detail
