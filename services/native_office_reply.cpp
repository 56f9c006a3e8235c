// The render reply and the service's JSON encoder.
#include <cmath>

#include "base/paths.h"
#include "services/native_office.h"

namespace quillmere::production {
namespace {

// Builds the JSON texts that report how a render ended: complete, failed or with clean-up pending.
// The complete replies for Word and Excel differ in their applied policy and limitations and share
// one assembly helper. Every reply passes through json(), which encodes it or falls back to a
// fixed text, so the builders return a plain string and have no error path. Nothing is kept
// between calls.
constexpr std::string_view kWordLimitations[] = {
    "Installed Word interprets admitted internal graphics, metadata and local layout fields; known active content "
    "and external resources are refused.",
    "Read-only Word copy is repaginated and exported to PDF using current Word print settings; Quillmere counts the "
    "exported PDF.",
    "Font context records app-resource metadata and OS only, not complete system/font parity.",
    "Office connected services, add-ins, templates and recovery behavior are not isolated by this service.",
    "Cancellation is observed between synchronous native events; in-flight hard cancellation is not established.",
    "The per-user lock coordinates participating Quillmere installations only; external Office activity and older "
    "binaries are not coordinated.",
};
constexpr std::string_view kLegacyDocLimitation =
    "Legacy DOC date/time fields may update during scanning; saved historical layout is not certified.";

// The strings here are joined by adjacency, so a comma ends each limitation; leaving one out would
// fuse two entries into one. The order here is the order in the reply.
constexpr std::string_view kExcelLimitations[] = {
    "Whole-workbook PDF export of admitted formula-free XLSX with 1\u2013256 confirmed visible ordinary "
    "worksheets; saved print areas are retained.",
    "Named selection requires exactly one physical worksheet matching the requested name; hidden and chart sheets "
    "are refused.",
    "Excel exports to a dedicated folder on this Mac.",
    "Office connected services, add-ins and recovery behavior are not isolated by this service.",
    "Cancellation is observed between synchronous events; in-flight hard cancellation is not established.",
};

// True when every text (keys included) is UTF-8 and every number finite.
bool encodable(const json::Value& v) {
    // validate_utf8 answers with the defect, if there is one, so an empty answer means the text is
    // valid.
    if (const std::string* s = v.as_string()) return !paths::validate_utf8(*s);
    // JSON has no form for NaN or infinity, so a value holding one is refused before the writer
    // sees it.
    if (v.is_float()) return std::isfinite(*v.as_f64());
    if (const auto* a = v.as_array()) {
        for (const auto& e : *a) {
            if (!encodable(e)) return false;
        }
    }
    // Keys are checked as well as values. For {"a": [1, NaN]} the key passes, the array is
    // entered, 1 passes, NaN fails, and false travels back through both levels.
    if (const auto* o = v.as_object()) {
        for (const auto& [k, e] : *o) {
            if (paths::validate_utf8(k) || !encodable(e)) return false;
        }
    }
    // Null, booleans and integers reach this line, as do containers whose entries all passed.
    return true;
}

json::Value contextValue(const NativeOfficeRenderContext& c) {
    json::Value v = json::Value::object();
    v["rendererId"] = c.rendererId;
    v["rendererVersion"] = c.rendererVersion;
    v["rendererExecutableSha256"] = c.rendererExecutableSha256;
    v["fontPolicyId"] = c.fontPolicyId;
    v["fontContextSha256"] = c.fontContextSha256;
    v["layoutPolicyId"] = c.layoutPolicyId;
    return v;
}

// Shared by both applications; the caller hands over the finished policy object, which is moved
// into the reply.
std::string complete(const NativeOfficeRenderContext& context, json::Value appliedPolicy,
                     const std::vector<std::string_view>& limitations) {
    json::Value reply = json::Value::object();
    reply["state"] = "complete";
    reply["context"] = contextValue(context);
    reply["appliedPolicy"] = std::move(appliedPolicy);
    json::Value list = json::Value::array();
    for (std::string_view text : limitations) list.push_back(text);
    reply["limitations"] = std::move(list);
    return NativeOfficeLayoutService::json(reply);
}

}  // namespace

// Gives nothing instead of partial text when a value cannot be encoded. Slashes are escaped, so
// "a/b" is written as "a\/b"; the marker's bytes are made here too and later compared byte for
// byte, so a change of options changes them.
std::optional<std::string> NativeOfficeLayoutService::encode(const json::Value& value) {
    if (!encodable(value)) return std::nullopt;
    return json::to_string(value, json::WriteOptions{.escape_slash = true});
}

// Only objects are accepted as replies. An array, a plain value or an object that fails encode()
// gives the fixed fallback text.
std::string NativeOfficeLayoutService::json(const json::Value& object) {
    if (!object.is_object()) return std::string(kEncodingFailedReply);
    auto bytes = encode(object);
    return bytes ? std::move(*bytes) : std::string(kEncodingFailedReply);
}

// A status or reason that is not valid UTF-8 does not reach the caller: json() then answers with
// the fallback.
std::string NativeOfficeLayoutService::failed(std::string_view status, std::string_view reason) {
    json::Value reply = json::Value::object();
    reply["state"] = "failed";
    reply["status"] = status;
    reply["reason"] = reason;
    return json(reply);
}

std::string NativeOfficeLayoutService::pendingResult(const std::map<std::string, std::string>& ownership) {
    json::Value reply = json::Value::object();
    reply["state"] = "cleanupPending";
    reply["reason"] = kPendingReason;
    // Created as an object up front, so an empty ownership map is still written as {}.
    json::Value map = json::Value::object();
    for (const auto& [key, text] : ownership) map[key] = text;
    reply["ownership"] = std::move(map);
    return json(reply);
}

std::vector<std::string_view> NativeOfficeLayoutService::wordLimitations(std::string_view inputCopy) {
    std::vector<std::string_view> out(std::begin(kWordLimitations), std::end(kWordLimitations));
    const auto extension = paths::lower_extension(lastComponent(inputCopy));
    // The match is on the whole extension: "a.doc" gets the six common limitations and this one,
    // "a.docx" just the six.
    if (extension && *extension == "doc") out.push_back(kLegacyDocLimitation);
    return out;
}

std::vector<std::string_view> NativeOfficeLayoutService::excelLimitations() {
    return std::vector<std::string_view>(std::begin(kExcelLimitations), std::end(kExcelLimitations));
}

std::string NativeOfficeLayoutService::completeWord(NativeOfficeRenderContext context, std::string_view inputCopy) {
    // The context is taken by value, so the Word policy identifier replaces the one in this copy
    // while the caller's object stays as it was. completeExcel keeps the identifier it is given.
    context.layoutPolicyId = std::string(kWordLayoutPolicyId);
    json::Value policy = json::Value::object();
    policy["kind"] = "wordCurrentPrintSettings";
    return complete(context, std::move(policy), wordLimitations(inputCopy));
}

std::string NativeOfficeLayoutService::completeExcel(const NativeOfficeRenderContext& context,
                                                     const NativeOfficeRequest::Sheets& sheets) {
    json::Value selection = json::Value::object();
    selection["kind"] = sheets.kind;
    // The key is left out when there is no name list. A list that is present but empty is written
    // as "names": [].
    if (sheets.names) {
        json::Value names = json::Value::array();
        for (const auto& name : *sheets.names) names.push_back(name);
        selection["names"] = std::move(names);
    }
    json::Value policy = json::Value::object();
    policy["kind"] = "spreadsheet";
    policy["sheets"] = std::move(selection);
    policy["printAreas"] = kSavedPrintAreas;
    return complete(context, std::move(policy), excelLimitations());
}

}  // namespace quillmere::production
