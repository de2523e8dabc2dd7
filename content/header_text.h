#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "content/message_options.h"

// Texts written into header lines: the subject, display names and file names.

namespace tarvex::content {

inline constexpr std::size_t kMaxHeaderLine = 78;
inline constexpr std::size_t kMaxEncodedWord = 75;

// RFC 2047 encoded-words ("=?utf-8?B?...?=") of a UTF-8 text, each holding whole characters
// and at most 75 characters long, separated by CR LF TAB wherever the next word would take
// the line past 78 characters; column is where the first word starts. An empty text gives "".
std::string EncodedWords(std::string_view text, std::size_t column);

// What follows "Subject: ": in Utf8 mode a non-ASCII subject as encoded-words, otherwise
// the subject as it is.
std::string SubjectValue(std::string_view subject, const MessageOptions& options);

// Whether a display name holds an RFC 5322 special and so must be written as a quoted string.
bool NeedsQuoting(std::string_view name);
// The name as a quoted string, with '"' and '\' escaped.
std::string QuotedString(std::string_view text);

// "display <address>" as written after "From: " or in the list after "To: "; column is where
// it starts on its line. A name with specials is quoted; in Utf8 mode a non-ASCII name is
// written as encoded-words. An empty name, or a name that is the address itself (the stand-in
// for a missing name), is written as it is.
std::string MailboxValue(std::string_view display, std::string_view address,
                         const MessageOptions& options, std::size_t column);

// A file name as it may stand in a part header: CR, LF, NUL and every other control
// character removed. Names without them are returned unchanged.
std::string SafeFileName(std::string_view name);

// The parameter that names a file in a part header, after "\t" and without a line end, for a
// name already made safe: `Name="..."` with '"' and '\' escaped; in Utf8 mode a non-ASCII name
// as encoded-words inside the quotes. attribute is the parameter's name as written ("Name").
std::string NameParameter(std::string_view attribute, std::string_view safe_name,
                          const MessageOptions& options);
// The file name parameter of Content-Disposition, after "\t" and without a final line end: as
// NameParameter, except that in Utf8 mode a non-ASCII name is written per RFC 2231
// (`Filename*=utf-8''%C3%BC...`), continued over numbered sections (`Filename*0*=`) when
// one line would pass 78 characters.
std::string FileNameParameter(std::string_view attribute, std::string_view safe_name,
                              const MessageOptions& options);

}  // namespace tarvex::content
