#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/dispatch.h"
#include "automation/runtime.h"
#include "outcome/outcome.h"
#include "platform/message_loop.h"

namespace tarvex::host {

// How a send ended, as OnFinish told it, with the typed outcome its text was made from
// (nothing when the object had no send to report, as after it was terminated).
struct Outcome {
    bool success = false;
    std::string error;
    std::optional<outcome::SendOutcome> typed;
    // The send's last reply as it ended, where every OnFinish is kept (KeepEveryFinish): the
    // object's LastReply is the latest send's by the time the outcome is read.
    std::optional<std::string> last_reply;
};

// A Mailer driven the way a script drives one: members by name through the dispatch
// interface, every value a Variant, so the command line's values meet the same conversions.
// It terminates the object when it goes.
class ScriptedMailer {
  public:
    using TalkHandler = std::function<void(const std::string&)>;
    // The address as announced, the reply's code and its whole text.
    using RecipientHandler = std::function<void(const std::string&, int, const std::string&)>;

    // Creates "Tarvex.Mailer" in the runtime; nothing, with error set, when it is refused.
    static std::unique_ptr<ScriptedMailer> Create(
        automation::Runtime& runtime, std::optional<automation::AutomationError>& error);
    ~ScriptedMailer();
    ScriptedMailer(const ScriptedMailer&) = delete;
    ScriptedMailer& operator=(const ScriptedMailer&) = delete;

    std::optional<automation::AutomationError> Put(std::string_view member,
                                                   automation::Variant value);
    std::optional<automation::AutomationError> Get(std::string_view member,
                                                   automation::Variant& result);
    std::optional<automation::AutomationError> Call(std::string_view member,
                                                    std::vector<automation::Variant>& args,
                                                    automation::Variant& result);

    // Every OnTalk text, unchanged, as it is raised.
    void OnTalk(TalkHandler handler);
    // Every OnRecipient: the address, the reply's code and its text.
    void OnRecipient(RecipientHandler handler);
    // The first OnFinish since the object was made, or since ForgetFinish, once it has been
    // raised.
    const std::optional<Outcome>& Finished() const;
    // For an object that sends again: the next OnFinish is the one Finished gives.
    void ForgetFinish();
    // For sends in line: every OnFinish is kept, in order, for TakeFinish; Finished and
    // ForgetFinish are not used then.
    void KeepEveryFinish();
    std::size_t FinishesWaiting() const;
    // The oldest OnFinish kept, or with latest the newest.
    std::optional<Outcome> TakeFinish(bool latest = false);

  private:
    class Sink;
    ScriptedMailer(std::shared_ptr<automation::Dispatch> object, std::shared_ptr<Sink> sink);
    std::optional<automation::AutomationError> Invoke(std::string_view member,
                                                      automation::MemberKind kind,
                                                      std::vector<automation::Variant>& args,
                                                      automation::Variant& result);

    std::shared_ptr<automation::Dispatch> m_object;
    std::shared_ptr<Sink> m_sink;
    // The members asked for by name so far: a batch puts the same ones for every line.
    std::unordered_map<std::string, automation::DispId> m_ids;
};

enum class PumpResult {
    Finished,
    TimedOut,
    Stalled,  // nothing left to watch, so no outcome can come
};

// Runs the loop until done() holds or the deadline passes; between rounds (at least every
// tick) calls each_round.
PumpResult PumpUntil(platform::MessageLoop& loop, const std::function<bool()>& done,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<void()>& each_round = {},
                     std::chrono::milliseconds tick = std::chrono::milliseconds(200));

}  // namespace tarvex::host
