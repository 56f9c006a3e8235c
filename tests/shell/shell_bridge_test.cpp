// The native request bridge: digit-string fix-ups, the envelope, replies
// and their exact integers, over a scripted library.
#include <gtest/gtest.h>

#include "bridge/request.h"
#include "bridge/wire.h"
#include "shell/scripted_library.h"

namespace {

using namespace quillmere;
using shell::bridge::request;
using quillmere::testing::Answer;
using quillmere::testing::ScriptedLibrary;

// Bad JSON in a test's own table is reported as a failure and replaced by a default value, so the
// remaining cases still run.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Only strings are converted; numbers, null and arrays pass through untouched. A string must be
// all ASCII digits, so signs, spaces, exponents and Arabic digits are refused. The range is
// checked after that: 18446744073709551615, the largest 64-bit value, passes and one more gives
// the other message.
TEST(ShellWire, UnsignedIntegerCases) {
    struct Case {
        const char* in;
        const char* out;    // the value after, as JSON
        const char* error;  // or the failure
    } cases[] = {
        {R"("12")", "12", nullptr},
        {R"("007")", "7", nullptr},
        {R"("0")", "0", nullptr},
        {R"("18446744073709551615")", "18446744073709551615", nullptr},
        {R"("18446744073709551616")", nullptr, "number too large to fit in target type"},
        {R"("99999999999999999999999")", nullptr, "number too large to fit in target type"},
        {R"("")", nullptr, "Assigned pages must be a whole number"},
        {R"("-1")", nullptr, "Assigned pages must be a whole number"},
        {R"("+1")", nullptr, "Assigned pages must be a whole number"},
        {R"(" 1")", nullptr, "Assigned pages must be a whole number"},
        {R"("1.0")", nullptr, "Assigned pages must be a whole number"},
        {R"("1e3")", nullptr, "Assigned pages must be a whole number"},
        {R"("12a")", nullptr, "Assigned pages must be a whole number"},
        {R"("١٢")", nullptr, "Assigned pages must be a whole number"},
        {"3", "3", nullptr},
        {"null", "null", nullptr},
        {"[\"1\"]", "[\"1\"]", nullptr},
    };
    for (const Case& c : cases) {
        json::Value v = parse(c.in);
        // Changes `v` in place. The returned result says only whether that worked, so the
        // converted value is read from `v` below.
        auto fixed = shell::bridge::wire::unsigned_integer(v, "Assigned pages");
        if (c.error) {
            ASSERT_FALSE(fixed) << c.in;
            EXPECT_EQ(fixed.error(), c.error) << c.in;
        } else {
            ASSERT_TRUE(fixed) << c.in;
            EXPECT_EQ(json::to_string(v), c.out) << c.in;
        }
    }
}

// The limit is 2^53 - 1, the last integer up to which a double holds each one exactly.
// 9007199254740991 stays a number while 9007199254740992 becomes text, also inside arrays and
// objects. Large negative integers, fractions and existing strings stay as they are.
TEST(ShellWire, ExactTurnsLargeIntegersIntoTextThroughNesting) {
    json::Value v = parse(R"({"a":9007199254740993,"b":9007199254740991,"c":-9007199254740993,)"
                          R"("d":[1,9007199254740992,{"e":18446744073709551615,"f":340282366920938463463374607431768211455}],)"
                          R"("g":1.5e300,"h":"9007199254740993","i":true,"j":null})");
    shell::bridge::wire::exact(v);
    EXPECT_EQ(json::to_string(v),
              R"({"a":"9007199254740993","b":9007199254740991,"c":-9007199254740993,)"
              R"("d":[1,"9007199254740992",{"e":"18446744073709551615","f":"340282366920938463463374607431768211455"}],)"
              R"("g":1.5e300,"h":"9007199254740993","i":true,"j":null})");
}

// Runs one request and returns the envelope the library saw (or "" when
// none) and the outcome as "value <json>" or "error <text>".
std::pair<std::string, std::string> round_trip(ScriptedLibrary& lib, std::string_view command, std::string_view args) {
    // The count taken before the call tells a request that was refused locally from one that was
    // sent; without it, the envelope of an earlier call would be returned. The library records an
    // envelope before it completes the request, so it is visible once request() returns.
    const std::size_t before = lib.envelopes().size();
    auto reply = request(lib.table(), command, parse(args));
    auto envelopes = lib.envelopes();
    std::string sent = envelopes.size() > before ? envelopes.back() : "";
    return {sent, reply ? "value " + json::to_string(*reply) : "error " + reply.error()};
}

// Three places are converted: handling.pages in each rule of request.extensionProfile, and
// duplicate.sizeBytes under request.query and under a top-level query. One bad value stops the
// whole request, even when an earlier rule was already fine. The same names anywhere else, as in
// the last case, are passed on unconverted.
TEST(ShellBridge, DigitStringPlacesReachTheLibraryAsIntegers) {
    ScriptedLibrary lib;
    struct Case {
        const char* args;
        const char* sent;     // the envelope, or "" when nothing was sent
        const char* outcome;
    } cases[] = {
        {R"({"request":{"extensionProfile":{"rules":[{"handling":{"pages":"12"}},{"handling":{"pages":3}}]}}})",
         R"({"args":{"request":{"extensionProfile":{"rules":[{"handling":{"pages":12}},{"handling":{"pages":3}}]}}},"command":"start_scan"})",
         "value null"},
        {R"({"request":{"extensionProfile":{"rules":[{"handling":{"pages":"12"}},{"handling":{"pages":"1x"}}]}}})", "",
         "error Assigned pages must be a whole number"},
        {R"({"request":{"query":{"duplicate":{"sizeBytes":"18446744073709551616"}}}})", "",
         "error number too large to fit in target type"},
        {R"({"query":{"duplicate":{"sizeBytes":""}}})", "", "error Duplicate size must be a whole number"},
        {R"({"request":{"query":{"duplicate":{"sizeBytes":"5"}}},"query":{"duplicate":{"sizeBytes":"6"}}})",
         R"({"args":{"query":{"duplicate":{"sizeBytes":6}},"request":{"query":{"duplicate":{"sizeBytes":5}}}},"command":"start_scan"})",
         "value null"},
        // Places that do not exist, or rules that are no array, are no error.
        {R"({"request":{"extensionProfile":{"rules":{"handling":{"pages":"x"}}}},"z":"/"})",
         R"({"args":{"request":{"extensionProfile":{"rules":{"handling":{"pages":"x"}}}},"z":"/"},"command":"start_scan"})",
         "value null"},
        {R"({"handling":{"pages":"x"},"duplicate":{"sizeBytes":"x"}})",
         R"({"args":{"duplicate":{"sizeBytes":"x"},"handling":{"pages":"x"}},"command":"start_scan"})", "value null"},
    };
    for (const Case& c : cases) {
        auto [sent, outcome] = round_trip(lib, "start_scan", c.args);
        // The expected envelopes list keys in sorted order, so "query" comes before "request"
        // although the arguments give them the other way round.
        EXPECT_EQ(sent, c.sent) << c.args;
        EXPECT_EQ(outcome, c.outcome) << c.args;
    }
}

// Sorting reaches into nested objects, where c moves before d, but arrays keep their order.
// Characters beyond ASCII are sent as they are; a control character is escaped.
TEST(ShellBridge, EnvelopeIsCompactAndSorted) {
    ScriptedLibrary lib;
    EXPECT_EQ(round_trip(lib, "prepare_close", "{}").first, R"({"args":{},"command":"prepare_close"})");
    EXPECT_EQ(round_trip(lib, "x", R"({"b":[1,{"d":2,"c":"é\u0001"}],"a":null})").first,
              "{\"args\":{\"a\":null,\"b\":[1,{\"c\":\"é\\u0001\",\"d\":2}]},\"command\":\"x\"}");
}

// A string under "error" wins over any value, while an error that is not a string is ignored. A
// null value is a valid result, unlike an absent one. The cut-off reply is 9 characters long,
// hence the column in its message. Large integers in a reply come back as text.
TEST(ShellBridge, RepliesEndTheRequest) {
    ScriptedLibrary lib;
    struct Case {
        std::optional<std::string> reply;  // none: a null reply
        const char* outcome;
    } cases[] = {
        {R"({"value":{"n":9007199254740993,"m":9007199254740991,"k":-9007199254740993}})",
         R"(value {"k":-9007199254740993,"m":9007199254740991,"n":"9007199254740993"})"},
        {R"({"error":"Choose a saved file","value":1})", "error Choose a saved file"},
        {R"({"error":7,"value":1})", "value 1"},
        {R"({"value":null})", "value null"},
        {"{}", "error Native response missing value"},
        {"[1]", "error Native response missing value"},
        {"\"value\"", "error Native response missing value"},
        {std::nullopt, "error Native response unavailable"},
        {"{\"value\":", "error EOF while parsing a value at line 1 column 9"},
    };
    for (const Case& c : cases) {
        // The script refers to the loop's current case. That holds because round_trip returns only
        // after the reply has arrived, so no request outlives its case.
        lib.script = [&](const json::Value&) { return c.reply ? Answer::reply(*c.reply) : Answer::null(); };
        EXPECT_EQ(round_trip(lib, "intake_state", "{}").second, c.outcome) << c.reply.value_or("(null)");
    }
}

// Strings are emptied in place at each depth, while keys, numbers and the structure remain.
TEST(ShellBridge, WipeClearsEveryString) {
    json::Value v = parse(R"({"password":"secret","list":["a",{"k":"v"}],"n":1})");
    shell::bridge::wipe(v);
    EXPECT_EQ(json::to_string(v), R"({"list":["",{"k":""}],"n":1,"password":""})");
}

}  // namespace
