/*
 * Runs the Linux file system class on real files in a temporary folder that is made and removed
 * around each test. One test writes lists of pieces with WriteNew and reads the joined result
 * back. The other reads ranges inside, across and past the end of a file with ReadRanges, and
 * checks that a path it cannot read gives false.
 */
#include <gtest/gtest.h>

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

TEST_F(FilesTest, PiecesAreWrittenInOrderWhateverTheirNumberAndSize) {
    std::vector<std::vector<std::string>> cases = {
        {},
        {"", "a", "", "bc", ""},
        {std::string(3 << 20, 'x'), "tail"},
    };
    // More pieces than one writev takes.
    std::vector<std::string> many;
    // Linux takes at most 1024 pieces in one writev, so 3000 need at least three calls.
    for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i) + ",");
    cases.push_back(many);
    for (const std::vector<std::string>& pieces : cases) {
        std::vector<std::string_view> views(pieces.begin(), pieces.end());
        std::string joined;
        for (const std::string& piece : pieces) joined += piece;
        std::filesystem::path path = folder / "out.eml";
        // A false result means success. The path is the same for each case, so from the second on
        // WriteNew meets an existing file and must leave nothing of it.
        ASSERT_FALSE(files.WriteNew(path, views));
        EXPECT_EQ(Content(path), joined) << pieces.size();
    }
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
