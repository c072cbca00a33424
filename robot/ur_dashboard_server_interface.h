#pragma once

#include "calculationresult.h"
#include "iconnection.h"

#include <chrono>
#include <map>
#include <string>

namespace UR {

enum class DashboardServerProgramState : int
{
    STOPPED = 0,
    PLAYING = 1,
    PAUSED = 2,
    UNKNOWN = 3
};

// Names of the program states (read by no operation: the client compares the
// controller's own words).
const std::map<DashboardServerProgramState, const char*> _programStateMap = {
    {DashboardServerProgramState::STOPPED, "STOPPED"},
    {DashboardServerProgramState::PLAYING, "PLAYING"},
    {DashboardServerProgramState::PAUSED, "PAUSED"},
    {DashboardServerProgramState::UNKNOWN, "UNKNOWN"}};

// Client of the robot controller's dashboard server, a line-oriented text
// command service: one command line out, one reply line back.
class DashboardServerInterface
{
public:
    virtual ~DashboardServerInterface() {}

    virtual IConnection* getConnection() = 0;
    // Connects to the dashboard port of `host`; true only when the link is up
    // and the controller's greeting was the expected one.
    virtual bool openConnection(std::string const& host) = 0;

    virtual bool getLoadedProgram(std::string& program) = 0;
    virtual bool getRobotMode(std::string& mode) = 0;
    virtual bool getPolyscopeVersion(std::string& version) = 0;
    virtual bool getSerialNumber(std::string& serialNumber) = 0;
    virtual bool popup(std::string const& text) = 0;
    virtual bool loadProgram(std::string const& program) = 0;
    virtual bool playProgram() = 0;
    virtual bool stopProgram() = 0;
    virtual bool pauseProgram() = 0;
    virtual bool quit() = 0;
    virtual fundamentals::CalculationResult<bool> isProgramRunning() = 0;
    virtual DashboardServerProgramState programState() = 0;
    virtual void setReadWriteTimout(std::chrono::milliseconds timeout) = 0;
};

// Makes a new client of class T; the caller owns it.
template <typename T>
DashboardServerInterface* newDashboardServer()
{
    return new T();
}

// Picks the dashboard client by controller version ("3.0" is the one known).
class DashboardServerFactory
{
public:
    using Creator = DashboardServerInterface* (*)();

    static DashboardServerFactory& getInstance();

    // A new client for a known version (the caller owns it); null otherwise,
    // an empty or missing text included.
    DashboardServerInterface* create(char const* version) const;

    DashboardServerFactory(DashboardServerFactory const&) = delete;
    DashboardServerFactory& operator=(DashboardServerFactory const&) = delete;

private:
    DashboardServerFactory();

    std::map<std::string, Creator> creators;
};

} // namespace UR
