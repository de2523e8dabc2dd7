#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/linux.h"

namespace tarvex::platform {
namespace {

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directory(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string Content(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("tarvex-files-" + std::to_string(std::random_device{}()));
    LinuxFileSystem files;
};

// Bytes that differ from place to place, so that a piece written at the wrong offset shows.
std::string Patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) / 7);
    return bytes;
}

TEST_F(FilesTest, PiecesAreWrittenInOrderWhateverTheirNumberAndSize) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::vector<std::vector<std::string>> cases = {
        {},
        {"", "a", "", "bc", ""},
        {std::string(3 << 20, 'x'), "tail"},
        // The file goes out in stretches of a megabyte: pieces that end just before, on and
        // just past a stretch's end, and one that spans several.
        {Patterned(kMiB - 1, 1), "b", "c", Patterned(kMiB, 2), "", Patterned(5 * kMiB / 2, 3),
         "end"},
        // One piece past the point where the disk is first set writing.
        {Patterned(9 * kMiB + 1, 4)},
    };
    // More pieces than one writev takes, alone and across a stretch's end.
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i) + ",");
    cases.push_back(many);
    many.insert(many.begin(), Patterned(kMiB - 5000, 5));
    cases.push_back(many);
    for (const std::vector<std::string>& pieces : cases) {
        std::vector<std::string_view> views(pieces.begin(), pieces.end());
        std::string joined;
        for (const std::string& piece : pieces) joined += piece;
        std::filesystem::path path = folder / "out.eml";
        ASSERT_FALSE(files.WriteNew(path, views));
        // Compared whole, but not printed whole: some cases are megabytes long.
        std::string written = Content(path);
        EXPECT_TRUE(written == joined) << pieces.size() << " pieces, " << written.size() << " of "
                                       << joined.size() << " bytes";
    }
}

// A write that the system cuts short in the middle of a stretch and of a piece, and then
// refuses: a file size limit does both, as a disk that fills up between two writes would.
TEST_F(FilesTest, AWriteCutShortMidwayFailsAndLeavesTheOldFileAlone) {
    std::filesystem::path path = folder / "out.eml";
    std::ofstream(path, std::ios::binary) << "the old file";
    std::string first = Patterned(std::size_t{1} << 20, 6);
    std::string second = Patterned(std::size_t{2} << 20, 7);
    const std::string_view pieces[] = {first, second};
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = (std::size_t{3} << 19) + 3;
    // Past the limit the system also raises SIGXFSZ, which would end the test.
    auto* handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::optional<FileError> error = files.WriteNew(path, pieces);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number, EFBIG);
    EXPECT_EQ(error->description, "Cannot write \"" + path.string() + "\": File too large");
    EXPECT_EQ(Content(path), "the old file");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"out.eml"});
}

TEST_F(FilesTest, AFileIsReadByRangesWithZerosPastItsEnd) {
    std::string content(300001, '\0');
    // The bytes run 0, 18, 37, 56 and so on, so a range read from a slightly wrong offset shows
    // up.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 / 7);
    std::ofstream(folder / "data.bin", std::ios::binary) << content;
    struct Range {
        std::uint64_t offset;
        std::size_t length;
        std::size_t from_file;
    };
    const Range ranges[] = {
        {0, 0, 0},      {0, 4096, 4096}, {1, 100000, 100000}, {0, 300001, 300001},
        {299999, 5, 2}, {300001, 10, 0}, {400000, 3, 0},
    };
    std::uint64_t heard = 0;
    bool opened = files.ReadRanges(
        folder / "data.bin", [&](std::uint64_t size, const FileSystem::RangeRead& read) {
            heard = size;
            for (const Range& range : ranges) {
                // The filler is not zero, so the zeros past the end must come from the read. At
                // offset 299999, five bytes are two from the file and three zeros.
                std::string into(range.length, 'x');
                EXPECT_EQ(read(range.offset, into), range.from_file) << range.offset;
                // The offset is capped at the size because substr throws beyond it, as 400000
                // would.
                std::string expected = content.substr(
                    std::min<std::size_t>(range.offset, content.size()), range.from_file);
                expected.resize(range.length, '\0');
                EXPECT_TRUE(into == expected) << range.offset << "+" << range.length;
            }
        });
    ASSERT_TRUE(opened);
    EXPECT_EQ(heard, content.size());
    for (const std::filesystem::path& path : {folder / "missing.bin", folder}) {
        bool called = false;
        EXPECT_FALSE(files.ReadRanges(
            path, [&](std::uint64_t, const FileSystem::RangeRead&) { called = true; }));
        EXPECT_FALSE(called) << path;
    }
}

}  // namespace
}  // namespace tarvex::platform
