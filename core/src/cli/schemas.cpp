// The JSON Schemas (draft 2020-12) of the command line's responses.
#include <utility>

#include "cli/args.h"

namespace quillmere::cli::args {

namespace {

// Nothing ties this list to the branches of properties(): a name added only here is listed by
// schema_names() yet refused by schema(), and a name added only there works but is not listed.
// Change both together.
constexpr std::string_view kSchemaNames[] = {"error",  "inspect",  "report", "query",   "types",        "folders",
                                             "details", "duplicates", "summary", "progress", "export",
                                             "version", "capabilities", "correct", "undo",    "retry"};

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

using Object = json::Value::Object;

json::Value type(std::string_view name) { return json::Value(Object{{"type", name}}); }

// Lets a member hold either of two types: types("string", "null") gives {"type": ["string",
// "null"]}. As schema() makes each top-level member required, a null type is how such a member
// says it has no value.
json::Value types(std::string_view first, std::string_view second) {
    return json::Value(Object{{"type", json::Value::Array{first, second}}});
}

json::Value strings(std::initializer_list<std::string_view> list) {
    json::Value out = json::Value::array();
    for (std::string_view s : list) out.push_back(s);
    return out;
}

// The fragments every schema is built from.
struct Fragments {
    // Default member initializers run in declaration order, and word_counts copies count, so count
    // has to stay declared above it.
    json::Value string = type("string");
    json::Value count = json::Value(Object{{"minimum", 0}, {"type", "integer"}});
    json::Value object = type("object");
    // The minimum applies to numbers only, so 0 and null both pass while -1 fails.
    json::Value nullable_count = json::Value(Object{{"minimum", 0}, {"type", json::Value::Array{"integer", "null"}}});
    // The keys are free and each value must be an integer of at least 1: {"A4": 3} passes and
    // {"A4": 0} fails, so a size with nothing to count has to be left out of the map.
    json::Value paper_sizes = json::Value(
        Object{{"additionalProperties", json::Value(Object{{"minimum", 1}, {"type", "integer"}})}, {"type", "object"}});
    json::Value word_counts = json::Value(Object{
        {"properties", json::Value(Object{{"countedFiles", count}, {"eligibleFiles", count}, {"words", count}})},
        {"required", strings({"words", "countedFiles", "eligibleFiles"})},
        {"type", "object"}});
    // Accepts the number 1 and nothing else, so raising a version number in a response means
    // changing this fragment as well.
    json::Value version_one = json::Value(Object{{"const", 1}});

    json::Value array_of(json::Value items) const {
        return json::Value(Object{{"items", std::move(items)}, {"type", "array"}});
    }
    json::Value constant(std::string_view value) const { return json::Value(Object{{"const", value}}); }
    json::Value one_of(std::initializer_list<std::string_view> values) const {
        return json::Value(Object{{"enum", strings(values)}});
    }

