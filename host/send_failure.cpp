#include "host/send_failure.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tarvex::host {
namespace {

constexpr std::string_view kConnectFailed =
    "Winsock error - Failed to connect to server. Error number: ";
constexpr std::string_view kErrorNumber = "Error number: ";

// The reply code a failure is reported by: the error is the code alone, or the whole reply.
std::optional<int> ReplyCode(std::string_view error) {
    if (error.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::isdigit(static_cast<unsigned char>(error[i])) == 0) return std::nullopt;
    }
    if (error.size() > 3 && error[3] != ' ' && error[3] != '-' && error[3] != '\r' &&
        error[3] != '\n') {
        return std::nullopt;
    }
    return (error[0] - '0') * 100 + (error[1] - '0') * 10 + (error[2] - '0');
}

// The system's error number at the end of a socket failure's text.
std::optional<int> ErrorNumber(std::string_view error) {
    std::size_t at = error.rfind(kErrorNumber);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = error.substr(at + kErrorNumber.size());
    int number = 0;
    auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (problem != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// "Connection refused" as a sentence goes on: "connection refused".
std::string SystemWords(int number) {
    std::string words = std::strerror(number);
    if (!words.empty() && std::isupper(static_cast<unsigned char>(words[0])) != 0 &&
        (words.size() < 2 || std::islower(static_cast<unsigned char>(words[1])) != 0)) {
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
    return words;
}

std::string Where(const FailedSend& failed) {
    std::string where = failed.host;
    if (!failed.address.empty() && failed.address != failed.host) {
        where += " (" + failed.address + ")";
    }
    return where + " port " + std::to_string(failed.port);
}

// Each line of the reply, its line end dropped.
std::vector<std::string> ReplyLines(std::string_view reply) {
    std::vector<std::string> lines;
    while (!reply.empty()) {
        std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back("the server replied: " + std::string(line));
        if (end == std::string_view::npos) break;
        reply.remove_prefix(end + 1);
    }
    return lines;
}

int ReplyStatus(int code, DialogueStage stage) {
    if (code == 421) return kExitUnavailable;
    if (code >= 400 && code < 500) return kExitTemporary;
    if (code == 530 || code == 534 || code == 535 || code == 538 || stage == DialogueStage::Logon) {
        return kExitNoPermission;
    }
    if (stage == DialogueStage::Recipient) return kExitNoRecipient;
    if (stage == DialogueStage::Data || stage == DialogueStage::Message) return kExitDataRefused;
    return kExitUnavailable;
}

// The component's own texts for a send it would not start, and what they mean here.
struct KnownText {
    std::string_view text;
    int status;
};

constexpr KnownText kKnownTexts[] = {
    {"Server address string missing.", kExitUsage},
    {"From email address missing.", kExitUsage},
    {"Invalid From email address.", kExitUsage},
    {"To email address missing.", kExitUsage},
    {"Text of email is missing.", kExitUsage},
    {"Failed to resolve server IP address.", kExitNoHost},
    {"Password required.", kExitNoPermission},
    {"No Internet connection available. You must be online to send email.", kExitUnavailable},
    {"Internet connection is via proxy server. Unable to send email via proxy.", kExitUnavailable},
    {"Connection closed by server.", kExitTemporary},
};

// The component's TLS texts begin so; each says what it means here and what to do about it.
struct TlsText {
    std::string_view start;
    int status;
    std::string_view cause;  // empty: the text says it all
};

constexpr TlsText kTlsTexts[] = {
    // Who the server is could not be told: a matter of setting up trust, not of retrying.
    {"The server's certificate could not be verified", kExitConfig,
     "trust its authority with --trust-file FILE, or accept it unchecked with --no-verify"},
    {"The trust file ", kExitConfig, ""},
    {"The server answered in plain text", kExitConfig,
     "this port expects STARTTLS or no TLS: use --tls auto or --tls starttls, or port 465 for "
     "TLS from the first byte"},
    {"The server does not offer STARTTLS.", kExitUnavailable,
     "--tls starttls sends nothing without it; --tls auto would go on in plain text, with the "
     "password in the clear"},
    {"The server sent data after its 220 reply to STARTTLS", kExitUnavailable, ""},
    {"The TLS handshake failed", kExitUnavailable, ""},
    {"The server closed the connection during the TLS handshake.", kExitUnavailable, ""},
    {"TLS could not be set up", kExitUnavailable, ""},
    // The program runs without its TLS library until a send needs it.
    {"TLS is not available: the library ", kExitConfig,
     "install the Debian package libssl3, which provides it"},
    {"The TLS connection failed", kExitTemporary, ""},
    {"The server offers no sign-in with an access token", kExitNoPermission, ""},
    {"The connection to the server is not encrypted, so the password or token", kExitNoPermission,
     "use --tls starttls, or port 465 for TLS from the first byte; --allow-plain-auth sends it "
     "in the clear to a server you trust"},
};

}  // namespace

Diagnosis Diagnose(const FailedSend& failed, const EnvironmentLookup& environment) {
    std::string_view error = failed.error;
    if (std::optional<int> code = ReplyCode(error)) {
        Diagnosis diagnosis{ReplyStatus(*code, failed.stage), {}};
        // A bare code says nothing of why; the server's own words do.
        if (error.size() <= 3) diagnosis.causes = ReplyLines(failed.last_reply);
        return diagnosis;
    }
    if (error.starts_with(kConnectFailed)) {
        std::optional<int> number = ErrorNumber(error);
        Diagnosis diagnosis{number == ETIMEDOUT ? kExitTemporary : kExitUnavailable, {}};
        std::string line = "could not connect to " + Where(failed);
        if (number) line += ": " + SystemWords(*number);
        diagnosis.causes.push_back(std::move(line));
        return diagnosis;
    }
    if (error.starts_with("Winsock error - ")) {
        // Sending or receiving failed on a connection that was up: worth another try.
        Diagnosis diagnosis{kExitTemporary, {}};
        if (std::optional<int> number = ErrorNumber(error)) {
            diagnosis.causes.push_back("the connection to " + Where(failed) +
                                       " failed: " + SystemWords(*number));
        }
        return diagnosis;
    }
    for (const TlsText& known : kTlsTexts) {
        if (!error.starts_with(known.start)) continue;
        Diagnosis diagnosis{known.status, {}};
        if (!known.cause.empty()) diagnosis.causes.emplace_back(known.cause);
        return diagnosis;
    }
    for (const KnownText& known : kKnownTexts) {
        if (error != known.text) continue;
        Diagnosis diagnosis{known.status, {}};
        if (known.status == kExitNoHost) {
            diagnosis.causes.push_back("no address is known for the name " + failed.host);
        } else if (error == "Password required.") {
            diagnosis.causes.push_back(
                "the server asks for a logon: give --user NAME with --password-env VAR or "
                "--password-file FILE (or an account's password-file or password-command); on a "
                "terminal, --user alone asks for the password");
        } else if (error.starts_with("No Internet")) {
            diagnosis.causes.push_back(
                "no network interface other than loopback is up (tarvex probe shows it)");
        } else if (error.starts_with("Internet connection is via proxy")) {
            for (const char* name : {"all_proxy", "ALL_PROXY"}) {
                if (environment(name) != nullptr) {
                    diagnosis.causes.push_back(
                        std::string("the environment variable ") + name +
                        " is set, and the component does not send through a proxy; unset it "
                        "to send directly");
                }
            }
        }
        return diagnosis;
    }
    // A wait that ran out of time, whatever was awaited.
    if (error.starts_with("No connection to the server within ")) {
        return {kExitTemporary, {"could not connect to " + Where(failed) + ": no answer"}};
    }
    if ((error.find(" within ") != std::string_view::npos &&
         error.find(" seconds") != std::string_view::npos) ||
        error.starts_with("The server took no data for ")) {
        return {kExitTemporary, {}};
    }
    return {kExitUnavailable, {}};
}

}  // namespace tarvex::host
