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

// A greeting in two lines, a plain reply, a line that is no reply, a reply ended by a lone LF
// and a last line of the bare code.
const std::string kStream =
    "220-mail.example ESMTP\r\n220 ready\r\n250 ok\r\nnot a reply\r\n354 go\n"
    "250-a\r\n250\r\n";
const Replies kExpected = {{220, "220-mail.example ESMTP\r\n220 ready\r\n"},
                           {250, "250 ok\r\n"},
                           {354, "354 go\n"},
                           {250, "250-a\r\n250\r\n"}};

TEST(ReplyAssembler, EverySplitPointGivesTheSameReplies) {
    for (std::size_t split = 0; split <= kStream.size(); ++split) {
        SCOPED_TRACE(split);
        ReplyAssembler assembler;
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
    while (!assembler.Overflowed() && fed < 2 * ReplyAssembler::kLimit) {
        assembler.Feed(line);
        fed += line.size();
        EXPECT_FALSE(assembler.Take().has_value());
    }
    EXPECT_TRUE(assembler.Overflowed());
    EXPECT_GT(fed, ReplyAssembler::kLimit);
    EXPECT_LE(fed, ReplyAssembler::kLimit + line.size());
    assembler.Feed("250 end\r\n");
    EXPECT_FALSE(assembler.Take().has_value()) << "nothing more after an overflow";

    assembler.Clear();
    EXPECT_FALSE(assembler.Overflowed());
    assembler.Feed("221 bye\r\n");
    std::optional<Reply> reply = assembler.Take();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 221);
}

TEST(ReplyAssembler, ALongLineWithoutEndOverflowsToo) {
    ReplyAssembler assembler;
    assembler.Feed(std::string(ReplyAssembler::kLimit, 'x'));
    EXPECT_FALSE(assembler.Take().has_value());
    EXPECT_FALSE(assembler.Overflowed());
    assembler.Feed("x");
    EXPECT_FALSE(assembler.Take().has_value());
    EXPECT_TRUE(assembler.Overflowed());
}

}  // namespace
}  // namespace tarvex::engine
