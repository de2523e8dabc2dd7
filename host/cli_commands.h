#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "automation/runtime.h"
#include "host/cli_options.h"
#include "host/password_source.h"
#include "platform/platform.h"

namespace tarvex::host {

// Where a command meets its user.
struct CommandIo {
    std::ostream& out;
    std::ostream& err;
    // Standard error is a terminal: a progress line and a one-line outcome are shown there.
    bool terminal;
    PasswordPrompt& prompt;
    EnvironmentLookup environment;
};

class ScriptedMailer;
struct Outcome;
struct Diagnosis;

// One message of `tarvex batch`, through the steps of `tarvex send` (the account, the checks,
// the inputs, the secrets, the settings and the preparation) on a mailer the batch's pool
// holds, which sends it; and what its outcome means as an exit status.
class BatchSend {
  public:
    BatchSend(const SendOptions& options, platform::Platform& platform, CommandIo& io);
    ~BatchSend();
    BatchSend(const BatchSend&) = delete;
    BatchSend& operator=(const BatchSend&) = delete;

    // Nothing when the mailer is ready to Send; otherwise the status that stops this message
    // before it, with Error() saying why.
    std::optional<int> Load(automation::Runtime& runtime, ScriptedMailer& mailer);
    const std::string& Error() const;
    Diagnosis Judge(const Outcome& outcome, ScriptedMailer& mailer);

  private:
    struct Run;
    std::unique_ptr<Run> m_run;
};

// Each returns the exit status, one of host/exit_status.h.
int RunSend(const SendOptions& options, platform::Platform& platform, CommandIo& io);
int RunTest(const TestOptions& options, platform::Platform& platform, CommandIo& io);
int RunProbe(platform::Platform& platform, CommandIo& io);

}  // namespace tarvex::host
