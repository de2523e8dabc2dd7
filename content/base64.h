#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tarvex::content {

// Length of the Base64 text of n bytes; with wrap, the CR LF between lines of 76 included.
std::size_t Base64Length(std::size_t n, bool wrap);
// Appends the Base64 of bytes to out, growing it once by exactly Base64Length. A text made of
// several appends is the text of their joined bytes when every append but the last has whole
// lines (a multiple of kBase64LineBytes) and, with wrap, a CR LF goes between them.
void AppendBase64(std::string& out, std::string_view bytes, bool wrap);
// The same for a file's `size` bytes, read through `read` by ranges of whole lines; a large
// file is shared among a few threads, each encoding its own lines straight into their place.
// From the first read that comes up short on, the bytes read as zeros, as in one pass.
void AppendBase64(std::string& out, std::uint64_t size, const platform::FileSystem::RangeRead& read,
                  bool wrap);
// The same with the number of threads given (1: this one alone); the text is the same whatever
// the number.
void AppendBase64(std::string& out, std::uint64_t size, const platform::FileSystem::RangeRead& read,
                  bool wrap, std::size_t threads);
// The same with the number of threads chosen by the size, telling `progress` how far the text
// is final, in order, as it goes (from one thread at a time; the last call gives out's whole
// length): another thread may read out's bytes up to there, through a pointer taken before,
// while the rest is encoded. out must have the room for the text reserved already.
void AppendBase64(std::string& out, std::uint64_t size, const platform::FileSystem::RangeRead& read,
                  bool wrap, const std::function<void(std::size_t)>& progress);
// How many threads a file of `size` bytes is encoded with: one below a few MiB, where starting
// threads costs more than they save; above, one a processor but at most eight, beyond which
// the memory's bandwidth is spent.
std::size_t EncodeThreads(std::uint64_t size);
inline constexpr std::uint64_t kThreadedFrom = std::uint64_t{4} << 20;
inline constexpr std::size_t kMostThreads = 8;
// Writes the Base64 of bytes at out in lines of 76 characters with CR LF between them, and one
// after the last where more follows, and returns the end: one stretch of a text written in
// several, each but the last of whole lines (a multiple of kBase64LineBytes). out has room for
// Base64Length(bytes.size(), true) + 2.
char* EncodeWrappedLines(std::string_view bytes, char* out, bool more);
// The bytes of one wrapped line.
inline constexpr std::size_t kBase64LineBytes = 57;

// Base64 of bytes; with wrap, CR LF after every 76th character except the last one.
std::string Base64Encode(std::string_view bytes, bool wrap);
// Base64 of a text's bytes in the system code page.
std::string Base64EncodeText(std::string_view text, bool wrap);
// Base64 of a whole file; a file that cannot be opened encodes as no bytes.
std::string Base64EncodeFile(platform::FileSystem& files, const std::string& path, bool wrap);
// The decoder the dialogue applies to a 334 challenge, with its quirks: characters outside
// the alphabet ("=" too) count as 64, a trailing incomplete group is ignored, and the pad
// count comes from the last two characters of the whole text. Returns text.
std::string Base64Decode(std::string_view text);

}  // namespace tarvex::content
