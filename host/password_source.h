#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/cli_options.h"
#include "platform/secrets.h"

namespace tarvex::host {

// Asks a person for a password without showing what they type.
class PasswordPrompt {
  public:
    virtual ~PasswordPrompt() = default;
    virtual bool Available() = 0;
    // The line typed, without its line end; nothing when the input ended or failed.
    virtual std::optional<std::string> Ask(std::string_view prompt) = 0;
};

// A prompt on a terminal: reads from in with echo off, writes the prompt to out.
class TerminalPrompt final : public PasswordPrompt {
  public:
    TerminalPrompt(int in, int out) : m_in(in), m_out(out) {}
    bool Available() override;
    std::optional<std::string> Ask(std::string_view prompt) override;

  private:
    int m_in;
    int m_out;
};

// The password to give the Mailer (nothing: leave it unset), or why it cannot be had and
// the status to exit with.
// Every copy wipes its password when it goes, so none is left in freed memory.
struct PasswordOutcome {
    std::optional<std::string> password;
    std::string error;
    int status = kExitSuccess;
    bool ok() const { return error.empty(); }
    ~PasswordOutcome() {
        if (password) platform::WipeSecret(*password);
    }
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// The first line of a text, without its line end (LF or CR LF).
std::string FirstLine(std::string_view text);

// How long a password command has to write its line and exit when the send has no --timeout.
inline constexpr double kCommandSeconds = 30;

// Which secret a command writes: its errors name the account key and the secret.
enum class SecretKind { Password, Token };

// The first line `/bin/sh -c command` writes (at most kFirstLineLimit bytes), or why there is
// none: the command exited with another status than 0 or wrote an empty line (the first line
// of its standard error is quoted), or wrote nothing within timeout_seconds. Its output is
// closed once the line is in, and a command still running at the time limit is killed.
PasswordOutcome SecretFromCommand(const std::string& command, double timeout_seconds,
                                  SecretKind kind);
inline PasswordOutcome PasswordFromCommand(const std::string& command,
                                           double timeout_seconds = kCommandSeconds) {
    return SecretFromCommand(command, timeout_seconds, SecretKind::Password);
}

// From --password-env, --password-file or an account's password-command; otherwise, with
// --user and no --bypass-password, from the prompt when one is available; otherwise none.
PasswordOutcome ObtainPassword(const SendOptions& options, const EnvironmentLookup& environment,
                               PasswordPrompt& prompt);

// The access token from --token-env, --token-file or --token-command (an account's
// token-command); none without any. A dry run runs no command.
PasswordOutcome ObtainToken(const SendOptions& options, const EnvironmentLookup& environment);

}  // namespace tarvex::host
