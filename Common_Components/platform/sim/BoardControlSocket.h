// The control socket of the simulated board: sim/board.sock under the root,
// a Unix stream socket. Each line a client sends is one command ("name
// arg ..."); each gets one answer line: "ok", "error <reason>" or the data
// asked for. Device models add their commands and their parts of the
// status object through the registry; the registry is process-wide and
// serves whichever socket runs.
#pragma once
#include <functional>
#include <string>
#include <thread>
#include <vector>

class BoardControlSocket {
public:
    // Gets the words after the command name; returns the answer line ("" is
    // answered "ok"). Runs on the socket thread.
    typedef std::function<std::string(const std::vector<std::string>& args)> CommandHandler;
    // Gives the JSON value of one key of the status object ("[1,0]").
    typedef std::function<std::string()> StatusPart;

    static constexpr size_t kMaxLine = 4096;

    // A later registration of the same name or key replaces the earlier one.
    static void RegisterCommand(const std::string& name, const std::string& help, CommandHandler handler);
    static void UnregisterCommand(const std::string& name);
    static void RegisterStatus(const std::string& key, StatusPart part);
    static void UnregisterStatus(const std::string& key);

    // Runs one command line and gives its answer (without the newline).
    static std::string Execute(const std::string& line);
    // The status object: the registered parts in registration order.
    static std::string StatusJson();

    BoardControlSocket();
    ~BoardControlSocket();
    BoardControlSocket(const BoardControlSocket&) = delete;
    BoardControlSocket& operator=(const BoardControlSocket&) = delete;

    // Binds sim/board.sock and starts serving. False on the board, when the
    // path is too long, or when another live program serves it.
    bool Start();
    void Stop();
    const std::string& Path() const { return m_path; }

private:
    void Serve();

    std::string m_path;
    int m_listen;
    int m_wake[2];
    std::thread m_thread;
};
