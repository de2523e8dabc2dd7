#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>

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
    // Files are read and encoded in runs of whole lines: sizes below, at and past a run
    // (57 * 1024 bytes) and twice that, over several runs, with every tail length, and past
    // the size from which threads share the work.
    for (std::size_t size :
         {std::size_t{1000}, std::size_t{116735}, std::size_t{116736}, std::size_t{116737},
          std::size_t{3 * 116736 + 56}, std::size_t{(1 << 20) + 1}, std::size_t{(1 << 20) + 2},
          std::size_t{kThreadedFrom + 1}}) {
        std::string content = Bytes(size);
        // No period that a piece is a multiple of: a piece given twice must show.
        for (std::size_t i = 0; i < size; ++i) content[i] ^= static_cast<char>(i / 4099);
        std::ofstream(folder / "data.bin", std::ios::binary | std::ios::trunc) << content;
        // Compared whole: a failure's listing of a large difference would never end.
        EXPECT_TRUE(Base64EncodeFile(files, folder / "data.bin", true) ==
                    Base64Encode(content, true))
            << size;
        EXPECT_TRUE(Base64EncodeFile(files, folder / "data.bin", false) ==
                    Base64Encode(content, false))
            << size;
    }
    EXPECT_EQ(Base64EncodeFile(files, folder / "empty.bin", true), "");
    EXPECT_EQ(Base64EncodeFile(files, folder / "missing.bin", true), "");
    EXPECT_EQ(Base64EncodeFile(files, folder, true), "") << "a folder is no file";
    std::filesystem::remove_all(folder);
}

// A file in memory read by ranges; with fail_at, a read of that byte comes up short there while
// reads wholly after it succeed again, as a failing disk may do.
platform::FileSystem::RangeRead ReaderOf(const std::string& content,
                                         std::optional<std::uint64_t> fail_at = std::nullopt) {
    return [&content, fail_at](std::uint64_t offset, std::span<char> into) {
        std::size_t from = std::min<std::size_t>(offset, content.size());
        std::size_t got = content.copy(into.data(), into.size(), from);
        if (fail_at && *fail_at >= offset && *fail_at < offset + got) {
            got = static_cast<std::size_t>(*fail_at - offset);
        }
        std::fill(into.begin() + static_cast<std::ptrdiff_t>(got), into.end(), '\0');
        return got;
    };
}

std::string Appended(std::size_t size, const platform::FileSystem::RangeRead& read, bool wrap,
                     std::size_t threads) {
    std::string out = "header\r\n";
    AppendBase64(out, size, read, wrap, threads);
    return out;
}

constexpr std::size_t kRun = 57 * 1024;  // the bytes each thread reads and encodes at a time

TEST(Base64, RangesInAnyNumberOfThreadsGiveTheOnePassText) {
    // Around a line, a run and the split of the lines among threads, and every tail length.
    const std::size_t sizes[] = {0,
                                 1,
                                 2,
                                 3,
                                 56,
                                 57,
                                 58,
                                 114,
                                 57 * 8,
                                 57 * 8 + 1,
                                 57 * 9 - 1,
                                 kRun - 1,
                                 kRun,
                                 kRun + 1,
                                 2 * kRun + 57,
                                 3 * kRun + 2,
                                 8 * kRun,
                                 8 * kRun + 56,
                                 9 * kRun + 1};
    for (std::size_t size : sizes) {
        std::string content = Bytes(size);
        for (std::size_t i = 0; i < size; ++i) content[i] ^= static_cast<char>(i / 4099);
        for (bool wrap : {true, false}) {
            const std::string expected = "header\r\n" + Base64Encode(content, wrap);
            for (std::size_t threads : {1, 2, 3, 7, 8, 9}) {
                EXPECT_TRUE(Appended(size, ReaderOf(content), wrap, threads) == expected)
                    << size << " bytes, wrap " << wrap << ", " << threads << " threads";
            }
        }
    }
}

TEST(Base64, FromAShortReadOnTheFileReadsAsZeros) {
    const std::size_t size = 9 * kRun + 20;
    const std::string content = Bytes(size);
    struct Case {
        std::uint64_t fail_at;
        std::size_t threads;
    };
    const Case cases[] = {
        {0, 1},         {0, 4},         // nothing can be read
        {30, 1},        {30, 4},        // inside the first line
        {57 * 5, 4},    {kRun, 4},      // at a line's start, at a run's
        {kRun + 1, 3},  {4 * kRun, 8},  // in an early range: the later ranges read fine
        {size - 21, 3}, {size - 1, 8},  // in the last line
        {size - 1, 1},
    };
    for (const Case& c : cases) {
        std::string zeroed = content.substr(0, static_cast<std::size_t>(c.fail_at));
        zeroed.resize(size, '\0');
        for (bool wrap : {true, false}) {
            EXPECT_TRUE(Appended(size, ReaderOf(content, c.fail_at), wrap, c.threads) ==
                        "header\r\n" + Base64Encode(zeroed, wrap))
                << "short at " << c.fail_at << ", " << c.threads << " threads, wrap " << wrap;
        }
    }
}

TEST(Base64, ThreadsOnlyForLargeFiles) {
    EXPECT_EQ(EncodeThreads(0), 1u);
    EXPECT_EQ(EncodeThreads(kThreadedFrom - 1), 1u);
    EXPECT_GE(EncodeThreads(kThreadedFrom), 1u);
    EXPECT_LE(EncodeThreads(std::uint64_t{1} << 40), kMostThreads);
}

}  // namespace
}  // namespace tarvex::content
