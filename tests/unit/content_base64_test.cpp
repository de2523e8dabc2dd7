#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "content/base64.h"
#include "content/codepage.h"
#include "platform/linux.h"

namespace tarvex::content {
namespace {

std::string Bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

std::vector<std::size_t> LineLengths(const std::string& text) {
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
        lengths.push_back(at - start);
    }
    lengths.push_back(text.size() - start);
    return lengths;
}

TEST(Base64, LengthsAndLineBreaks) {
    struct Case {
        std::size_t bytes;
        bool wrap;
        std::size_t length;
        std::vector<std::size_t> lines;
        std::size_t pads;
    };
    const Case cases[] = {
        {0, false, 0, {0}, 0},
        {0, true, 0, {0}, 0},
        {1, true, 4, {4}, 2},
        {2, true, 4, {4}, 1},
        {3, true, 4, {4}, 0},
        {57, false, 76, {76}, 0},
        {57, true, 76, {76}, 0},
        {58, true, 82, {76, 4}, 2},
        {58, false, 80, {80}, 2},
        {114, true, 154, {76, 76}, 0},
        {200, false, 268, {268}, 1},
        {200, true, 274, {76, 76, 76, 40}, 1},
        {171, true, 232, {76, 76, 76}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, wrap " << c.wrap);
        std::string input = Bytes(c.bytes);
        std::string encoded = Base64Encode(input, c.wrap);
        EXPECT_EQ(encoded.size(), c.length);
        EXPECT_EQ(Base64Length(c.bytes, c.wrap), c.length);
        EXPECT_EQ(LineLengths(encoded), c.lines);
        std::size_t pads = encoded.size() - encoded.find_last_not_of('=') - 1;
        EXPECT_EQ(c.bytes == 0 ? 0 : pads, c.pads);
        // The lines are the unbroken text, cut.
        std::string joined = encoded;
        std::erase(joined, '\r');
        std::erase(joined, '\n');
        EXPECT_EQ(joined, Base64Encode(input, false));
        EXPECT_EQ(ToCodePage(Base64Decode(joined)), input);
    }
}

TEST(Base64, StandardAlphabetAndPadding) {
    const std::pair<std::string, std::string> vectors[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},  {std::string(58, '\0'), std::string(76, 'A') + "\r\nAA=="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(Base64Encode(bytes, true), text);
        if (text.find('\r') == std::string::npos) {
            EXPECT_EQ(ToCodePage(Base64Decode(text)), bytes);
        }
    }
}

TEST(Base64, TextIsEncodedInTheCodePage) {
    // "ü" is one byte (0xFC) in the code page, "日" cannot be held and becomes "?".
    EXPECT_EQ(Base64EncodeText("\xC3\xBC", false), Base64Encode("\xFC", false));
    EXPECT_EQ(Base64EncodeText("\xE6\x97\xA5", false), Base64Encode("?", false));
    for (std::string text : {"Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC",
                             "user@example.org", "ab"}) {
        EXPECT_EQ(Base64Decode(Base64EncodeText(text, false)), text);
    }
}

TEST(Base64, DecoderQuirks) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"QQ=", ""},                          // fewer than four characters
        {"VXNlcm5hbWU6\r\n", "Username:"},    // the incomplete CR LF group is ignored
        {"QQ==\r\n", std::string("A\x10@")},  // pad test sees CR LF: nothing dropped
        {"QUI=\r\n", "AB@"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"Q*I=", "D\x02"},  // "*" enters as 64 and its group still gives bytes
        {"QUJD=", "AB"},    // the pad test looks at the whole text, not at the groups
        {"QUJDRA=\r", "ABCD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToCodePage(Base64Decode(c.text)), c.bytes) << c.text;
    }
}

TEST(Base64, WholeFiles) {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("tarvex-b64-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "empty.bin", std::ios::binary).flush();

    platform::LinuxFileSystem files;
    // Files are read and encoded in pieces of whole lines: sizes below, at and past a piece
    // (57 * 2048 bytes), over several pieces, and with every tail length.
    for (std::size_t size :
         {std::size_t{1000}, std::size_t{116735}, std::size_t{116736}, std::size_t{116737},
          std::size_t{3 * 116736 + 56}, std::size_t{(1 << 20) + 1}, std::size_t{(1 << 20) + 2}}) {
        std::string content = Bytes(size);
        // No period that a piece is a multiple of: a piece given twice must show.
        for (std::size_t i = 0; i < size; ++i) content[i] ^= static_cast<char>(i / 4099);
        std::ofstream(folder / "data.bin", std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(Base64EncodeFile(files, folder / "data.bin", true), Base64Encode(content, true))
            << size;
        EXPECT_EQ(Base64EncodeFile(files, folder / "data.bin", false), Base64Encode(content, false))
            << size;
    }
    EXPECT_EQ(Base64EncodeFile(files, folder / "empty.bin", true), "");
    EXPECT_EQ(Base64EncodeFile(files, folder / "missing.bin", true), "");
    EXPECT_EQ(Base64EncodeFile(files, folder, true), "") << "a folder is no file";
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvex::content
