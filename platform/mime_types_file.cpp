#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/linux.h"

namespace tarvex::platform {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Used only where /etc/mime.types is missing: the types a mail attachment most often has.
constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {"txt", "text/plain"},         {"htm", "text/html"},
    {"html", "text/html"},         {"csv", "text/csv"},
    {"xml", "application/xml"},    {"pdf", "application/pdf"},
    {"zip", "application/zip"},    {"gz", "application/gzip"},
    {"json", "application/json"},  {"png", "image/png"},
    {"gif", "image/gif"},          {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},        {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},      {"tif", "image/tiff"},
    {"tiff", "image/tiff"},        {"webp", "image/webp"},
    {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
    {"mp3", "audio/mpeg"},         {"wav", "audio/x-wav"},
    {"mp4", "video/mp4"},          {"eml", "message/rfc822"},
    {"rtf", "application/rtf"},
};

}  // namespace

MimeTypesFile::MimeTypesFile(std::string path) : m_path(std::move(path)) {}

std::optional<std::string> MimeTypesFile::ContentType(std::string_view extension) {
    if (!m_loaded) {
        m_loaded = true;
        std::ifstream file(m_path);
        if (file) {
            std::string line;
            while (std::getline(file, line)) {
                if (line.empty() || line[0] == '#') continue;
                std::istringstream words(line);
                std::string type, ext;
                if (!(words >> type)) continue;
                // The first mention of an extension wins, as mailcap tools read the file.
                while (words >> ext) m_types.emplace(Lower(ext), type);
            }
        } else {
            for (auto [ext, type] : kBuiltIn) m_types.emplace(ext, type);
        }
    }
    if (extension.empty() || extension.front() != '.') return std::nullopt;
    auto found = m_types.find(Lower(extension.substr(1)));
    if (found == m_types.end()) return std::nullopt;
    return found->second;
}

}  // namespace tarvex::platform
