#include "host/cli_commands.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include "automation/runtime.h"
#include "content/text_match.h"
#include "engine/engine.h"
#include "host/input_file.h"
#include "host/progress.h"
#include "host/scripted_mailer.h"

namespace tarvex::host {
namespace {

using automation::AutomationError;
using automation::Variant;

// The component leaves out, without a word, every entry that names no file; a person at a
// command line should hear of it.
void WarnOfMissingFiles(const std::string& command, const std::string& list,
                        platform::FileSystem& files, std::ostream& err) {
    std::string_view rest = list;
    while (true) {
        std::size_t star = rest.find('*');
        std::string entry(content::TrimSpaces(rest.substr(0, star)));
        if (!entry.empty()) {
            std::optional<platform::FileAttributes> attributes = files.Attributes(entry);
            if (!attributes || attributes->directory) {
                err << command << ": warning: " << entry << " is not a file; it is left out\n";
            }
        }
        if (star == std::string_view::npos) break;
        rest.remove_prefix(star + 1);
    }
}

// The body text: --body, --body-file, or none (the component then says it is missing).
std::optional<std::string> ReadBody(const std::string& command, const ContentOptions& content,
                                    std::ostream& err) {
    if (!content.body_file) return content.body.value_or(std::string());
    InputFile file = ReadInput(*content.body_file);
    if (!file.content) err << command << ": --body-file: " << file.error << "\n";
    return std::move(file.content);
}

void PutIfGiven(ScriptedMailer& mailer, std::string_view member,
                const std::optional<std::string>& value) {
    if (value) mailer.Put(member, Variant(*value));
}

// Mode first: the mode in force when the body is prepared decides how it is prepared.
void Prepare(ScriptedMailer& mailer, const ContentOptions& content, std::string body) {
    if (content.html) mailer.Put("PlainText", Variant(false));
    PutIfGiven(mailer, "Server", content.server);
    PutIfGiven(mailer, "Subject", content.subject);
    std::vector<Variant> args{Variant(std::move(body)), Variant(content.files.value_or(""))};
    Variant result;
    mailer.Call("PrepareEmail", args, result);
}

void Report(std::ostream& err, const std::string& command, const AutomationError& error) {
    err << command << ": " << error.description << " (error " << error.number << ")\n";
}

std::uint64_t PreparedSize(const content::PreparedMessage& prepared) {
    std::uint64_t size = prepared.MessageBody.size();
    for (const std::string& part : prepared.FileParts) size += part.size();
    // The header block, the layout's own lines and the dialogue's commands.
    return size + 2048;
}

// The progress line on a terminal, redrawn in place and wiped before anything else is
// written there.
class ProgressLine {
  public:
    ProgressLine(std::ostream& err, bool shown) : m_err(err), m_shown(shown) {}

    void Update(std::uint64_t accepted, std::uint64_t total) {
        if (!m_shown || accepted == m_drawn) return;
        auto now = std::chrono::steady_clock::now();
        if (m_drawn != 0 && now - m_last < std::chrono::milliseconds(100)) return;
        m_err << "\r" << ProgressText(accepted, total) << "\x1b[K" << std::flush;
        m_drawn = accepted;
        m_last = now;
    }
    void Clear() {
        if (m_drawn != 0) m_err << "\r\x1b[K" << std::flush;
        m_drawn = 0;
    }

