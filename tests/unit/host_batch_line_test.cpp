/*
 * Checks how one JSON line of a batch becomes the options of one message. ReadBatchLine lays the
 * line's fields over a base set of options and returns either options or an error text. A table
 * covers accepted and refused lines, and two of its accepted lines are then read again to compare
 * the values field by field. LineHash is checked separately for telling lines apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/batch.h"

namespace tarvex::host {
namespace {

// A line of a batch is the message's options over the batch's own, or a reason it is none;
// nothing a line does not say is taken from the line before.
TEST(BatchLine, EachFieldLandsInTheSendOptionsAndEveryOtherLineIsRefusedWithItsReason) {
    // The base supplies what a line leaves out: the server reaches both accepted lines examined
    // below, the sender just the one without "from".
    SendOptions base;
    base.content.server = "mail.example.org";
    base.from = "batch@example.org";
    struct Case {
        std::string line;
        std::string error;  // empty: a message
    };
    // The first two entries are used again by index after the loop, so their places must not
    // change.
    const Case cases[] = {
        {R"({"to":"a@example.org"})", ""},
        {R"({"from":"me@example.org","to":["a@example.org","B <b@example.org>"],)"
         R"("subject":"Hi","body":"Hello","html":true,"files":["x.png","y.png"],)"
         R"("charset":"utf-8","account":"work","from_name":"Me","to_name":"A"})",
         ""},
        {R"({"to":"a@example.org","body_file":"body.txt"})", ""},
        {"not json", "the line is not JSON"},
        {"[1,2]", "the line is no JSON object"},
        {R"({"to":"a@example.org","subject":7})", "subject: a text is needed"},
        {R"({"to":3})", "to: a text or a list of texts is needed"},
        {R"({"to":"a@example.org","files":[1]})", "files: a text or a list of texts is needed"},
        {R"({"to":"a@example.org","html":"yes"})", "html: true or false is needed"},
        {R"({"to":"a@example.org","cc":"c@example.org"})",
         "cc: not taken by this version of tarvex"},
        {R"({"to":"a@example.org","headers":{}})", "headers: not taken by this version of tarvex"},
        {R"({"to":"a@example.org","colour":"red"})", "unknown field colour"},
        {R"({"to":"a@example.org","body-file":"-"})", "body-file: standard input holds the batch"},
        {R"({"to":"a@example.org","body":"x","body_file":"y"})",
         "body and body_file: only one of them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BatchLine read = ReadBatchLine(c.line, base);
        EXPECT_EQ(read.error, c.error);
        // Options are present exactly when there is no error, so a caller can test either one.
        EXPECT_EQ(read.options.has_value(), c.error.empty());
    }

    BatchLine full = ReadBatchLine(cases[1].line, base);
    ASSERT_TRUE(full.options);
    const SendOptions& options = *full.options;
    EXPECT_EQ(options.content.server, "mail.example.org");
    EXPECT_EQ(options.from, "me@example.org");
    // A list of recipients becomes a single value joined with a comma and a space, while the list
    // of files is joined with `*`.
    EXPECT_EQ(options.to, std::vector<std::string>{"a@example.org, B <b@example.org>"});
    EXPECT_EQ(options.content.subject, "Hi");
    EXPECT_EQ(options.content.body, "Hello");
    EXPECT_TRUE(options.content.html);
    EXPECT_EQ(options.content.files, "x.png*y.png");
    EXPECT_EQ(options.content.charset, "utf-8");
    EXPECT_EQ(options.account, "work");
    EXPECT_EQ(options.from_name, "Me");
    EXPECT_EQ(options.to_name, "A");

    // Read after the full line and against the same base: a sender, subject or html flag carried
    // over from that line would show here.
    BatchLine bare = ReadBatchLine(cases[0].line, base);
    ASSERT_TRUE(bare.options);
    EXPECT_EQ(bare.options->from, "batch@example.org");
    EXPECT_FALSE(bare.options->content.html);
    EXPECT_FALSE(bare.options->content.subject);
}

TEST(BatchLine, TheJournalTellsLinesApartByTheirText) {
    EXPECT_EQ(LineHash(R"({"to":"a@example.org"})"), LineHash(R"({"to":"a@example.org"})"));
    EXPECT_NE(LineHash(R"({"to":"a@example.org"})"), LineHash(R"({"to":"b@example.org"})"));
    // Blanks count too: an empty line and a line of one space have different hashes.
    EXPECT_NE(LineHash(""), LineHash(" "));
}

}  // namespace
}  // namespace tarvex::host
