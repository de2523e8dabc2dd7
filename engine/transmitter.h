#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "content/message_options.h"
#include "engine/commands.h"
#include "engine/events.h"
#include "engine/failures.h"
#include "engine/link.h"
#include "engine/transmit_buffer.h"
#include "platform/message_loop.h"

namespace tarvex::engine {

// What goes out on one send's connection: the bytes not yet taken, the registration that
// tells when the socket can take more, and the traffic report of what is offered and
// received. Commands and texts are written in the charset of the options it is given.
class Transmitter {
  public:
    Transmitter(Link& link, EventQueue& events, bool report, const content::MessageOptions& options)
        : m_link(&link), m_events(events), m_report(report), m_options(&options) {}

    // The options of the send whose commands come next, as when one goes behind another on
    // the same connection; options outlives their use.
    void UseOptions(const content::MessageOptions& options) { m_options = &options; }

    // Another connection from here on, as when a kept one has moved on: nothing waits.
    void Relink(Link& link) {
        m_link = &link;
        Clear();
    }
    // Drops what waits, for a connection made anew.
    void Clear() {
        m_buffer.Clear();
        m_wants_read = false;
        ++m_serial;
    }

    // The registration watching the connection's socket, in place of any before.
    void Watch(platform::Registration watch) { m_watch = std::move(watch); }
    void Cancel() { m_watch.Cancel(); }
    bool Watched() const { return m_watch.IsActive(); }
    void RequestWrite() { m_watch.RequestWrite(); }

    // A command goes with what waits and is offered at once; a credential shows masked.
    std::optional<SendOutcome> Send(const Command& command);
    // A command waits, to go with the next offer.
    void Queue(const Command& command);
    // Text of the dialogue, converted to the charset, offered at once.
    std::optional<SendOutcome> SendText(std::string_view text, bool credential = false);
    // Bytes already in the charset; a piece of what owner keeps alive, not copied.
    void Append(std::string bytes) { m_buffer.Append(std::move(bytes)); }
    void AppendShared(std::shared_ptr<const void> owner, std::string_view bytes) {
        m_buffer.AppendShared(std::move(owner), bytes);
    }

    // Offers what waits to the connection until it has all gone or the socket is full: the
    // failure that ends the send, or nothing.
    std::optional<SendOutcome> Offer();
    // Whether the top layer must read before it can send on.
    bool WantsRead() const { return m_wants_read; }

    // Drops what was handed over after size bytes, before any of it went.
    void TakeBack(std::size_t size) { m_buffer.TakeBack(size); }
    bool Empty() const { return m_buffer.Empty(); }
    std::size_t Size() const { return m_buffer.Size(); }
    // A number that changes whenever the socket takes some of what waits.
    std::uint64_t Serial() const { return m_serial; }

    // Whether the traffic report is on, so that its texts are made at all.
    bool Reporting() const { return m_report; }
    // Reports one item of traffic when the report is on.
    void Report(std::string text);

  private:
    Link* m_link;
    EventQueue& m_events;
    const bool m_report;
    const content::MessageOptions* m_options;
    TransmitBuffer m_buffer;
    platform::Registration m_watch;
    std::uint64_t m_serial = 0;
    bool m_wants_read = false;
};

}  // namespace tarvex::engine
