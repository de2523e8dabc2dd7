#pragma once

#include <array>

// The Linux implementations of the platform services. Tests combine them with fakes.

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "platform/platform.h"

struct sockaddr;

namespace tarvex::platform {

class LinuxSocketLayer final : public SocketLayer {
  public:
    int Startup() override;
    void Cleanup() override {}
    SocketHandle OpenStream(IpAddress::Family family) override;
    std::uint32_t ParseAddress(std::string_view text) override;
    std::vector<IpAddress> LookUp(std::string_view name) override;
    int Connect(SocketHandle socket, const IpAddress& address, std::uint16_t port) override;
    int ConnectResult(SocketHandle socket) override;
    long Send(SocketHandle socket, std::span<const std::string_view> pieces) override;
    long Receive(SocketHandle socket, std::span<char> buffer) override;
    bool Waiting(SocketHandle socket) override;
    void HoldBack(SocketHandle socket, bool hold) override;
    void Close(SocketHandle socket) override;
    int LastError() const override { return m_last_error; }
    int WouldBlockError() const override;
    int InProgressError() const override;

  private:
    int m_last_error = 0;
};

// poll(2) over every watched descriptor.
class PollMessageLoop final : public MessageLoop {
  public:
    Registration Watch(int fd, bool want_write, Handler handler) override;
    Registration After(int delay_ms, std::function<void()> fire) override;
    bool RunOnce(int timeout_ms) override;
    bool HasWatches() const override { return !m_watches.empty() || !m_timers.empty(); }
    int LastError() const override { return m_last_error; }

  protected:
    void Unwatch(std::uint64_t id) override;
    void RequestWrite(std::uint64_t id) override;

  private:
    struct Entry {
        int fd = -1;
        bool want_write = false;
        Handler handler;
    };
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::function<void()> fire;
    };
    // Fires the timers that are due; true when any fired.
    bool FireDueTimers();

    std::map<std::uint64_t, Entry> m_watches;
    std::map<std::uint64_t, Timer> m_timers;
    std::uint64_t m_next_id = 1;
    int m_last_error = 0;
};

// Whether the kernel has announced a change of a network link or address since it was last
// asked: a routing socket that listens to those announcements, opened at the first ask.
// Where none is open, every ask says yes.
class InterfaceChanges {
  public:
    InterfaceChanges() = default;
    // Watches an open datagram socket instead, taking it over.
    explicit InterfaceChanges(int fd) : m_fd(fd) {}
    InterfaceChanges(const InterfaceChanges&) = delete;
    InterfaceChanges& operator=(const InterfaceChanges&) = delete;
    ~InterfaceChanges();

    // Takes every announcement that waits; true when there was one, or the socket is
    // unusable or overflowed (announcements were lost).
    bool Since();

  private:
    void Open();

    int m_fd = -1;
};

// Online when an interface other than loopback is up and running with an IPv4 address or an
// IPv6 one other than loopback and link-local; through a proxy when all_proxy or ALL_PROXY is
// set and not empty.
//
// Asking the kernel for every interface costs more than a short send's whole dialogue on a
// local link, so the answer is kept until the kernel announces a change of any link or
// address; the proxy variables are read at every query.
class LinuxConnectionProbe final : public ConnectionProbe {
  public:
    ConnectionState Query() override;

  private:
    InterfaceChanges m_changes;
    bool m_known = false;
    bool m_connected = false;
};

// Whether one interface address of getifaddrs, with its interface's flags, makes the machine
// online by that rule.
bool CountsAsOnline(unsigned interface_flags, const sockaddr* address);

// Reports the platform level this layer provides.
class LinuxOsVersion final : public OsVersion {
  public:
    std::optional<int> Major() override { return 5; }
};

class LinuxFileSystem final : public FileSystem {
  public:
    std::optional<FileAttributes> Attributes(const std::string& path) override;
    std::optional<FileError> SetNormal(const std::string& path) override;
    std::optional<FileError> Delete(const std::string& path) override;
    std::optional<FileError> WriteNewFrom(const std::string& path, std::uint64_t total,
                                          const NextPiece& next) override;
    std::optional<std::string> ReadAll(const std::string& path) override;
    std::shared_ptr<const OpenFile> Open(const std::string& path) override;
};

class LinuxClock final : public Clock {
  public:
    std::optional<UtcTime> NowUtc() override;
};

// The kernel's random bytes, asked for a run of identifiers at a time: a batch makes one per
// message.
class RandomGuidSource final : public GuidSource {
  public:
    std::optional<Guid> NewGuid() override;

  private:
    std::array<std::uint8_t, 16 * 32> m_pool{};
    std::size_t m_used = 16 * 32;
};

// /etc/mime.types, read once; a small built-in table when it is missing.
class MimeTypesFile final : public MimeTypes {
  public:
    explicit MimeTypesFile(std::string path = "/etc/mime.types");
    std::optional<std::string> ContentType(std::string_view extension) override;

  private:
    std::optional<std::string> Find(const std::string& wanted) const;

    std::string m_path;
    bool m_loaded = false;
    bool m_read = false;  // false: the file could not be read, the built-in table stands in
    std::string m_text;   // the whole file
    // Lower-case extension without "." -> its type, for the extensions asked for so far.
    std::map<std::string, std::optional<std::string>> m_answers;
};

// HMAC by OpenSSL's libcrypto; std::runtime_error with the library's reason in the rare case
// that it fails (no memory left, or a configuration that leaves out SHA-256).
class OpenSslHmac final : public Hmac {
  public:
    Sha256Digest Sha256(std::string_view key, std::string_view data) override;
};

// IDNA2008 by libidn2.
class Idn2Converter final : public IdnaConverter {
  public:
    Expected<std::string, std::string> ToAscii(std::string_view domain) override;
};

}  // namespace tarvex::platform
