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
    for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i) + ",");
    cases.push_back(many);
    for (const std::vector<std::string>& pieces : cases) {
        std::vector<std::string_view> views(pieces.begin(), pieces.end());
        std::string joined;
        for (const std::string& piece : pieces) joined += piece;
        std::filesystem::path path = folder / "out.eml";
        ASSERT_FALSE(files.WriteNew(path, views));
        EXPECT_EQ(Content(path), joined) << pieces.size();
    }
}

TEST_F(FilesTest, AFileIsReadInPiecesThatAddUpToIt) {
    std::string content(300001, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 / 7);
    std::ofstream(folder / "data.bin", std::ios::binary) << content;
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{100000},
                              std::size_t{300001}, std::size_t{1} << 20}) {
        std::uint64_t heard = 0;
        std::string read;
        std::vector<std::size_t> sizes;
        bool opened = files.ReadPieces(
            folder / "data.bin", piece, [&](std::uint64_t size) { heard = size; },
            [&](std::string_view bytes) {
                sizes.push_back(bytes.size());
                read.append(bytes);
            });
        ASSERT_TRUE(opened);
        EXPECT_EQ(heard, content.size());
        EXPECT_TRUE(read == content) << piece;
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], piece);
    }
    for (const std::filesystem::path& path : {folder / "missing.bin", folder}) {
        bool called = false;
        EXPECT_FALSE(files.ReadPieces(
            path, 4096, [&](std::uint64_t) { called = true; },
            [&](std::string_view) { called = true; }));
        EXPECT_FALSE(called) << path;
    }
}

}  // namespace
}  // namespace tarvex::platform
