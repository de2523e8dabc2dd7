/*
 * Drives a mail object by member name and turns the events it raises into outcomes the caller can
 * poll. Create attaches a sink to the object; Put, Get and Call all go through one Invoke, which
 * resolves the name and passes the call on. The sink is the state both sides share: events write
 * finishes into it, and Finished or TakeFinish reads them. KeepEveryFinish switches from the
 * single slot to the queue, so it has to be called before the first finish that should be queued.
 */
#include "host/scripted_mailer.h"

#include <algorithm>

#include "automation/mailer.h"
#include "automation/runtime.h"

namespace tarvex::host {

using automation::AutomationError;
using automation::MemberKind;
using automation::Variant;

class ScriptedMailer::Sink final : public automation::EventSink {
  public:
    void Invoke(const automation::MemberInfo& event, std::vector<Variant>& args) override {
        if (event.name == "OnFinish" && args.size() == 2) {
            // The first finish stays until ForgetFinish empties the slot, so a later one cannot
            // overwrite a result not yet read.
            if (m_finished && !m_keep_every) return;
            // A first argument that is no bool counts as a failed send, and an error value that
            // cannot be converted to text becomes an empty string.
            const bool* success = args[0].Get<bool>();
            automation::Converted<std::string> error = args[1].ToText();
            Outcome outcome{success != nullptr && *success, error ? *error : std::string(),
                            m_mailer ? m_mailer->LastOutcome() : std::nullopt, std::nullopt};
            if (m_keep_every) {
                if (m_mailer) outcome.last_reply = m_mailer->LastReply();
                m_every.push_back(std::move(outcome));
                return;
            }
            m_finished = std::move(outcome);
        } else if (event.name == "OnTalk" && args.size() == 1 && m_talk) {
            if (const std::string* text = args[0].Get<std::string>()) m_talk(*text);
        } else if (event.name == "OnRecipient" && args.size() == 3 && m_recipient) {
            const std::string* address = args[0].Get<std::string>();
            const std::int32_t* code = args[1].Get<std::int32_t>();
            const std::string* text = args[2].Get<std::string>();
            if (address && code && text) m_recipient(*address, *code, *text);
        }
    }

    std::optional<Outcome> m_finished;
    bool m_keep_every = false;
    std::deque<Outcome> m_every;
    TalkHandler m_talk;
    RecipientHandler m_recipient;
    const automation::Mailer* m_mailer = nullptr;  // the object the events come from
};

std::unique_ptr<ScriptedMailer> ScriptedMailer::Create(automation::Runtime& runtime,
                                                       std::optional<AutomationError>& error) {
    automation::Created created = runtime.CreateObject("Tarvex.Mailer");
    if (created.error || !created.object) {
        error = created.error.value_or(AutomationError{429, "Cannot create object"});
        return nullptr;
    }
    auto sink = std::make_shared<Sink>();
    // The cast gives null for an object of another class; finishes then carry no typed outcome and
    // no last reply. The pointer owns nothing and relies on the object being kept in m_object.
    sink->m_mailer = dynamic_cast<const automation::Mailer*>(created.object.get());
    created.object->Events().Advise(sink);
    return std::unique_ptr<ScriptedMailer>(
        new ScriptedMailer(std::move(created.object), std::move(sink)));
}

ScriptedMailer::ScriptedMailer(std::shared_ptr<automation::Dispatch> object,
                               std::shared_ptr<Sink> sink)
    : m_object(std::move(object)), m_sink(std::move(sink)) {}

ScriptedMailer::~ScriptedMailer() {
    // Members are destroyed only after this body, so an event raised by Terminate would still find
    // its sink.
    m_object->Terminate();
}

std::optional<AutomationError> ScriptedMailer::Invoke(std::string_view member, MemberKind kind,
                                                      std::vector<Variant>& args, Variant& result) {
    auto known = m_ids.find(std::string(member));
    if (known == m_ids.end()) {
        std::optional<automation::DispId> id = m_object->IdOfName(member);
        if (!id) return automation::errors::NotSupported();
        known = m_ids.emplace(std::string(member), *id).first;
    }
    return m_object->Invoke(known->second, kind, args, result);
}

std::optional<AutomationError> ScriptedMailer::Put(std::string_view member, Variant value) {
    std::vector<Variant> args{std::move(value)};
    Variant result;
    return Invoke(member, MemberKind::PropertyPut, args, result);
}

std::optional<AutomationError> ScriptedMailer::Get(std::string_view member, Variant& result) {
    std::vector<Variant> args;
    return Invoke(member, MemberKind::PropertyGet, args, result);
}

std::optional<AutomationError> ScriptedMailer::Call(std::string_view member,
                                                    std::vector<Variant>& args, Variant& result) {
    return Invoke(member, MemberKind::Method, args, result);
}

void ScriptedMailer::OnTalk(TalkHandler handler) {
    m_sink->m_talk = std::move(handler);
}

void ScriptedMailer::OnRecipient(RecipientHandler handler) {
    m_sink->m_recipient = std::move(handler);
}

const std::optional<Outcome>& ScriptedMailer::Finished() const {
    return m_sink->m_finished;
}

void ScriptedMailer::ForgetFinish() {
    m_sink->m_finished.reset();
}

void ScriptedMailer::KeepEveryFinish() {
    m_sink->m_keep_every = true;
}

std::size_t ScriptedMailer::FinishesWaiting() const {
    return m_sink->m_every.size();
}

std::optional<Outcome> ScriptedMailer::TakeFinish(bool latest) {
    std::deque<Outcome>& every = m_sink->m_every;
    if (every.empty()) return std::nullopt;
    // The element is moved out before it is popped, as popping ends its life. With finishes A, B
    // and C queued, latest takes C and leaves A and B.
    Outcome outcome = std::move(latest ? every.back() : every.front());
    if (latest) {
        every.pop_back();
    } else {
        every.pop_front();
    }
    return outcome;
}

PumpResult PumpUntil(platform::MessageLoop& loop, const std::function<bool()>& done,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<void()>& each_round, std::chrono::milliseconds tick) {
    using std::chrono::steady_clock;
    // done() is tested first, so a result that arrives in the round that crosses the deadline
    // still counts as Finished, and a condition already met is no stall even with nothing to
    // watch.
    while (!done()) {
        if (!loop.HasWatches()) return PumpResult::Stalled;
        steady_clock::time_point now = steady_clock::now();
        if (now >= deadline) return PumpResult::TimedOut;
        // Rounded up so that a remainder under a millisecond waits 1 ms instead of being cut to 0.
        // With 450 ms left and a tick of 200, the waits are at most 200, 200 and about 50.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        loop.RunOnce(static_cast<int>(std::min(wait, tick).count()));
        if (each_round) each_round();
    }
    return PumpResult::Finished;
}

}  // namespace tarvex::host
