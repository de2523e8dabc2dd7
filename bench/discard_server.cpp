// A discarding SMTP server for the sending benchmark, cheap enough per command that the
// clients' own costs show: it answers every command at once and throws the message away.
// Prints "PORT n", then serves until standard input ends. With --pipelining it offers
// PIPELINING (RFC 2920) and takes the end of the data with QUIT behind it in one read; with
// --chunking (which implies --pipelining) CHUNKING too (RFC 3030): each BDAT's chunk is
// counted off and thrown away, and answered when it has all come; with --postfix (which implies
// --chunking) the EHLO reply offers what Debian's Postfix offers by default (SIZE, DSN,
// SMTPUTF8, ENHANCEDSTATUSCODES and the rest), so that a client pays for each as it would
// there; the parameters they bring are taken and ignored. With --delay-ms N it waits
// N milliseconds before each reply, each connection on its own, as a distant or busy server
// does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Client {
    std::string pending;  // command bytes not yet ending in CR LF
    bool in_data = false;
    std::string tail;            // the last bytes of the data, for an end marker split across reads
    std::size_t chunk_left = 0;  // octets of a BDAT chunk still to come
};

bool g_pipelining = false;
bool g_chunking = false;
bool g_postfix = false;
int g_delay_ms = 0;

using Clock = std::chrono::steady_clock;

// Replies waiting for their time, per connection; a connection whose client is done closes
// once its last reply has gone.
struct Due {
    Clock::time_point at;
    std::string text;
    bool close = false;
};

void Reply(int fd, std::string_view text) {
    ssize_t ignored = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    (void)ignored;
}

// The reply to one command line; DATA and BDAT are taken apart by the caller.
void Answer(std::string& out, std::string_view verb) {
    if (verb == "EHLO" || verb == "HELO") {
        out += g_postfix      ? "250-discard.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
                                "250-VRFY\r\n250-ETRN\r\n250-ENHANCEDSTATUSCODES\r\n"
                                "250-8BITMIME\r\n250-DSN\r\n250-SMTPUTF8\r\n250 CHUNKING\r\n"
               : g_chunking   ? "250-discard.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n"
                                "250 8BITMIME\r\n"
               : g_pipelining ? "250-discard.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
                              : "250-discard.test\r\n250 8BITMIME\r\n";
    } else {
        out += "250 ok\r\n";
    }
}

// Adds the replies to what one read brings to out, so that replies to commands that came
// together leave together, as a pipelining server sends them. False when the client is done.
// One pass over the read: a client that pipelines many messages must not cost the sink a copy
// of the rest of its read for each command.
bool Serve(std::string& out, Client& client, std::string_view data) {
    while (!data.empty()) {
        if (client.chunk_left > 0) {
            std::size_t taken = std::min(client.chunk_left, data.size());
            client.chunk_left -= taken;
            data.remove_prefix(taken);
            if (client.chunk_left == 0) out += "250 2.0.0 Ok: chunk discarded\r\n";
            continue;
        }
        if (client.in_data) {
            // The end of the data: CR LF . CR LF, which may straddle reads.
            constexpr std::string_view kEnd = "\r\n.\r\n";
            std::string joined = client.tail;
            joined.append(data.substr(0, std::min<std::size_t>(data.size(), kEnd.size())));
            std::size_t at = joined.find(kEnd);
            std::size_t after = std::string::npos;
            if (at != std::string::npos) {
                after = at + kEnd.size() - client.tail.size();
            } else if (std::size_t found = data.find(kEnd); found != std::string_view::npos) {
                after = found + kEnd.size();
            }
            if (after == std::string::npos) {
                std::string last = client.tail;
                last.append(data.substr(data.size() > 4 ? data.size() - 4 : 0));
                client.tail = last.substr(last.size() > 4 ? last.size() - 4 : 0);
                return true;
            }
            client.in_data = false;
            client.tail.clear();
            out += "250 2.0.0 Ok: discarded\r\n";
            data.remove_prefix(after);
            continue;
        }
        std::size_t end = data.find("\r\n");
        if (end == std::string_view::npos || !client.pending.empty()) {
            // A command split across reads is put together first.
            std::size_t take = end == std::string_view::npos ? data.size() : end + 2;
            client.pending.append(data.substr(0, take));
            data.remove_prefix(take);
            if (!client.pending.ends_with("\r\n")) return true;
        }
        std::string joined;
        std::string_view line;
        if (!client.pending.empty()) {
            joined = std::move(client.pending);
            client.pending.clear();
            line = std::string_view(joined).substr(0, joined.size() - 2);
        } else {
            line = data.substr(0, end);
            data.remove_prefix(end + 2);
        }
        char verb[5] = {};
        for (std::size_t i = 0; i < 4 && i < line.size(); ++i) {
            verb[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
        }
        std::string_view name(verb);
        if (name == "DATA") {
            out += "354 go ahead\r\n";
            client.in_data = true;
            client.tail = "\r\n";
        } else if (name == "BDAT") {
            std::string size_text(line.substr(std::min<std::size_t>(5, line.size())));
            client.chunk_left = std::strtoull(size_text.c_str(), nullptr, 10);
            if (client.chunk_left == 0) out += "250 2.0.0 Ok: chunk discarded\r\n";
        } else if (name == "QUIT") {
            out += "221 bye\r\n";
            return false;
        } else {
            Answer(out, name);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pipelining") == 0) g_pipelining = true;
        if (std::strcmp(argv[i], "--chunking") == 0) g_chunking = g_pipelining = true;
        if (std::strcmp(argv[i], "--postfix") == 0) g_postfix = g_chunking = g_pipelining = true;
        if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc)
            g_delay_ms = std::atoi(argv[++i]);
    }
    std::map<int, std::deque<Due>> due;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("discard_server");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("PORT %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    std::map<int, Client> clients;
    std::vector<char> buffer(1 << 20);
    std::string out;
    for (;;) {
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const auto& [fd, client] : clients) fds.push_back({fd, POLLIN, 0});
        int timeout = -1;
        for (const auto& [fd, queue] : due) {
            if (queue.empty()) continue;
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(queue.front().at - Clock::now());
            int ms = static_cast<int>(std::max<long long>(0, left.count()));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        for (auto it = due.begin(); it != due.end();) {
            auto& queue = it->second;
            bool closed = false;
            while (!queue.empty() && queue.front().at <= Clock::now()) {
                if (!queue.front().text.empty()) Reply(it->first, queue.front().text);
                closed = queue.front().close;
                queue.pop_front();
                if (closed) break;
            }
            if (closed) {
                ::close(it->first);
                clients.erase(it->first);
                it = due.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[0].revents) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients.emplace(fd, Client{});
                if (g_delay_ms > 0) {
                    due[fd].push_back({Clock::now() + std::chrono::milliseconds(g_delay_ms),
                                       "220 discard.test ESMTP\r\n"});
                } else {
                    Reply(fd, "220 discard.test ESMTP\r\n");
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            if (clients.find(fd) == clients.end()) continue;
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            out.clear();
            bool more = n > 0 && Serve(out, clients[fd], std::string_view(buffer.data(), n));
            if (g_delay_ms > 0) {
                due[fd].push_back(
                    {Clock::now() + std::chrono::milliseconds(g_delay_ms), out, !more});
                // Not read again; it closes once its replies have gone.
                if (!more) clients.erase(fd);
                continue;
            }
            if (!out.empty()) Reply(fd, out);
            if (!more) {
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
    for (const auto& [fd, client] : clients) ::close(fd);
    ::close(listener);
    return 0;
}
