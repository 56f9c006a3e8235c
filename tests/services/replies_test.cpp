/*
 * Checks how replies are written as JSON and how command arguments are read from parsed JSON. The
 * writers return a failed outcome for content they refuse, the readers turn wrong or missing
 * arguments into fixed errors or false, and wipe overwrites the strings inside a value. The tests
 * call these functions directly and share no state.
 */
#include "services/replies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quillmere::production {
namespace {

TEST(Replies, BridgeJsonIsSortedCompactWithEscapedSlashesAndFragments) {
    json::Value v = json::Value::object();
    v["zeta"] = "a/b";
    v["alpha"] = json::Value::object();
    v["alpha"]["y"] = true;
    // This is 2^64 - 1. A writer that went through double would round it up to
    // 18446744073709551616, so the exact digits matter.
    v["alpha"]["x"] = std::uint64_t{18446744073709551615u};
    v["mid"] = json::Value::array();
    v["mid"].push_back(nullptr);
    EXPECT_EQ(bridgeJSON(v).value(), R"({"alpha":{"x":18446744073709551615,"y":true},"mid":[null],"zeta":"a\/b"})");
    EXPECT_EQ(bridgeJSON(json::Value()).value(), "null");
    EXPECT_EQ(bridgeJSON(json::Value("/Users/me")).value(), R"("\/Users\/me")");
    EXPECT_EQ(bridgeString("quote \" and \\ and é").value(), R"("quote \" and \\ and é")");
}

TEST(Replies, BridgeJsonRefusesWhatThePlatformWriterCannotWrite) {
    EXPECT_FALSE(bridgeJSON(json::Value(std::string("bad \xff byte"))).ok());
    // The byte C3 opens a two-byte UTF-8 sequence, so alone it is cut short.
    EXPECT_FALSE(bridgeString("\xc3").ok());
    json::Value nan = json::Value::array();
    nan.push_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(bridgeJSON(nan).ok());
    json::Value key = json::Value::object();
    key[std::string("\xfe")] = 1;
    EXPECT_FALSE(bridgeJSON(key).ok());
}

TEST(Replies, TextArgumentsMustBeNonEmptyStringsWithoutNul) {
    auto parsed = json::parse(R"({"number":4,"empty":"","nul":"a\u0000b","null":null,"spaced":" x "})");
    const Args& args = *parsed->as_object();
    // A wrong type, an empty text and an embedded NUL all give the same error as an absent key.
    for (const char* key : {"absent", "number", "empty", "nul", "null"}) {
        auto got = text(args, key);
        ASSERT_FALSE(got.ok()) << key;
        EXPECT_EQ(got.error().description, std::string("Missing ") + key);
    }
    EXPECT_EQ(text(args, "spaced").value(), " x ") << "no trimming";
}

TEST(Replies, BooleanArgumentsAreTrueOrTheNumberOne) {
    auto parsed = json::parse(
        R"({"t":true,"one":1,"oneFloat":1.0,"text":"true","zero":0,"two":2,"f":false,"obj":{}})");
    const Args& args = *parsed->as_object();
    for (const char* key : {"t", "one", "oneFloat"}) EXPECT_TRUE(flag(args, key)) << key;
    for (const char* key : {"text", "zero", "two", "f", "obj", "absent"}) EXPECT_FALSE(flag(args, key)) << key;
}

TEST(Replies, ObjectReadsOnlyObjects) {
    EXPECT_EQ(object(R"({"a":1})").value().size(), 1u);
    EXPECT_EQ(object("[1]").error().description, "Invalid native response");
    EXPECT_EQ(object("\"text\"").error().description, "Invalid native response");
    EXPECT_NE(object("{").error().description.find("line 1"), std::string::npos) << "the reader's own error";
}

TEST(Replies, WipeZeroesEveryText) {
    auto parsed = json::parse(R"({"password":"secret","list":["inner"]})");
    json::Value v = std::move(parsed).value();
    // These pointers lead into v itself, so they show that wipe overwrites in place and keeps each
    // length: "secret" becomes six NUL characters.
    const std::string* password = v.get("password")->as_string();
    const std::string* inner = v.get("list")->at(0)->as_string();
    wipe(v);
    EXPECT_EQ(*password, std::string(6, '\0'));
    EXPECT_EQ(*inner, std::string(5, '\0'));
}

}  // namespace
}  // namespace quillmere::production
