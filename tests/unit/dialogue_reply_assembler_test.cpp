/*
 * Checks that a reply assembler turns a stream of server bytes into whole replies, however the
 * stream is cut. Feed adds bytes, Take hands out one finished reply at a time with its code and
 * its unchanged text, and Fault tells why assembly has stopped. After a fault, further input
 * yields no reply until Clear is called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/reply_assembler.h"

namespace tarvex::engine {
namespace {

using Replies = std::vector<std::pair<int, std::string>>;

Replies Drain(ReplyAssembler& assembler) {
    Replies replies;
    while (std::optional<Reply> reply = assembler.Take())
        replies.emplace_back(reply->code, reply->text);
    return replies;
}

// A greeting in two lines, a plain reply, a reply ended by a lone LF and a last line of the
// bare code.
const std::string kStream =
    "220-mail.example ESMTP\r\n220 ready\r\n250 ok\r\n354 go\n"
    "250-a\r\n250\r\n";
const Replies kExpected = {{220, "220-mail.example ESMTP\r\n220 ready\r\n"},
                           {250, "250 ok\r\n"},
                           {354, "354 go\n"},
                           {250, "250-a\r\n250\r\n"}};

TEST(ReplyAssembler, EverySplitPointGivesTheSameReplies) {
    for (std::size_t split = 0; split <= kStream.size(); ++split) {
        SCOPED_TRACE(split);
        ReplyAssembler assembler;
        // A split at 0 or at the full length leaves one of the two feeds empty, which must change
        // nothing. Taking replies between the feeds makes the assembler carry an unfinished one
        // across, such as "250-a" without its closing "250".
        assembler.Feed(std::string_view(kStream).substr(0, split));
        Replies replies = Drain(assembler);
        assembler.Feed(std::string_view(kStream).substr(split));
        Replies rest = Drain(assembler);
        replies.insert(replies.end(), rest.begin(), rest.end());
        EXPECT_EQ(replies, kExpected);
    }
}

TEST(ReplyAssembler, ByteByByteGivesTheSameReplies) {
    ReplyAssembler assembler;
    Replies replies;
    for (char c : kStream) {
        assembler.Feed(std::string_view(&c, 1));
        Replies more = Drain(assembler);
        replies.insert(replies.end(), more.begin(), more.end());
    }
    EXPECT_EQ(replies, kExpected);
}

TEST(ReplyAssembler, AnUnfinishedReplyIsBoundedAndClearStartsOver) {
    ReplyAssembler assembler;
    std::string line = "250-" + std::string(1000, 'x') + "\r\n";
    std::size_t fed = 0;
    // Each line is 1006 bytes and announces another, so the reply never ends. The second condition
    // keeps the loop finite if no fault comes; the checks below want the fault at the first feed
    // that passes the limit.
    while (!(assembler.Fault() == ReplyFault::TooLong) && fed < 2 * ReplyAssembler::kLimit) {
        assembler.Feed(line);
        fed += line.size();
        EXPECT_FALSE(assembler.Take().has_value());
    }
    EXPECT_TRUE((assembler.Fault() == ReplyFault::TooLong));
    EXPECT_GT(fed, ReplyAssembler::kLimit);
    EXPECT_LE(fed, ReplyAssembler::kLimit + line.size());
    assembler.Feed("250 end\r\n");
    EXPECT_FALSE(assembler.Take().has_value()) << "nothing more after an overflow";

    // Clear has to drop the held lines as well as the fault: a 221 behind leftover "250-" lines
    // would count as mixed codes.
    assembler.Clear();
    EXPECT_FALSE((assembler.Fault() == ReplyFault::TooLong));
    assembler.Feed("221 bye\r\n");
    std::optional<Reply> reply = assembler.Take();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 221);
}

TEST(ReplyAssembler, ALongLineWithoutEndOverflowsToo) {
    ReplyAssembler assembler;
    // Exactly kLimit bytes are still allowed and one more is not. The fault is TooLong and not
    // NoCode, although the line has no code, as its end has not come.
    assembler.Feed(std::string(ReplyAssembler::kLimit, 'x'));
    EXPECT_FALSE(assembler.Take().has_value());
    EXPECT_FALSE((assembler.Fault() == ReplyFault::TooLong));
    assembler.Feed("x");
    EXPECT_FALSE(assembler.Take().has_value());
    EXPECT_TRUE((assembler.Fault() == ReplyFault::TooLong));
}

// Bytes that are no reply end the assembly for good, whatever came before, so a server that
// streams junk cannot make the client hold it.
TEST(ReplyAssembler, LinesThatBreakTheReplyRulesAreFaults) {
    struct Case {
        std::string stream;
        // Replies finished ahead of the bad line are still handed out, though they came in the
        // same feed. One still open, like "250-one" in the third case, is not.
        Replies before;
        ReplyFault fault;
        std::string line;
    };
    const Case cases[] = {
        {"not a reply\r\n220 ready\r\n", {}, ReplyFault::NoCode, "not a reply"},
        {"220 hi\r\n25\r\n", {{220, "220 hi\r\n"}}, ReplyFault::NoCode, "25"},
        {"250-one\r\nx\r\n250 two\r\n", {}, ReplyFault::NoCode, "x"},
        {"250-x\r\n554 y\r\n", {}, ReplyFault::MixedCodes, "554 y"},
        {"250-x\n251-y\n250 z\n", {}, ReplyFault::MixedCodes, "251-y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        ReplyAssembler assembler;
        assembler.Feed(c.stream);
        EXPECT_EQ(Drain(assembler), c.before);
        ASSERT_TRUE(assembler.Fault().has_value());
        EXPECT_EQ(*assembler.Fault(), c.fault);
        EXPECT_EQ(assembler.FaultyLine(), c.line);
        assembler.Feed("250 ok\r\n");
        EXPECT_FALSE(assembler.Take().has_value());
    }
}

}  // namespace
}  // namespace tarvex::engine
