#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "content/message_options.h"

// Texts written into header lines: the subject, display names and file names.

namespace tarvex::content {

inline constexpr std::size_t kMaxHeaderLine = 78;
inline constexpr std::size_t kMaxEncodedWord = 75;

// RFC 2047 encoded-words ("=?utf-8?B?...?=", "=?iso-8859-1?B?...?=") of a UTF-8 text in the
// charset's bytes, each holding whole characters and at most 75 characters long, separated by
// CR LF TAB wherever the next word would take the line past 78 characters; column is where
// the first word starts. An empty text gives "".
std::string EncodedWords(std::string_view text, std::size_t column,
                         Charset charset = Charset::Utf8);

// An ASCII text as it stands after a header's name, starting at column: as it is while its
// line keeps within 998 octets; otherwise folded in front of blanks (lines of about 78), and
// when a run between blanks is too long for any line, all of it as encoded-words.
std::string FoldedText(std::string_view text, std::size_t column, Charset charset);

// What follows "Subject: ": a non-ASCII subject as encoded-words in the message's charset, an
// ASCII one as FoldedText leaves it.
std::string SubjectValue(std::string_view subject, const MessageOptions& options);

// Whether a display name holds an RFC 5322 special and so must be written as a quoted string.
bool NeedsQuoting(std::string_view name);
// The name as a quoted string, with '"' and '\' escaped.
std::string QuotedString(std::string_view text);

// "display <address>" as written after "From: " or in the list after "To: "; column is where
// it starts on its line. A name with specials is quoted; a non-ASCII name is written as
// encoded-words in the message's charset, and so is one too long for its line. Without a name,
// or with a name that is the address itself (the stand-in for a missing name), the mailbox is
// "<address>" alone.
std::string MailboxValue(std::string_view display, std::string_view address,
                         const MessageOptions& options, std::size_t column);

// Adds a mailbox (MailboxValue) to the value of a list header being built, To, Cc or Reply-To:
// after ",\r\n\t" when the list holds one already. first_column is where the list's first
// mailbox starts, after the header's name and ": ".
void AppendMailbox(std::string& list, std::string_view display, std::string_view address,
                   const MessageOptions& options, std::size_t first_column);

// A file name as it may stand in a part header, as UTF-8 text (a name that is not UTF-8 is
// read as code page bytes), with CR, LF, NUL and every other control character removed.
// UTF-8 names without them are returned unchanged.
std::string SafeFileName(std::string_view name);

// The parameter that names a file in a part header, after "\t" and without a line end, for a
// name already made safe: `Name="..."` with '"' and '\' escaped; a non-ASCII name, or one
// whose line would pass 998 octets, as encoded-words in the message's charset inside the
// quotes. attribute is the parameter's name as written ("Name").
std::string NameParameter(std::string_view attribute, std::string_view safe_name,
                          const MessageOptions& options);
// The file name parameter of Content-Disposition, after "\t" and without a final line end: as
// NameParameter, except that a non-ASCII or overlong name is written per RFC 2231 in the
// message's charset (`Filename*=utf-8''%C3%BC...`, `Filename*=iso-8859-1''%FC...`),
// continued over numbered sections (`Filename*0*=`) when one line would pass 78 characters.
std::string FileNameParameter(std::string_view attribute, std::string_view safe_name,
                              const MessageOptions& options);

}  // namespace tarvex::content
