/*
 * Controls services by building one command line per request and passing it to RunShellCommand.
 * Every action goes through Run, which turns exit status 0 into true.
 */
#include "platform/ServiceControl.h"

#include "platform/RunCommand.h"

ServiceControl::ServiceControl(const std::string& folder) : m_folder(folder) {}

ServiceControl::~ServiceControl() {}

std::string ServiceControl::BuildCommand(const std::string& service, const std::string& action) const
{
    // Nothing is inserted after the folder, so it must end in '/': "/etc/init.d/", "abc" and
    // "stop" give "/etc/init.d/abc stop".
    return m_folder + service + " " + action;
}

bool ServiceControl::Run(const std::string& service, const char* action)
{
    return RunShellCommand(BuildCommand(service, action)) == 0;
}

bool ServiceControl::Status(const std::string& service)
{
    return Run(service, "status");
}

void ServiceControl::Stop(const std::string& service)
{
    Run(service, "stop");
}

bool ServiceControl::Start(const std::string& service)
{
    return Run(service, "start");
}

bool ServiceControl::Restart(const std::string& service)
{
    return Run(service, "restart");
}
