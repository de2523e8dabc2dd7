#include "content/prepare.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "content/base64.h"
#include "content/codepage.h"
#include "content/header_text.h"
#include "content/header_values.h"
#include "content/message_constants.h"
#include "content/text_match.h"
#include "platform/memory.h"

namespace tarvex::content {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
// The longest content type the lookup may give; a longer one counts as unreadable.
constexpr std::size_t kMaxContentType = 254;

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The last count characters (not bytes) of a UTF-8 text, the whole text when it is shorter.
std::string_view LastCharacters(std::string_view text, std::size_t count) {
    std::size_t at = text.size();
    while (count > 0 && at > 0) {
        --at;
        if (!IsContinuationByte(text[at])) --count;
    }
    return text.substr(at);
}

std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += IsContinuationByte(c) ? 0 : 1;
    return count;
}

bool EqualsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != upper[i]) return false;
    }
    return true;
}

// Folders are read as not being files, whatever else they are.
bool FileExists(platform::FileSystem& files, const std::string& path) {
    std::optional<platform::FileAttributes> attributes = files.Attributes(path);
    return attributes && !attributes->directory;
}

// What the part headers need besides the file itself.
struct PartContext {
    std::string_view boundary;
    const MessageOptions& options;
    std::string_view id_seed;  // "" : random content identifiers
};

// safe_name is the file name without the characters a header line cannot carry.
std::string PartHeaderStart(std::string_view content_type, std::string_view safe_name,
                            const PartContext& context) {
    std::string header;
    header.append("--").append(context.boundary).append(kCrLf);
    header.append("Content-Type: ").append(content_type).append(";").append(kCrLf);
    header.append("\t").append(NameParameter("Name", safe_name, context.options));
    header.append(kCrLf).append("Content-Transfer-Encoding: base64").append(kCrLf);
    return header;
}

// Also points the body's references to the image at its new content identifier. The body
// refers to the name as the list gave it; every header text comes from the safe name.
// The image's number among the parts, from 1, is the position its identifier is derived from.
// The content type the types table gives the name's extension, or nothing.
std::optional<std::string> TableType(const std::string& safe_name, platform::MimeTypes& mime) {
    std::size_t dot = safe_name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::optional<std::string> found = mime.ContentType(safe_name.substr(dot));
    if (!found || found->empty() || found->size() > kMaxContentType) return std::nullopt;
    return found;
}

// An image's type: the table's where it names an image type ("image/jpeg" for ".jpg",
// "image/svg+xml"), otherwise "image/" and the subtype the name itself gives.
std::string ImageType(const std::string& safe_name, platform::MimeTypes& mime) {
    std::optional<std::string> found = TableType(safe_name, mime);
    constexpr std::string_view kImage = "image/";
    if (found && EqualsCaseless(std::string_view(*found).substr(0, kImage.size()), kImage)) {
        return *found;
    }
    return "image/" + ImageSubtype(safe_name);
}

std::string ImagePartHeader(std::string_view file_name, std::size_t image, std::string& body,
                            platform::Platform& platform, const PartContext& context) {
    const std::string safe_name = SafeFileName(file_name);
    std::string content_id =
        UniqueId(platform.guids, platform.hmac, context.id_seed, ContentIdPosition(image));
    if (content_id.empty()) {
        content_id = safe_name;
    } else {
        ReplaceCaselessIn(body, "cid:" + std::string(file_name), "cid:" + content_id);
        // A body read from the code page refers to such a name by its characters.
        if (!IsUtf8(file_name)) {
            ReplaceCaselessIn(body, "cid:" + FromCodePage(file_name), "cid:" + content_id);
        }
    }
    std::string header = PartHeaderStart(ImageType(safe_name, platform.mime), safe_name, context);
    header.append("Content-ID: <").append(content_id).append(">").append(kCrLf);
    header.append(kCrLf);
    return header;
}

