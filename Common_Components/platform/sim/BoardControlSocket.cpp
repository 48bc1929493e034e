/*
 * Serves a line-based text protocol on a Unix socket under the board root, with one answer line
 * per command line. Other code registers command handlers and status parts in a process-wide
 * registry guarded by one mutex; Execute and StatusJson copy what they need under that lock and
 * call it after release. Start checks that the path is free, then launches one thread running
 * Serve, which polls all clients and runs the handlers itself, so a slow handler delays the other
 * clients and Stop. Stop wakes that thread through a pipe and joins it before closing the
 * descriptors.
 */
#include "platform/sim/BoardControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "platform/CommandWords.h"
#include "platform/DebugLog.h"
#include "platform/WinApi.h"
#include "platform/sim/SimFiles.h"

namespace {
const size_t kMaxClients = 16;

struct Command {
    std::string name;
    std::string help;
    BoardControlSocket::CommandHandler handler;
};

// The lock covers both vectors. Their order is the order of first registration, which the help and
// status answers follow.
struct Registry {
    std::mutex lock;
    std::vector<Command> commands;
    std::vector<std::pair<std::string, BoardControlSocket::StatusPart>> status;
};

// Declared early because the built-in commands in TheRegistry call them, while HelpAnswer itself
// needs TheRegistry.
std::string HelpAnswer();
std::string ClockAnswer();

Registry& TheRegistry()
{
    // The language runs this initialiser once even when threads race for it, so the built-in
    // commands are added without the lock. The registry is never deleted and therefore stays
    // usable while static objects are destroyed at exit.
    static Registry* registry = [] {
        Registry* r = new Registry;
        r->commands.push_back({"help", "lists the commands",
                               [](const std::vector<std::string>&) { return HelpAnswer(); }});
        r->commands.push_back({"status", "the board's outputs and inputs as one JSON object",
                               [](const std::vector<std::string>&) { return BoardControlSocket::StatusJson(); }});
        r->commands.push_back({"clock", "the board's local time",
                               [](const std::vector<std::string>&) { return ClockAnswer(); }});
        return r;
    }();
    return *registry;
}

std::string HelpAnswer()
{
    // This runs as a command handler and takes the registry lock, so Execute must not hold that
    // lock while calling it: std::mutex is not recursive.
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    std::string answer;
    for (const Command& c : r.commands) {
        if (!answer.empty())
            answer += "; ";
        answer += c.name + " - " + c.help;
    }
    return answer;
}

std::string ClockAnswer()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[40];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    return text;
}

bool SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, already supplied by the memset; a longer
    // one is refused rather than cut.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}
}  // namespace

void BoardControlSocket::RegisterCommand(const std::string& name, const std::string& help, CommandHandler handler)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    // A known name is replaced in place, which keeps names unique and the command's position in
    // the help answer.
    for (Command& c : r.commands) {
        if (c.name == name) {
            c.help = help;
            c.handler = std::move(handler);
            return;
        }
    }
    r.commands.push_back({name, help, std::move(handler)});
}

void BoardControlSocket::UnregisterCommand(const std::string& name)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    for (auto it = r.commands.begin(); it != r.commands.end(); ++it) {
        if (it->name == name) {
            r.commands.erase(it);
            return;
        }
    }
}

void BoardControlSocket::RegisterStatus(const std::string& key, StatusPart part)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    for (auto& entry : r.status) {
        if (entry.first == key) {
            entry.second = std::move(part);
            return;
        }
    }
    r.status.emplace_back(key, std::move(part));
}

void BoardControlSocket::UnregisterStatus(const std::string& key)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    for (auto it = r.status.begin(); it != r.status.end(); ++it) {
        if (it->first == key) {
            r.status.erase(it);
            return;
        }
    }
}

std::string BoardControlSocket::StatusJson()
{
    // The parts are called from this copy without the lock, so a part may itself use the registry.
    std::vector<std::pair<std::string, StatusPart>> parts;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        parts = r.status;
    }
    std::string json = "{";
    for (const auto& part : parts) {
        // The text goes into the object unquoted, so each part must return valid JSON. Parts "a"
        // giving 1 and "b" giving nothing produce {"a":1,"b":null}.
        std::string value = part.second ? part.second() : std::string();
        // More than the opening brace means an earlier part exists and a comma is due.
        if (json.size() > 1)
            json += ",";
        json += "\"" + part.first + "\":" + (value.empty() ? std::string("null") : value);
    }
    return json + "}";
}

