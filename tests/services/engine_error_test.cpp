// The texts of an engine-interface error: the engine's display text and the
// services' qualified description.
#include <gtest/gtest.h>

#include <cerrno>

#include "bridge/engine_error.h"
#include "saved/saved.h"
#include "services/engine_error.h"

namespace quillmere::production {
namespace {

using apple::EngineError;

TEST(EngineErrorText, GoldenDescriptions) {
    struct Case {
        EngineError error;
        std::string text;
        std::string description;
    };
    const Case cases[] = {
        {EngineError::busy(), "A scan is already running", "QuillmereAppleProduction.EngineError.Busy"},
        {EngineError::invalid_input("Choose a folder to scan"), "Choose a folder to scan",
         R"(QuillmereAppleProduction.EngineError.InvalidInput(message: "Choose a folder to scan"))"},
        {EngineError::invalid_input("Use concurrency 1–16 and a positive file timeout"),
         "Use concurrency 1–16 and a positive file timeout",
         R"(QuillmereAppleProduction.EngineError.InvalidInput(message: "Use concurrency 1–16 and a positive file timeout"))"},
        {EngineError::operation("Say \"no\" to C:\\temp"), "Say \"no\" to C:\\temp",
         R"(QuillmereAppleProduction.EngineError.Operation(message: "Say \"no\" to C:\\temp"))"},
        {EngineError::operation("line\none\r\tend é"), "line\none\r\tend é",
         R"(QuillmereAppleProduction.EngineError.Operation(message: "line\none\r\tend é"))"},
        {EngineError::operation(""), "", R"(QuillmereAppleProduction.EngineError.Operation(message: ""))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(describe(c.error), c.description);
    }
}

TEST(EngineErrorText, OperationKeepsTheFailuresOwnText) {
    EXPECT_EQ(apple::operation(io::Error::os(ENOENT)).message, "No such file or directory (os error 2)");
    EXPECT_EQ(apple::operation(std::make_error_code(std::errc::permission_denied)).message,
              "Permission denied (os error 13)");
    EXPECT_EQ(apple::operation(json::Error{"expected value", json::Position{1, 3}}).message,
              "expected value at line 1 column 3");
    EXPECT_EQ(apple::operation(saved::invalid("Invalid type page")).message, "Invalid type page");
    EXPECT_EQ(apple::operation(std::string_view("plain")), EngineError::operation("plain"));
}

}  // namespace
}  // namespace quillmere::production