std::string AttachmentPartHeader(std::string_view file_name, platform::MimeTypes& mime,
                                 const PartContext& context) {
    const std::string safe_name = SafeFileName(file_name);
    std::string content_type = TableType(safe_name, mime).value_or(std::string(kOctetStream));
    std::string header = PartHeaderStart(content_type, safe_name, context);
    header.append("Content-Disposition: attachment;").append(kCrLf);
    header.append("\t").append(FileNameParameter("Filename", safe_name, context.options));
    header.append(kCrLf).append(kCrLf);
    return header;
}

// One complete part in wire bytes: the header, the file's Base64 in lines, CR LF CR LF. A
// large kept one is encoded in the background, so that a send need not wait for it to begin.
// A file that cannot be opened gives the header and no bytes.
FilePart MakeFilePart(std::string_view header, const std::string& path, platform::FileSystem& files,
                      Charset charset, FileParts kind) {
    std::string part = ToCharset(header, charset);
    std::shared_ptr<const platform::OpenFile> file = files.Open(path);
    if (kind == FileParts::Streamed && file) return FilePart::Streamed(std::move(part), path, file);
    if (file && file->Size() >= kThreadedFrom) return FilePart::Encoding(std::move(part), file);
    if (file) return FilePart::Encoded(std::move(part), *file);
    part.append(kCrLf).append(kCrLf);
    return FilePart(std::move(part));
}

}  // namespace

std::string_view FileNameOf(std::string_view entry) {
    std::size_t separator = entry.find_last_of("/\\");
    return separator == std::string_view::npos ? entry : entry.substr(separator + 1);
}

std::string ImageSubtype(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = file_name.substr(dot + 1);
        if (CharacterCount(extension) != 3) {
            return EqualsUpper(extension, "JPEG") ? "jpg" : std::string(extension);
        }
    }
    std::string_view last = LastCharacters(file_name, 3);
    return EqualsUpper(last, "PEG") ? "jpg" : std::string(last);
}

std::string PrepareHtml(std::string_view html) {
    const std::string quote(kQuoteMark);
    const std::string src = "SRC=" + quote;
    const std::string background = "BACKGROUND=" + quote;
    const std::string src_cid = src + "cid:";
    const std::string background_cid = background + "cid:";
    // None of these finds can overlap another, or match across what another puts in (only
    // the first two hold a quote mark, and only at their ends), so they are found in one pass
    // and the body is built once.
    const CaselessReplacement replacements[] = {
        {src, src_cid},
        {background, background_cid, true},
        {"background-image: url(", "background-image: url(cid:", true},
    };
    std::string_view text = TrimSpaces(html);
    std::vector<CaselessMatch> matches = MatchCaseless(text, replacements);
    // The last step, for which letter case plays no part: every '=' of the result is
    // written =3D.
    auto equals = [](std::string_view piece) {
        return static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '='));
    };
    std::size_t size = text.size() + 2 * equals(text);
    for (const CaselessMatch& match : matches) {
        const CaselessReplacement& made = *match.replacement;
        size += made.replacement.size() + 2 * equals(made.replacement);
        size -= made.find.size() + 2 * equals(text.substr(match.at, made.find.size()));
    }
    std::string prepared;
    prepared.reserve(size);
    platform::PreferLargePages(prepared.data(), prepared.capacity());
    auto append = [&prepared](std::string_view piece) {
        for (std::size_t at; (at = piece.find('=')) != std::string_view::npos;) {
            prepared.append(piece.substr(0, at)).append("=3D");
            piece.remove_prefix(at + 1);
        }
        prepared.append(piece);
    };
    std::size_t from = 0;
    for (const CaselessMatch& match : matches) {
        append(text.substr(from, match.at - from));
        append(match.replacement->replacement);
        from = match.at + match.replacement->find.size();
    }
    append(text.substr(from));
    return prepared;
}

