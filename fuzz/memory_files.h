/*
 * Keeps a whole file system in one map from path to bytes, so that code written against the
 * platform's file interface runs without a disk. Lookups go by the exact path text, and folders
 * exist only as three fixed names. Writing, deleting and reading all work on that shared map,
 * while an opened file holds its own copy and no longer depends on it.
 */
#pragma once

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "platform/files.h"

namespace tarvex::fuzz {

// Files in memory, so that fuzzed settings (test folders, attachment lists) never reach the
// machine's disk and never open a device that has no end.
class MemoryFiles final : public platform::FileSystem {
    // A copy of the bytes as they were when opened, as a descriptor keeps its file.
    class Opened final : public platform::OpenFile {
      public:
        explicit Opened(std::string bytes) : m_bytes(std::move(bytes)) {}
        std::uint64_t Size() const override { return m_bytes.size(); }
        std::size_t Read(std::uint64_t offset, std::span<char> into) const override {
            // An offset past the end is pulled back to the end, since substr throws beyond it; the
            // view is then empty and the read returns 0.
            std::string_view from =
                std::string_view(m_bytes).substr(std::min<std::uint64_t>(offset, m_bytes.size()));
            std::size_t got = from.copy(into.data(), into.size());
            // The rest of the buffer is zeroed, so no old bytes stay in it. With 15 bytes held, a
            // read of 8 at offset 10 returns 5 and sets the last 3 to NUL.
            std::fill(into.begin() + static_cast<std::ptrdiff_t>(got), into.end(), '\0');
            return got;
        }
        std::optional<std::uint64_t> CurrentSize() const override { return m_bytes.size(); }

      private:
        std::string m_bytes;
    };

  public:
    std::optional<platform::FileAttributes> Attributes(const std::string& path) override {
        // Folders are answered before the map is asked, because the map holds no entries for them.
        if (path == "/" || path == "/fuzz" || path == "/fuzz/")
            return platform::FileAttributes{true};
        if (files.count(path)) return platform::FileAttributes{};
        return std::nullopt;
    }
    std::optional<platform::FileError> SetNormal(const std::string&) override {
        return std::nullopt;
    }
    std::optional<platform::FileError> Delete(const std::string& path) override {
        if (files.erase(path) == 0) return platform::FileError{ENOENT, "not found"};
        return std::nullopt;
    }
    std::optional<platform::FileError> WriteNewFrom(const std::string& path, std::uint64_t,
                                                    const NextPiece& next) override {
        // Pieces gather here first, so a source that fails midway leaves the map as it was. An
        // empty piece marks the end, and a source that ends at once stores an empty file.
        std::string bytes;
        for (;;) {
            Expected<std::string_view, platform::FileError> piece = next();
            if (!piece) return piece.error();
            if (piece->empty()) break;
            bytes.append(*piece);
        }
        files[path] = std::move(bytes);
        return std::nullopt;
    }
    std::optional<std::string> ReadAll(const std::string& path) override {
        auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }
    std::shared_ptr<const platform::OpenFile> Open(const std::string& path) override {
        auto found = files.find(path);
        if (found == files.end()) return nullptr;
        // The copy lets a reader go on after Delete or WriteNewFrom has changed the entry.
        return std::make_shared<Opened>(found->second);
    }

    std::map<std::string, std::string> files;
};

}  // namespace tarvex::fuzz
