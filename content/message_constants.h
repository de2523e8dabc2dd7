#pragma once

#include <string_view>

namespace tarvex::content {

// The fixed texts shared by the transmitted message and the test message file.
inline constexpr std::string_view kOuterBoundary = "Boundary_A_3435FE2_6617A_AA";
inline constexpr std::string_view kInnerBoundary = "Boundary_B_3435FE2_6617B_BB";
// Around an HTML message's part when it has attachments too.
inline constexpr std::string_view kMixedBoundary = "Boundary_C_3435FE2_6617C_CC";
inline constexpr std::string_view kQuoteMark = "\"";
inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kQuotedPrintableLine =
    "Content-Transfer-Encoding: quoted-printable\r\n";
inline constexpr std::string_view kMailerLine = "X-Mailer: Tarvex from Orlund\r\n";

// The plain-text alternative of every HTML message.
inline constexpr std::string_view HtmlNotice() {
    return "This is an HTML webpage email.\r\n"
           "If you do not see it try selecting View -> Message as HTML\r\n"
           "or View -> Message Body -> As Original HTML\r\n"
           "from the menu of your email program.\r\n"
           "\r\n";
}

}  // namespace tarvex::content
