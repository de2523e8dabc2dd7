#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::content {

// The one case folding of the code base: ASCII letters and the Latin-1 letters in UTF-8 to
// lower case. The result has the length of the text, so positions carry over.
std::string FoldCase(std::string_view text);

// Replaces occurrences of find in text, matched without regard to letter case (as FoldCase);
// the replacement is written as given. With first_only, at most one.
std::string ReplaceCaseless(std::string_view text, std::string_view find,
                            std::string_view replacement, bool first_only = false);
// The same on a text of its own, which is left as it is (not copied) when nothing matches.
void ReplaceCaselessIn(std::string& text, std::string_view find, std::string_view replacement,
                       bool first_only = false);

// Several replacements made in one pass over the text, as ReplaceCaseless makes each: what
// making them one after another gives, when no replacement can make or break a match of
// another's find and no two finds can overlap (the caller's to know of its finds).
struct CaselessReplacement {
    std::string_view find;
    std::string_view replacement;
    bool first_only = false;
};
struct CaselessMatch {
    std::size_t at;  // in the text
    const CaselessReplacement* replacement;
};
// Where the finds match, in text order.
std::vector<CaselessMatch> MatchCaseless(std::string_view text,
                                         std::span<const CaselessReplacement> replacements);

// Whether text holds find, or equals other, without regard to letter case (as FoldCase).
bool ContainsCaseless(std::string_view text, std::string_view find);
bool EqualsCaseless(std::string_view text, std::string_view other);

// Leading and trailing space characters removed, nothing else.
std::string_view TrimSpaces(std::string_view text);

}  // namespace tarvex::content
