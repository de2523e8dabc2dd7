#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "content/base64.h"
#include "content/file_part.h"
#include "content/prepare.h"
#include "platform/linux.h"
#include "support/fake_platform.h"

namespace tarvex::content {
namespace {

const std::string kHeader = "--B\r\nContent-Type: application/octet-stream\r\n\r\n";

// A folder of files that goes with the test.
class Files {
  public:
    Files() {
        m_folder = std::filesystem::temp_directory_path() /
                   ("tarvex_part_" + std::to_string(::getpid()) + "_" + std::to_string(++s_count));
        std::filesystem::create_directories(m_folder);
    }
    ~Files() { std::filesystem::remove_all(m_folder); }

    std::string Write(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        std::mt19937 random(static_cast<unsigned>(size));
        for (char& c : bytes) c = static_cast<char>(random());
        std::string path = (m_folder / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        m_bytes = std::move(bytes);
        return path;
    }
    const std::string& Last() const { return m_bytes; }
    FilePart Stream(const std::string& path) {
        return FilePart::Streamed(kHeader, path, m_files.Open(path));
    }

    platform::LinuxFileSystem m_files;

  private:
    static inline int s_count = 0;
    std::filesystem::path m_folder;
    std::string m_bytes;
};

// Every stretch of the part, joined; with hold, each is kept until the end, so the reader
// never gets a buffer back and must find others.
Expected<std::string, FileChanged> ReadAll(const FilePart& part, bool hold) {
    PartReader reader(part);
    std::string text;
    std::vector<Stretch> held;
    for (;;) {
        Expected<Stretch, FileChanged> next = reader.Next();
        if (!next) return Unexpected(next.error());
        if (next->bytes.empty()) return text;
        text.append(next->bytes);
        if (hold) held.push_back(std::move(*next));
    }
}

// Sizes around the lines and the stretches, below and above the size from which workers
// encode ahead, each read as it goes and with every stretch held: the same bytes as the part
// encoded whole.
TEST(StreamedPart, ReadsAsTheWholeEncoding) {
    const std::size_t sizes[] = {0,
                                 1,
                                 56,
                                 57,
                                 58,
                                 kStretchBytes - 1,
                                 kStretchBytes,
                                 kStretchBytes + 1,
                                 3 * kStretchBytes + 171,
                                 kThreadedFrom + 5 * kStretchBytes + 1000};
    Files files;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string path = files.Write("data.bin", size);
        const std::string expected = kHeader + Base64Encode(files.Last(), true) + "\r\n\r\n";
        FilePart part = files.Stream(path);
        EXPECT_TRUE(part.IsStreamed());
        EXPECT_EQ(part.size(), expected.size());
        for (bool hold : {false, true}) {
            Expected<std::string, FileChanged> text = ReadAll(part, hold);
            ASSERT_TRUE(text) << "hold " << hold;
            EXPECT_TRUE(*text == expected) << "hold " << hold;
        }
        EXPECT_TRUE(part.Bytes() == expected);
    }
}

// A file that is cut short or grows after the part was made fails its reading with its path,
// before the part's last bytes; a reader given up halfway stops its workers.
TEST(StreamedPart, AFileThatChangesSizeFailsWithItsPath) {
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t now;  // the size it is given once the part is made
    };
    const Case cases[] = {
        {"cut short", 3 * kStretchBytes + 100, 2 * kStretchBytes + 7},
        {"cut at a stretch's end", 3 * kStretchBytes + 100, 2 * kStretchBytes},
        {"grown", 3 * kStretchBytes + 100, 3 * kStretchBytes + 101},
        {"grown with workers", kThreadedFrom + 2 * kStretchBytes,
         kThreadedFrom + 3 * kStretchBytes},
        {"cut with workers", kThreadedFrom + 2 * kStretchBytes, 100},
        {"empty, then not", 0, 10},
        {"small, then empty", 10, 0},
    };
    Files files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = files.Write("changing.bin", c.size);
        FilePart part = files.Stream(path);
        std::filesystem::resize_file(path, c.now);
        Expected<std::string, FileChanged> text = ReadAll(part, false);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().path, path);
    }
    std::string path = files.Write("left.bin", kThreadedFrom + 8 * kStretchBytes);
    FilePart part = files.Stream(path);
    PartReader reader(part);
    ASSERT_TRUE(reader.Next());
    ASSERT_TRUE(reader.Next());
}

// The preparation writes the same part kept or streamed, for an image and an attachment.
TEST(StreamedPart, PreparesAsTheKeptPart) {
    Files files;
    std::string image = files.Write("logo.gif", 2 * kStretchBytes + 5);
    std::string attached = files.Write("report.pdf", 1000);
    testing::FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
    auto prepare = [&](FileParts parts) {
        return PrepareMessage("<img src=\"logo.gif\">", image, false, platform, {}, "seed",
                              MessageAdditions{{}, attached}, parts);
    };
    PreparedMessage kept = prepare(FileParts::Kept);
    PreparedMessage streamed = prepare(FileParts::Streamed);
    ASSERT_EQ(kept.file_parts.size(), 3u);
    ASSERT_EQ(streamed.file_parts.size(), 3u);
    EXPECT_EQ(streamed.body, kept.body);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_FALSE(kept.file_parts[i].IsStreamed());
        EXPECT_TRUE(streamed.file_parts[i].IsStreamed());
        EXPECT_EQ(streamed.file_parts[i].size(), kept.file_parts[i].size());
        Expected<std::string, FileChanged> text = ReadAll(streamed.file_parts[i], false);
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == kept.file_parts[i].Bytes()) << i;
    }
}

// A large kept part is encoded in the background: read while it is encoded (from a file that
// reads slowly, so the reader waits for it) it is the part made at once, zeros from a read
// that came up short included, wherever that read falls.
TEST(EncodingPart, ReadsWhileEncodedAsThePartMadeAtOnce) {
    const std::size_t size = kThreadedFrom + 3 * kStretchBytes + 123;
    const std::optional<std::uint64_t> short_reads[] = {std::nullopt, 1000, size / 2, size - 5};
    Files files;
    std::string path = files.Write("large.bin", size);
    for (std::optional<std::uint64_t> fail_at : short_reads) {
        SCOPED_TRACE(fail_at ? std::to_string(*fail_at) : "whole");
        std::string bytes = files.Last();
        if (fail_at)
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*fail_at), bytes.end(), '\0');
        const std::string expected = kHeader + Base64Encode(bytes, true) + "\r\n\r\n";
        testing::ShortReadFiles short_files;
        short_files.fail_at = fail_at;
        testing::SlowReadFiles slow_files;
        slow_files.read_delay = std::chrono::microseconds(200);
        platform::FileSystem& source = fail_at ? static_cast<platform::FileSystem&>(short_files)
                                               : static_cast<platform::FileSystem&>(slow_files);
        FilePart part = FilePart::Encoding(kHeader, source.Open(path));
        EXPECT_FALSE(part.IsStreamed());
        EXPECT_EQ(part.size(), expected.size());
        Expected<std::string, FileChanged> text = ReadAll(part, false);
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == expected);
        EXPECT_TRUE(part.Bytes() == expected);
    }
}

}  // namespace
}  // namespace tarvex::content
