/*
 * Checks how a line reader cuts incoming bytes into lines, limits their length and gives buffer
 * room back. Input follows one cycle: ReceiveSpace() lends room, the caller copies bytes in,
 * Commit() says how many, and Next() is called until it has no more lines. Finish() then hands out
 * a last line that has no line feed. Feed() runs this cycle for most tests; one writes it out to
 * look at the buffer between steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/line_reader.h"

namespace tarvex::host {
namespace {

// What the reader hands out: each line's text, or "<overlong>".
std::vector<std::string> Feed(LineReader& reader, std::string_view input, std::size_t piece,
                              bool end = true) {
    std::vector<std::string> out;
    auto take = [&](const LineReader::Item& item) {
        out.push_back(item.kind == LineReader::Item::Kind::Overlong ? "<overlong>"
                                                                    : std::string(item.text));
    };
    while (!input.empty()) {
        std::span<char> space = reader.ReceiveSpace();
        // The lent room can be shorter than the piece asked for, so the copy is bounded by both
        // and by what is left of the input.
        std::size_t n = std::min({piece, space.size(), input.size()});
        std::memcpy(space.data(), input.data(), n);
        reader.Commit(n);
        input.remove_prefix(n);
        while (auto item = reader.Next()) take(*item);
    }
    // With end set to false the reader stays in the middle of its line, and a later call can carry
    // on from there.
    if (end) {
        if (auto item = reader.Finish()) take(*item);
    }
    return out;
}

TEST(LineReaderTest, LinesComeOutWholeWhereverTheInputIsSplit) {
    const std::string input = "{\"a\":1}\n\r\nsecond\r\nthird\n\nlast";
    const std::vector<std::string> expected{"{\"a\":1}", "", "second", "third", "", "last"};
    // A piece of one byte parts "\r" from "\n", and the larger ones move the cut through the text.
    // "last" has no line feed and comes only from Finish().
    for (std::size_t piece = 1; piece <= input.size(); ++piece) {
        for (std::size_t chunk : {1, 3, 64}) {
            LineReader reader(1024, chunk);
            EXPECT_EQ(Feed(reader, input, piece), expected) << piece << " " << chunk;
        }
    }
}

TEST(LineReaderTest, ALinePastTheBoundIsReportedOnceAndTheNextLineIsRead) {
    struct Case {
        std::string input;
        std::vector<std::string> expected;
    };
    // The bound is 8 and leaves out the line end: "12345678\r\n" passes with its 10 bytes, while
    // nine digits are too long.
    const Case cases[] = {
        {"12345678\nok\n", {"12345678", "ok"}},
        {"12345678\r\nok\n", {"12345678", "ok"}},
        {"123456789\nok\n", {"<overlong>", "ok"}},
        {std::string(1000, 'x') + "\nok\n", {"<overlong>", "ok"}},
        {std::string(1000, 'x'), {"<overlong>"}},
        {"ok\n" + std::string(20, 'x') + "\n" + std::string(20, 'y') + "\nok\n",
         {"ok", "<overlong>", "<overlong>", "ok"}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {1, 4, 4096}) {
            LineReader reader(8, 16);
            EXPECT_EQ(Feed(reader, c.input, piece), c.expected) << c.input.size() << " " << piece;
        }
    }
}

TEST(LineReaderTest, AnOverlongLineDoesNotGrowTheBuffer) {
    LineReader reader(64, 16);
    std::vector<std::string> out = Feed(reader, std::string(100000, 'x'), 16, false);
    EXPECT_EQ(out, std::vector<std::string>{"<overlong>"});
    // The limit is 64 + 4 * 16 = 128 bytes, against 100000 bytes of input.
    EXPECT_LE(reader.BufferSize(), 64u + 4 * 16u);
    // The leading line feed ends the line already reported, so it yields no item of its own.
    EXPECT_EQ(Feed(reader, "\nafter\n", 16), std::vector<std::string>{"after"});
}

TEST(LineReaderTest, ALargeLineArrivesIntactBetweenSmallOnes) {
    std::string body(8 * 1024 * 1024 + 3, 'b');
    // Scattered letters make a lost or misplaced block visible, which a body of equal bytes could
    // hide.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    LineReader reader;
    std::vector<std::string> out = Feed(reader, "one\n" + body + "\ntwo\n", 65536);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "one");
    // EXPECT_TRUE keeps a failure from printing 8 MiB of text.
    EXPECT_TRUE(out[1] == body);
    EXPECT_EQ(out[2], "two");
    // Once served, the large line's room is given back.
    reader.ReceiveSpace();
    EXPECT_LT(reader.BufferSize(), body.size());
}

TEST(LineReaderTest, ALargeLineOnceReadGivesItsRoomBackUnlessMoreInputIsHeld) {
    const std::string body(4 * 1024 * 1024 + 5, 'b');
    struct Case {
        std::string after;  // what came in behind the large line
        std::vector<std::string> rest;
        bool kept;
    };
    const Case cases[] = {
        {"", {}, false},
        {"next\n", {"next"}, true},
        {"unfinished", {"unfinished"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        LineReader reader;
        const std::string whole = body + "\n" + c.after;
        std::string_view input = whole;
        // Next() is not called until all the input is in, so whatever follows the large line is
        // already held when that line is served.
        while (!input.empty()) {
            std::span<char> space = reader.ReceiveSpace();
            std::size_t n = std::min(space.size(), input.size());
            std::memcpy(space.data(), input.data(), n);
            reader.Commit(n);
            input.remove_prefix(n);
        }
        std::optional<LineReader::Item> large = reader.Next();
        ASSERT_TRUE(large.has_value());
        EXPECT_TRUE(large->text == body);
        // The text is compared before this call, because LineRead() may release the room the line
        // was read into.
        reader.LineRead();
        // Even an unfinished line behind the large one keeps the buffer, since releasing it would
        // lose those bytes.
        EXPECT_EQ(reader.BufferSize() > 0, c.kept);
        std::vector<std::string> rest;
        while (std::optional<LineReader::Item> item = reader.Next()) {
            rest.emplace_back(item->text);
        }
        if (std::optional<LineReader::Item> item = reader.Finish()) rest.emplace_back(item->text);
        EXPECT_EQ(rest, c.rest);
    }
}

}  // namespace
}  // namespace tarvex::host