    // total, nextOffset and records, then the extra members (replacing one
    // of the same name).
    Object paged(Object extra) const {
        Object out{{"nextOffset", nullable_count}, {"records", array_of(object)}, {"total", count}};
        // Assignment through operator[] overwrites a member that is already there. The details
        // schema relies on this to put its own records in place of the plain array of objects; an
        // insert would keep the default one.
        for (auto& [key, value] : extra) out[key] = std::move(value);
        return out;
    }
};

// Shared by inspect, correct, undo and retry, and by report through its scan member, so a change
// here alters five schemas. The summary may be null but its key must be present.
Object scan_info(const Fragments& f) {
    return {{"coverage", f.string},  {"revision", f.count},         {"scanId", f.string},
            {"schemaVersion", f.version_one}, {"state", f.string}, {"summary", types("object", "null")}};
}

// The property map of a known name; none for any other.
std::optional<Object> properties(std::string_view name, const Fragments& f) {
    if (name == "error") {
        return Object{{"cliSchemaVersion", f.version_one},
                      {"error", json::Value(Object{
                                    {"properties", json::Value(Object{{"code", f.one_of({"invalidArgument",
                                                                                          "operationFailed"})},
                                                                      {"message", f.string}})},
                                    {"required", strings({"code", "message"})},
                                    {"type", "object"}})}};
    }
    if (name == "inspect" || name == "correct" || name == "undo" || name == "retry") return scan_info(f);
    if (name == "report") {
        // The nested object spells out its own required list, which leaves out paperSizes and
        // wordCounts: a report without these two is still valid, but one that has them must match
        // their fragments.
        json::Value report(Object{{"properties", json::Value(Object{{"audit", f.object},
                                                                    {"files", f.count},
                                                                    {"pageCounts", f.object},
                                                                    {"paperSizes", f.paper_sizes},
                                                                    {"pdf", f.object},
                                                                    {"wordCounts", f.word_counts},
                                                                    {"xlsx", f.object}})},
                                  {"required", strings({"files", "pageCounts", "pdf", "xlsx", "audit"})},
                                  {"type", "object"}});
        // The $ref points into the document's own $defs, which schema() fills for this name alone.
        // Using the same reference under another name would leave it unresolved unless schema()
        // adds the definition there too.
        return Object{{"cliSchemaVersion", f.version_one},
                      {"report", std::move(report)},
                      {"scan", json::Value(Object{{"$ref", "#/$defs/inspect"}})}};
    }
    if (name == "query") return f.paged({{"offset", f.count}});
    if (name == "types" || name == "folders") return f.paged({});
    if (name == "details") {
        // Records may be objects or bare strings here, so this entry replaces the one that paged()
        // supplies.
        return f.paged({{"recordIndex", f.count},
                        {"section", f.one_of({"worksheets", "chartsheets", "diagnostics"})},
                        {"reportedTotal", f.nullable_count},
                        {"records", f.array_of(types("object", "string"))}});
    }
    if (name == "duplicates") return f.paged({{"status", types("string", "null")}});
    if (name == "summary") {
        return Object{{"discoveryCoverage", f.string},
                      {"discoveryFinished", type("boolean")},
                      {"files", f.count},
                      {"outcomes", f.object},
                      {"pageCounts", f.object},
                      {"paperSizes", f.paper_sizes},
                      {"recordType", f.constant("summary")},
                      {"schemaVersion", f.version_one},
                      {"status", f.string},
                      {"verifiedPdfPages", f.count},
                      {"verifiedPopulatedCells", f.count},
                      {"wordCounts", f.word_counts}};
    }
    if (name == "progress") {
        // Only these five members are promised. An event may carry more, since schema() leaves
        // additional properties open.
        return Object{{"elapsedMs", f.count},
                      {"eventType", f.one_of({"started", "heartbeat", "fileCompleted", "cancellationRequested",
                                              "finished"})},
                      {"phase", f.string},
                      {"scanId", f.string},
                      {"sequence", f.count}};
    }
    if (name == "export") {
        return Object{{"cliSchemaVersion", f.version_one},
                      {"operation", f.constant("export")},
                      {"status", f.constant("complete")}};
    }
    if (name == "version") return Object{{"cliSchemaVersion", f.version_one}, {"engineVersion", f.string}};
    if (name == "capabilities") {
        return Object{{"cliSchemaVersion", f.version_one}, {"commands", f.array_of(f.object)},
                      {"engineVersion", f.string},         {"exitCodes", f.object},
                      {"limits", f.object},                {"nativeOffice", f.object},
                      {"rules", f.array_of(f.string)},     {"schemas", f.array_of(f.string)}};
    }
    // schema() turns the empty result into the unknown-schema error, so a new name needs its
    // branch above this point.
    return std::nullopt;
}

}  // namespace

std::span<const std::string_view> schema_names() { return kSchemaNames; }

// Builds the whole document afresh on each call. The property map decides both what is described
// and what is required; an unknown name gives an ArgumentError with the name appended to the
// message.
Result<json::Value, ArgumentError> schema(std::string_view name) {
    const Fragments fragments;
    std::optional<Object> props = properties(name, fragments);
    if (!props) return err(ArgumentError{std::string(msg::kUnknownSchema) + std::string(name)});

    // Each key of the map becomes required, so for version the list is cliSchemaVersion and
    // engineVersion. A member that may be missing can't simply be added to the map. The keys must
    // be collected before props is moved into the document below.
    json::Value required = json::Value::array();
    for (const auto& entry : *props) required.push_back(entry.first);  // byte order
    json::Value doc = json::Value::object();
    doc["$schema"] = kMetaSchema;
    doc["title"] = "Quillmere " + std::string(name);
    doc["type"] = "object";
    doc["required"] = std::move(required);
    doc["properties"] = json::Value(std::move(*props));
    // Members the schema does not know are accepted, so a response can gain one without failing
    // validation against an older copy of the schema.
    doc["additionalProperties"] = true;
    if (name == "report") {
        // The recursion ends after one step because inspect does not take this branch. The
        // definition is the complete inspect document, with its own title and required list,
        // stored where the $ref of the scan member looks for it.
        QM_TRY(json::Value inspect, schema("inspect"));
        doc["$defs"]["inspect"] = std::move(inspect);
    }
    return doc;
}

}  // namespace quillmere::cli::args
