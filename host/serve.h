#pragma once

#include <cstddef>
#include <string_view>

#include "host/line_reader.h"
#include "host/rpc_session.h"
#include "platform/message_loop.h"

namespace tarvex::host {

struct ServeOptions {
    std::size_t max_request_bytes = LineReader::kDefaultMaxLine;
};

// Writes the messages and their newlines to a descriptor: small ones together once a round of
// the loop is over (Flush, before the loop waits again), so that the response and the events
// of one round wake the client once; a large one at once, after those before it.
class DescriptorOutput final : public MessageOutput {
  public:
    explicit DescriptorOutput(int fd) : m_fd(fd) {}
    bool Write(std::string message) override;
    bool WritePart(std::string_view part, bool last) override;
    // False once a write has failed: the client is gone.
    bool Flush();

  private:
    bool WriteAll(std::string_view bytes);
    bool WriteEach(std::string_view bytes);
    int m_fd;
    std::string m_held;
    bool m_failed = false;
};

// Feeds the request lines of an input descriptor to a session, watched in the message loop
// beside the engine's sockets, until the input ends or the output is gone.
class InputPump {
  public:
    InputPump(int fd, platform::MessageLoop& loop, std::size_t max_line, Session& session);
    InputPump(const InputPump&) = delete;
    InputPump& operator=(const InputPump&) = delete;

    // The watch could not be made; nothing will ever be read.
    bool Failed() const { return !m_ended && !m_watch.IsActive(); }
    bool Ended() const { return m_ended; }

  private:
    void OnReadable();
    void Handle(const LineReader::Item& item);
    void End();

    int m_fd;
    LineReader m_reader;
    Session& m_session;
    bool m_ended = false;
    platform::Registration m_watch;
};

// The automation server over standard input and output; returns the exit status.
int Serve(const ServeOptions& options);

}  // namespace tarvex::host