namespace {

// "" when no boundary's text occurs in any of the texts; otherwise "_" and 16 hex digits,
// random, that occur in none.
std::string SuffixFor(std::initializer_list<std::string_view> texts,
                      std::initializer_list<std::string_view> boundaries,
                      platform::GuidSource& guids) {
    auto collides = [&](const std::string& suffix) {
        for (std::string_view boundary : boundaries) {
            std::string text = std::string(boundary) + suffix;
            for (std::string_view searched : texts) {
                if (searched.find(text) != std::string_view::npos) return true;
            }
        }
        return false;
    };
    if (!collides("")) return {};
    // Without a random source the suffix comes from a counter; the body was written before
    // it, so a few tries find one it does not hold.
    for (std::uint64_t attempt = 0;; ++attempt) {
        std::optional<platform::Guid> guid = guids.NewGuid();
        std::uint64_t value = 0;
        if (guid) {
            for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | (*guid)[i];
        }
        value ^= attempt * 0x9E3779B97F4A7C15ull;
        std::string suffix = "_";
        for (int shift = 60; shift >= 0; shift -= 4) {
            suffix.push_back("0123456789ABCDEF"[(value >> shift) & 0xF]);
        }
        if (!collides(suffix)) return suffix;
    }
}

// Calls each(path) for every entry of a "*"-separated list, trimmed.
template <typename Each>
void ForEachListed(std::string_view list, Each each) {
    list = TrimSpaces(list);
    if (list.empty()) return;
    for (std::size_t start = 0;;) {
        std::size_t star = list.find('*', start);
        std::size_t length = star == std::string_view::npos ? star : star - start;
        each(std::string(TrimSpaces(list.substr(start, length))));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
}

}  // namespace

std::string BoundarySuffixFor(std::string_view body, std::string_view file_list,
                              platform::GuidSource& guids) {
    return SuffixFor({body, file_list}, {kOuterBoundary, kInnerBoundary}, guids);
}

PreparedMessage PrepareMessage(std::string body, std::string_view file_list, bool plain_text,
                               platform::Platform& platform, const MessageOptions& options,
                               std::string_view id_seed, const MessageAdditions& additions,
                               FileParts parts) {
    PreparedMessage prepared;
    prepared.body = plain_text ? std::move(body) : PrepareHtml(body);
    prepared.charset = options.charset;
    if (!plain_text) prepared.text_body = additions.text_body;

    std::string_view list = TrimSpaces(file_list);
    std::string_view attachments = TrimSpaces(additions.attachment_list);
    prepared.boundary_suffix =
        attachments.empty() && additions.attachment_files.empty()
            ? SuffixFor({prepared.body, list, prepared.text_body}, {kOuterBoundary, kInnerBoundary},
                        platform.guids)
            : SuffixFor({prepared.body, list, prepared.text_body, attachments},
                        {kOuterBoundary, kInnerBoundary, kMixedBoundary}, platform.guids);
    const std::string boundary = prepared.OuterBoundary();
    const PartContext context{boundary, options, id_seed};
    auto add_listed = [&](const std::string& path) {
        if (!FileExists(platform.files, path)) return;
        std::string_view file_name = FileNameOf(path);
        // The header comes first, so an image's references are rewritten before it is read.
        std::string header = plain_text ? AttachmentPartHeader(file_name, platform.mime, context)
                                        : ImagePartHeader(file_name, prepared.file_parts.size(),
                                                          prepared.body, platform, context);
        prepared.file_parts.push_back(
            MakeFilePart(header, path, platform.files, options.charset, parts));
    };
    ForEachListed(list, add_listed);
    for (const std::string& path : additions.listed_files) add_listed(path);
    // Beside an HTML message's images the attachments are parts of the mixed part around it;
    // in plain-text mode they are more of the mixed layout's files.
    const std::string mixed = plain_text ? boundary : prepared.MixedBoundary();
    const PartContext attachment_context{mixed, options, id_seed};
    auto add_attachment = [&](const std::string& path) {
        if (!FileExists(platform.files, path)) return;
        std::string header =
            AttachmentPartHeader(FileNameOf(path), platform.mime, attachment_context);
        prepared.file_parts.push_back(
            MakeFilePart(header, path, platform.files, options.charset, parts));
        if (!plain_text) ++prepared.attachments;
    };
    ForEachListed(attachments, add_attachment);
    for (const std::string& path : additions.attachment_files) add_attachment(path);
    return prepared;
}

}  // namespace tarvex::content