std::string BoardControlSocket::Execute(const std::string& line)
{
    std::vector<std::string> words = SplitWords(line);
    if (words.empty())
        return "error empty command";
    // Stays empty when no name matches, which is how an unknown command is recognised below.
    CommandHandler handler;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.lock);
        for (const Command& c : r.commands)
            if (c.name == words[0])
                handler = c.handler;
    }
    if (!handler)
        return "error unknown command " + words[0];
    // The handler sees only the arguments; the command name is taken off.
    std::string answer = handler(std::vector<std::string>(words.begin() + 1, words.end()));
    if (answer.empty())
        return "ok";
    // One answer line, whatever the handler gave.
    for (char& c : answer)
        if (c == '\n' || c == '\r')
            c = ' ';
    return answer;
}

BoardControlSocket::BoardControlSocket() : m_listen(-1), m_wake{-1, -1} {}

BoardControlSocket::~BoardControlSocket()
{
    // The serving thread uses this object, and destroying a std::thread that is still joinable
    // would terminate the program.
    Stop();
}

bool BoardControlSocket::Start()
{
    // An open listening socket marks the service as running, so a second Start succeeds without
    // doing anything.
    if (m_listen >= 0)
        return true;
    m_path = SimFilePath("board.sock");
    sockaddr_un address;
    if (!FillAddress(m_path, address)) {
        ZR5_LOG(1, "control socket: no usable path under the board root\n");
        return false;
    }
    // A socket file can outlive its program. Connecting tells the cases apart: success means
    // someone is listening, while failure lets the file be removed, without which bind would fail
    // on the existing name.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (live) {
        ZR5_LOG(1, "control socket: %s is served by another program\n", m_path.c_str());
        return false;
    }
    ::unlink(m_path.c_str());   // left behind by an earlier run
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listen, 8) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        ZR5_LOG(1, "control socket: cannot serve %s (%d)\n", m_path.c_str(), errno);
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    // The thread starts last because Serve uses both the listening socket and the wake pipe from
    // its first poll.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void BoardControlSocket::Stop()
{
    if (m_listen < 0)
        return;
    // The byte's value does not matter; its arrival makes the endless poll return. The join
    // follows before any close, so Serve never polls a closed descriptor.
    char byte = 0;
    ssize_t w = ::write(m_wake[1], &byte, 1);
    (void)w;
    if (m_thread.joinable())
        m_thread.join();
    // The path goes while the socket still listens: a program that took over
    // (the RAM-disk copy) waits until nothing answers there, then serves the
    // path itself, and must not lose it to this late unlink.
    ::unlink(m_path.c_str());
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listen = -1;
    m_wake[0] = m_wake[1] = -1;
}

void BoardControlSocket::Serve()
{
    struct Client {
        int fd;
        std::string pending;
    };
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt each round to follow the client list: entry 0 is the wake pipe, entry 1 the
        // listener, and client i sits at i + 2.
        std::vector<pollfd> fds;
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({m_listen, POLLIN, 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        // Clients first: their indices in fds match the vector before accept.
        for (size_t i = clients.size(); i-- > 0;) {
            // Walking from the last client down means that erasing one shifts only clients already
            // handled.
            if (fds[i + 2].revents == 0)
                continue;
            Client& c = clients[i];
            char buffer[1024];
            ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            bool close = false;
            // End of stream and receive errors both close the client, but text already received is
            // still executed first.
            if (n > 0) {
                c.pending.append(buffer, static_cast<size_t>(n));
            } else {
                close = true;
                if (!c.pending.empty())
                    c.pending += '\n';   // a last line without its newline
            }
            size_t end;
            // One receive may carry several lines or a piece of one: "help\nsta" runs help and
            // keeps "sta" for the next round.
            while ((end = c.pending.find('\n')) != std::string::npos) {
                std::string line = c.pending.substr(0, end);
                c.pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!SendAll(c.fd, Execute(line) + "\n")) {
                    close = true;
                    break;
                }
            }
            // Complete lines are gone by now, so the limit applies to an unfinished line and keeps
            // a client from growing the buffer without end.
            if (!close && c.pending.size() > kMaxLine) {
                SendAll(c.fd, "error line too long\n");
                close = true;
            }
            if (close) {
                ::close(c.fd);
                // Erasing ends the life of the reference c, so this must stay the last step for
                // the client.
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A client over the limit is accepted just long enough to be told why, instead of
                // waiting unanswered in the listen queue.
                if (clients.size() >= kMaxClients) {
                    SendAll(fd, "error too many clients\n");
                    ::close(fd);
                } else {
                    clients.push_back({fd, std::string()});
                }
            }
        }
    }
    // Reached on a wake-up or a poll failure; clients still connected are closed here, while Stop
    // closes the listener and the pipe.
    for (const Client& c : clients)
        ::close(c.fd);
}
