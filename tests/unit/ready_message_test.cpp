/*
 * Pins how a message text becomes the bytes sent after DATA: line ends made CRLF, a period doubled
 * at the start of a line, and the closing period line added. The same pass yields the facts that
 * decide whether it can go: a line that is too long, bytes above ASCII, and emptiness.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/outgoing.h"

namespace tarvex::engine {
namespace {

TEST(ReadyMessage, TheDataIsMadeOnceWithWhatDecidesWhetherItCanGo) {
    struct Case {
        std::string text;
        std::string data;
        // Counted from 1, with 0 for no line over 998 octets: 999 octets after the line "a" give
        // 2.
        std::size_t long_line;
        bool eight_bit;
    };
    const std::string longest(998, 'x');
    const Case cases[] = {
        {"A: b\r\n\r\nbody\r\n", "A: b\r\n\r\nbody\r\n.\r\n", 0, false},
        {"A: b\n\nbody", "A: b\r\n\r\nbody\r\n.\r\n", 0, false},
        {".\n..x\nok\r.", "..\r\n...x\r\nok\r\n..\r\n.\r\n", 0, false},
        {"Gr\xc3\xbc\xc3\x9f\n", "Gr\xc3\xbc\xc3\x9f\r\n.\r\n", 0, true},
        // 998 octets go; 999 do not, counted without the period put in front.
        {longest + "\n." + longest.substr(1) + "\n",
         longest + "\r\n.." + longest.substr(1) + "\r\n.\r\n", 0, false},
        {"a\n" + longest + "x\n", "a\r\n" + longest + "x\r\n.\r\n", 2, false},
        {"a\nb\n" + longest + "x", "a\r\nb\r\n" + longest + "x\r\n.\r\n", 3, false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<const ReadyMessage> ready = MakeReadyMessage(c.text);
        ASSERT_EQ(ready->body->pieces.size(), 1u);
        EXPECT_EQ(ready->body->pieces[0].text, c.data) << c.text.substr(0, 20);
        EXPECT_EQ(ready->long_line, c.long_line) << c.text.substr(0, 20);
        EXPECT_EQ(ready->body->encoding == content::TextEncoding::EightBit, c.eight_bit);
        EXPECT_FALSE(ready->empty);
    }
    // An empty text still yields an object, so the flag is what tells it apart.
    EXPECT_TRUE(MakeReadyMessage("")->empty);
}

}  // namespace
}  // namespace tarvex::engine
