#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::host {

// The message on standard input as sendmail takes it: everything up to the end of the input,
// or, when dots end it, up to a line that is a lone "." (which is no part of it).
std::string TakeMessage(std::string input, bool dots_end_input);
// Where the first line that is a lone "." (LF or CR LF after it) begins, looking at the lines
// that begin at or after from; nothing while there is none, or while the last line may
// still become one.
std::optional<std::size_t> LoneDotLine(std::string_view text, std::size_t from = 0);

// The addresses of a header value as RFC 5322 writes them: mailboxes separated by commas,
// with display names, quoted strings, comments and groups; each address once.
std::vector<std::string> HeaderAddresses(std::string_view value);

// A message's header lines, with what sendmail reads from them and does to them.
class HeaderBlock {
  public:
    explicit HeaderBlock(std::string message);

    // Every value of the fields of this name (matched without regard to case), unfolded.
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const { return !Values(name).empty(); }
    // Takes out every field of this name, its continuation lines with it.
    void Remove(std::string_view name);
    // Adds a field at the end of the header, in the line ends the message uses; value is
    // what follows "Name: ".
    void Add(std::string_view name, std::string_view value);

    // The message with the header as it now stands and the body untouched.
    std::string Message() &&;

  private:
    std::vector<std::string> m_fields;  // each field whole: its lines with their line ends
    std::string m_rest;                 // the blank line and the body, as they came
    std::string m_line_end = "\n";
};

}  // namespace tarvex::host
