/*
 * Keeps a log of a Mailer's events for tests to check afterwards. On connects a sink and returns
 * it; from then on Invoke adds each event's name to one list and, for three kinds of event, the
 * decoded arguments to a list of their own. Only the names show the order between different kinds.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/mailer.h"

namespace tarvex::testing {

// Records every event an object raises, in order.
class RecordingSink final : public automation::EventSink {
  public:
    struct Finish {
        bool success;
        std::string error;
    };
    struct Recipient {
        std::string address;
        int code;
        std::string text;
        // Lets a test compare the whole recipients list with an expected one.
        bool operator==(const Recipient&) const = default;
    };

    // Arguments are read by position and exact type; at() throws if an event carries too few.
    void Invoke(const automation::MemberInfo& event,
                std::vector<automation::Variant>& args) override {
        names.emplace_back(event.name);
        if (event.name == "OnFinish") {
            finishes.push_back({*args.at(0).Get<bool>(), *args.at(1).Get<std::string>()});
        } else if (event.name == "OnTalk") {
            talk.push_back(*args.at(0).Get<std::string>());
        } else if (event.name == "OnRecipient") {
            recipients.push_back({*args.at(0).Get<std::string>(), *args.at(1).Get<std::int32_t>(),
                                  *args.at(2).Get<std::string>()});
        }
    }

    // Connects a new sink to the object's events.
    static std::shared_ptr<RecordingSink> On(automation::Mailer& mailer) {
        auto sink = std::make_shared<RecordingSink>();
        mailer.Events().Advise(sink);
        return sink;
    }

    std::vector<std::string> names;
    std::vector<Finish> finishes;
    std::vector<std::string> talk;
    std::vector<Recipient> recipients;
};

}  // namespace tarvex::testing
