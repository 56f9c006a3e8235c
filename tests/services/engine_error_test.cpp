// The texts of an engine-interface error: the engine's display text, which
// the services show as it is.
#include <gtest/gtest.h>

#include <cerrno>

#include "bridge/engine_error.h"
#include "saved/saved.h"
#include "services/engine_error.h"
#include "services/recent_summary.h"

namespace quillmere::production {
namespace {

using apple::EngineError;

// The services show what the engine says, never the value's debug form
// (no type name, no quoting, no escapes).
TEST(EngineErrorText, TheServicesShowThePlainText) {
    struct Case {
        EngineError error;
        std::string text;
    };
    const Case cases[] = {
        {EngineError::busy(), "A scan is already running"},
        {EngineError::invalid_input("Choose a folder to scan"), "Choose a folder to scan"},
        {EngineError::invalid_input("Use concurrency 1–16 and a positive file timeout"),
         "Use concurrency 1–16 and a positive file timeout"},
        {EngineError::operation("Say \"no\" to C:\\temp"), "Say \"no\" to C:\\temp"},
        {EngineError::operation("line\none\r\tend é"), "line\none\r\tend é"},
        {EngineError::operation("database or disk is full"), "database or disk is full"},
        {EngineError::operation(""), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(describe(c.error), c.text);
        EXPECT_EQ(engineFailure(c.error), (Failure{c.text, false}));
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

// What caused a failure travels as its kind: a document that changed while
// it was read, and a fault of the temporary folder, with the folder the
// store found. Only those two let a recent scan be read again later; the
// same text under another kind does not.
TEST(EngineErrorText, CausesTravelByKindWithTheTemporaryFolder) {
    using Cause = EngineError::Cause;
    const EngineError changed = apple::operation(saved::changed());
    EXPECT_EQ(changed.cause, Cause::DocumentChanged);
    EXPECT_EQ(changed.message, saved::msg::kChanged);
    EXPECT_FALSE(changed.temporary_folder);

    const saved::Error full{saved::ErrorKind::Database, "database or disk is full", 13, saved::Subject::TempFolder,
                            "/var/tmp/mine"};
    const EngineError temp = apple::operation(full);
    EXPECT_EQ(temp.cause, Cause::TemporaryFolder);
    EXPECT_EQ(temp.temporary_folder, std::optional<std::string>("/var/tmp/mine"));
    EXPECT_EQ(describe(temp), "Temporary folder /var/tmp/mine: database or disk is full");

    const EngineError look_alike = apple::operation(saved::invalid(std::string(saved::msg::kChanged)));
    EXPECT_EQ(look_alike.cause, Cause::Other);
    const saved::Error output{saved::ErrorKind::Database, "database or disk is full", 13, saved::Subject::Output, "/r"};
    EXPECT_EQ(apple::operation(output).cause, Cause::Other);

    EXPECT_TRUE(readableLater(changed));
    EXPECT_TRUE(readableLater(temp));
    EXPECT_FALSE(readableLater(look_alike));
    EXPECT_FALSE(readableLater(apple::operation(output)));
    EXPECT_FALSE(readableLater(EngineError::busy()));
}

}  // namespace
}  // namespace quillmere::production