  private:
    std::ostream& m_err;
    bool m_shown;
    std::uint64_t m_drawn = 0;
    std::chrono::steady_clock::time_point m_last;
};

// The same services with the socket layer counted.
platform::Platform Counted(platform::Platform& platform, CountingSocketLayer& sockets) {
    return {sockets,        platform.loop,  platform.connection, platform.os,      platform.files,
            platform.clock, platform.guids, platform.mime,       platform.identity};
}

}  // namespace

int RunSend(const SendOptions& options, platform::Platform& platform, CommandIo& io) {
    const std::string command = "tarvex send";
    PasswordOutcome password = ObtainPassword(options, io.environment, io.prompt);
    if (!password.ok()) {
        io.err << command << ": " << password.error << "\n";
        return kExitUsage;
    }
    std::optional<std::string> body = ReadBody(command, options.content, io.err);
    if (!body) return kExitUsage;

    CountingSocketLayer sockets(platform.sockets);
    platform::Platform counted = Counted(platform, sockets);
    automation::Runtime runtime(counted);
    std::optional<AutomationError> refused;
    std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
    if (!mailer) {
        Report(io.err, command, *refused);
        return kExitFailed;
    }
    std::weak_ptr<engine::Engine> engine = runtime.AcquireEngine();

    // The traffic report is the progress when it is on; the two would garble each other.
    ProgressLine progress(io.err, io.terminal && !options.verbose);
    if (options.verbose) {
        mailer->OnTalk([&io](const std::string& text) { io.err << text << std::flush; });
        mailer->Put("Verbose", Variant(true));
    }
    PutIfGiven(*mailer, "Port", options.port);
    PutIfGiven(*mailer, "FromEmail", options.from);
    PutIfGiven(*mailer, "FromName", options.from_name);
    PutIfGiven(*mailer, "ToEmail", options.to);
    PutIfGiven(*mailer, "ToName", options.to_name);
    PutIfGiven(*mailer, "UserName", options.user);
    PutIfGiven(*mailer, "Password", password.password);
    if (options.bypass_password) mailer->Put("BypassPassword", Variant(true));
    if (options.content.files) {
        WarnOfMissingFiles(command, *options.content.files, platform.files, io.err);
    }
    Prepare(*mailer, options.content, std::move(*body));

    std::uint64_t total = 0;
    if (std::shared_ptr<engine::Engine> shared = engine.lock()) {
        total = PreparedSize(*shared->State().Prepared);
    }
    std::vector<Variant> no_args;
    Variant no_result;
    mailer->Call("Send", no_args, no_result);

    // Beyond a year a limit is no limit; the clock's range ends not far after.
    double seconds = std::min(options.timeout_seconds, 366.0 * 24 * 3600);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    PumpResult pumped = PumpUntil(
        counted.loop, [&mailer] { return mailer->Finished().has_value(); }, deadline,
        [&] { progress.Update(sockets.Accepted(), total); });
    progress.Clear();

    switch (pumped) {
        case PumpResult::Finished: {
            const Outcome& outcome = *mailer->Finished();
            if (outcome.success) {
                if (io.terminal) {
                    io.err << command << ": sent; the server accepted the message ("
                           << FormatBytes(sockets.Accepted()) << " transmitted)\n";
                }
                return kExitSuccess;
            }
            // A server's reply brings its own line end.
            std::string_view error = outcome.error;
            while (error.ends_with('\n') || error.ends_with('\r')) error.remove_suffix(1);
            io.err << command << ": " << (error.empty() ? "the send failed" : error) << "\n";
            return kExitFailed;
        }
        case PumpResult::TimedOut:
            io.err << command << ": no outcome within " << options.timeout_seconds
                   << " seconds; the send was abandoned\n";
            return kExitFailed;
        case PumpResult::Stalled:
            io.err << command << ": the connection ended without an outcome\n";
            return kExitFailed;
    }
    return kExitFailed;
}

int RunTest(const TestOptions& options, platform::Platform& platform, CommandIo& io) {
    const std::string command = "tarvex test";
    std::optional<std::string> body = ReadBody(command, options.content, io.err);
    if (!body) return kExitUsage;

    automation::Runtime runtime(platform);
    std::optional<AutomationError> refused;
    std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
    if (!mailer) {
        Report(io.err, command, *refused);
        return kExitFailed;
    }
    mailer->Put("TestPathFolder", Variant(options.folder));
    if (options.content.files) {
        WarnOfMissingFiles(command, *options.content.files, platform.files, io.err);
    }
    Prepare(*mailer, options.content, std::move(*body));

    std::vector<Variant> args{Variant(std::string())};
    Variant code;
    mailer->Call("SendTest", args, code);
    const std::int32_t* written = code.Get<std::int32_t>();
    if (written != nullptr && *written == 0) {
        std::string path = options.folder;
        if (!path.ends_with('/')) path.push_back('/');
        io.out << path << "TestEmail.eml\n";
        return kExitSuccess;
    }
    automation::Converted<std::string> error = args[0].ToText();
    std::string text = error ? *error : std::string();
    io.err << command << ": " << (text.empty() ? "the file was not written" : text) << "\n";
    return kExitFailed;
}

int RunProbe(platform::Platform& platform, CommandIo& io) {
    automation::Runtime runtime(platform);
    std::optional<AutomationError> refused;
    std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
    if (!mailer) {
        Report(io.err, "tarvex probe", *refused);
        return kExitFailed;
    }
    auto line = [&](const char* key, std::string_view member) {
        Variant value;
        std::optional<AutomationError> error = mailer->Get(member, value);
        automation::Converted<bool> flag = value.ToBool();
        if (error || !flag) return false;
        io.out << key << "=" << (*flag ? "true" : "false") << "\n";
        return true;
    };
    if (!line("online", "IsOnline") || !line("proxy", "IsConnectionProxy")) {
        io.err << "tarvex probe: a probe gave no answer\n";
        return kExitFailed;
    }
    return io.out.flush() ? kExitSuccess : kExitFailed;
}

}  // namespace tarvex::host
