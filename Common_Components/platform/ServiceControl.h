// Starts and stops the board's system services through their init scripts.
// Service names are fixed texts of the program, never outside input.
#pragma once
#include <string>

class ServiceControl {
public:
    explicit ServiceControl(const std::string& folder = "/etc/init.d/");
    virtual ~ServiceControl();

    // True when "<folder><service> status" exits with status 0.
    virtual bool Status(const std::string& service);
    // Runs "<folder><service> stop"; the outcome is not reported.
    virtual void Stop(const std::string& service);
    bool Start(const std::string& service);
    bool Restart(const std::string& service);

    // The folder, the service name, one space and the action.
    std::string BuildCommand(const std::string& service, const std::string& action) const;
    const std::string& Folder() const { return m_folder; }

private:
    bool Run(const std::string& service, const char* action);

    std::string m_folder;
};
