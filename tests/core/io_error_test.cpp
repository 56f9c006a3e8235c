/*
 * Pins down the texts, kinds and codes that I/O errors report, whether built from an OS code, from
 * errno or from a message, and checks that a failed Result hands the same error back.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmere::io {
namespace {

TEST(IoError, TextsByKind) {
    EXPECT_EQ(Error::os(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::os(EACCES).text(), "Permission denied (os error 13)");
    EXPECT_EQ(Error::os(ENOENT).kind(), Kind::Os);
    EXPECT_EQ(Error::os(ENOENT).os_code(), ENOENT);

    Error limit = Error::out_of_memory("XLS compound read limit: 64 MiB");
    EXPECT_EQ(limit.text(), "XLS compound read limit: 64 MiB");
    EXPECT_TRUE(limit.is_out_of_memory());
    // An error built from a message has no OS code, which reads as 0.
    EXPECT_EQ(limit.os_code(), 0);

    Error stop = Error::other("Document work stopped: Cancelled");
    EXPECT_EQ(stop.text(), "Document work stopped: Cancelled");
    EXPECT_EQ(stop.kind(), Kind::Other);
    EXPECT_EQ(Error::unexpected_eof().text(), "failed to fill whole buffer");
}

TEST(IoError, LastOsReadsErrnoAndNeverReportsSuccess) {
    errno = ELOOP;
    EXPECT_EQ(Error::last_os().text(), "Too many levels of symbolic links (os error 40)");
    // With errno at 0 there is no failure to describe, so last_os falls back to EIO; an error with
    // code 0 would look like success.
    errno = 0;
    EXPECT_EQ(Error::last_os().os_code(), EIO);
}

TEST(IoError, ResultCarriesTheError) {
    auto f = []() -> Result<int> { return fail_os(EEXIST); };
    auto r = f();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace quillmere::io
