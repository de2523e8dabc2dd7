#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/linux.h"

namespace tarvex::platform {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The next word of a line, taken off its front: words are parted by white space, as a stream
// in the classic locale reads them.
std::string_view NextWord(std::string_view& line) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t start = 0;
    while (start < line.size() && space(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !space(line[end])) ++end;
    std::string_view word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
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
        std::ifstream file(m_path, std::ios::binary);
        if (file) {
            std::ostringstream whole;
            whole << file.rdbuf();
            m_text = std::move(whole).str();
            m_read = true;
        }
    }
    if (extension.empty() || extension.front() != '.') return std::nullopt;
    const std::string wanted = Lower(extension.substr(1));
    auto known = m_answers.find(wanted);
    if (known == m_answers.end()) known = m_answers.emplace(wanted, Find(wanted)).first;
    return known->second;
}

// The file is searched for each new extension rather than parsed whole into a table: a
// message names a few, and parsing the whole file cost milliseconds at every start.
std::optional<std::string> MimeTypesFile::Find(const std::string& wanted) const {
    if (!m_read) {
        for (auto [ext, type] : kBuiltIn) {
            if (wanted == ext) return type;
        }
        return std::nullopt;
    }
    // The first mention of an extension wins, as mailcap tools read the file.
    for (std::string_view rest = m_text; !rest.empty();) {
        std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty() || line[0] == '#') continue;
        std::string_view type = NextWord(line);
        for (std::string_view ext; !(ext = NextWord(line)).empty();) {
            if (ext.size() == wanted.size() && Lower(ext) == wanted) return std::string(type);
        }
    }
    return std::nullopt;
}

}  // namespace tarvex::platform
