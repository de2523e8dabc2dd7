/*
 * Carries TCP over non-blocking Linux sockets and turns names into addresses. A connection goes
 * from LookUp through OpenStream, with the family of the address found, to Connect; while that is
 * in progress, ConnectResult tells how it stands, and Send and Receive follow. Those that return
 * -1 leave the errno value in m_last_error, which success does not reset, so it means something
 * only right after a failure.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux.h"

namespace tarvex::platform {

std::string AddressText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    int family = address.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    if (::inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

// The process's signal dispositions are its own: a peer that closes early gives EPIPE, as
// every send passes MSG_NOSIGNAL.
int LinuxSocketLayer::Startup() {
    return 0;
}

SocketHandle LinuxSocketLayer::OpenStream(IpAddress::Family family) {
    int domain = family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_last_error = errno;
        return -1;
    }
    // The handle 0 means "no socket" to the engine; never hand it out.
    if (fd == 0) {
        // Asks for the lowest free descriptor from 1 up. The copy refers to the same socket, so
        // closing 0 afterwards does not end it.
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        if (moved >= 0) ::fcntl(moved, F_SETFL, ::fcntl(moved, F_GETFL) | O_NONBLOCK);
        ::close(fd);
        if (moved < 0) {
            m_last_error = errno;
            return -1;
        }
        fd = moved;
    }
    // A message goes out as many small pieces, each waiting on the one before under Nagle.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::uint32_t LinuxSocketLayer::ParseAddress(std::string_view text) {
    std::string copy(text);
    in_addr_t address = ::inet_addr(copy.c_str());
    return address == INADDR_NONE ? kNoAddress : static_cast<std::uint32_t>(address);
}

std::vector<IpAddress> LinuxSocketLayer::LookUp(std::string_view name) {
    std::string copy(name);
    // A plain literal needs no resolver: getaddrinfo would still ask the kernel for every
    // interface and address first, which costs more than the rest of a short send. Other
    // forms ("127.1", scoped IPv6) still go through it.
    IpAddress literal;
    if (::inet_pton(AF_INET, copy.c_str(), literal.bytes.data()) == 1) {
        std::uint32_t v4 = 0;
        std::memcpy(&v4, literal.bytes.data(), 4);
        if (v4 == kNoAddress) return {};
        return {IpAddress::FromV4(v4)};
    }
    if (::inet_pton(AF_INET6, copy.c_str(), literal.bytes.data()) == 1) {
        literal.family = IpAddress::Family::V6;
        return {literal};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    std::vector<IpAddress> addresses;
    // A failed lookup and a name without usable addresses look the same to the caller: an empty
    // list.
    if (::getaddrinfo(copy.c_str(), nullptr, &hints, &results) != 0) return addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        IpAddress address;
        if (entry->ai_family == AF_INET) {
            std::uint32_t v4 =
                reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            // The broadcast address reads as "none", as it always has.
            if (v4 == kNoAddress) continue;
            address = IpAddress::FromV4(v4);
        } else if (entry->ai_family == AF_INET6) {
            address.family = IpAddress::Family::V6;
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        } else {
            continue;
        }
        // Keeps the first of equal addresses, so the resolver's order of preference stands.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(results);
    return addresses;
}

int LinuxSocketLayer::Connect(SocketHandle socket, const IpAddress& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.family == IpAddress::Family::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        // Only the port needs converting to network order; the address bytes are in that order
        // already.
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr.s_addr, address.bytes.data(), 4);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        length = sizeof *v6;
    }
    int result;
    do {
        result = ::connect(socket, reinterpret_cast<sockaddr*>(&storage), length);
    } while (result != 0 && errno == EINTR);
    // On a non-blocking socket -1 is the usual answer: LastError then equals InProgressError, and
    // the connection is still being made.
    if (result != 0) {
        m_last_error = errno;
        return -1;
    }
    return 0;
}

// Gives 0 once connected, EINPROGRESS while undecided, otherwise the errno value itself;
// m_last_error is left alone.
int LinuxSocketLayer::ConnectResult(SocketHandle socket) {
    pollfd ready{socket, POLLOUT, 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, 0);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) return errno;
    // SO_ERROR also reads 0 while the connection is still being made, so without this return an
    // undecided one would pass for a success.
    if (polled == 0) return EINPROGRESS;
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR clears it, so a failure is reported this way once.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

long LinuxSocketLayer::Send(SocketHandle socket, std::span<const std::string_view> pieces) {
    // One sendmsg per call; more pieces than IOV_MAX go in the next call after the partial
    // acceptance this reports.
    std::vector<iovec> vectors;
    vectors.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    for (std::string_view piece : pieces) {
        if (vectors.size() == IOV_MAX) break;
        // Empty pieces take up none of the IOV_MAX places.
        if (piece.empty()) continue;
        vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    if (vectors.empty()) return 0;
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        m_last_error = errno;
        return -1;
    }
    // May be less than was offered. Pieces of 5, 0 and 7 bytes make two vectors of 12 bytes; if
    // the kernel takes 8, the caller must go on 3 bytes into the last piece.
    return static_cast<long>(sent);
}

long LinuxSocketLayer::Receive(SocketHandle socket, std::span<char> buffer) {
    ssize_t received;
    do {
        received = ::recv(socket, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        m_last_error = errno;
        return -1;
    }
    // With a buffer that is not empty, 0 means the peer has finished sending; no data yet is -1
    // with WouldBlockError.
    return static_cast<long>(received);
}

bool LinuxSocketLayer::Waiting(SocketHandle socket) {
    char byte = 0;
    ssize_t found;
    do {
        // MSG_PEEK leaves the byte queued for Receive. An end of stream or an error gives false,
        // just as silence does.
        found = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (found < 0 && errno == EINTR);
    return found > 0;
}

// While corked, the kernel keeps back partly filled segments, for at most 200 ms; taking the cork
// out sends what is left at once.
void LinuxSocketLayer::HoldBack(SocketHandle socket, bool hold) {
    int value = hold ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void LinuxSocketLayer::Close(SocketHandle socket) {
    // Skips both 0, the engine's "no socket", and the -1 of a failed OpenStream.
    if (socket > 0) ::close(socket);
}

int LinuxSocketLayer::WouldBlockError() const {
    return EWOULDBLOCK;
}

int LinuxSocketLayer::InProgressError() const {
    return EINPROGRESS;
}

}  // namespace tarvex::platform
