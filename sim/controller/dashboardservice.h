#pragma once

#include "service.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace controllersim {

// What the dashboard stand-in sends when a client connects.
enum class Greeting
{
    Normal,          // the greeting line, whole
    Wrong,           // another line
    Split,           // the greeting line in two pieces, 100 ms apart
    SplitWithoutEnd, // the greeting without its "\n", in two pieces
    WithoutEnd,      // the greeting without its "\n"
    Missing          // nothing
};

// The controller's dashboard server (TCP 29999): a greeting line on each
// new link, then one reply line to each command line.
//
// It keeps a small state of its own: program files it knows, the loaded
// program, the program state, robot mode, serial number and software
// version. Commands act on it as the controller would, failures included:
//
//   load <file>         "Loading program: <file>"    / "File not found: <file>"
//   play                "Starting program"           / "Failed to execute: play"
//   stop                "Stopped"                    / "Failed to execute: stop"
//   pause               "Pausing program"            / "Failed to execute: pause"
//   popup <text>        "showing popup"
//   quit                "Disconnected", then the link is closed
//   get loaded program  "Loaded program: <file>"     / "No program loaded"
//   robotmode           "Robotmode: <mode>"
//   PolyscopeVersion    "PolyscopeVersion: <version>"
//   get serial number   "<serial number>"
//   running             "Program running: true" or "Program running: false"
//   programState        "<STOPPED|PLAYING|PAUSED> <file>" (no file when none is loaded)
//   anything else       "could not understand: '<line>'"
//
// Each reply ends in "\n". A test may replace the reply to any command by
// raw bytes of its own.
class DashboardService : public Service
{
    Q_OBJECT

public:
    static constexpr quint16 defaultPort = 29999;
    static char const* const greetingLine;

    enum class ProgramState
    {
        Stopped,
        Playing,
        Paused
    };

    explicit DashboardService(QHostAddress address, quint16 port = defaultPort);

    void setGreeting(Greeting greeting);

    // Replaces the reply to `command` (its name as listed above: "load",
    // "stop", "get loaded program", ...) by exactly these bytes; empty bytes
    // mean no reply at all. The command then leaves the state alone.
    void setReply(std::string const& command, QByteArray const& raw);
    void clearReplies();

    void addProgramFile(std::string const& file);
    void setLoadedProgram(std::string const& file); // empty: none
    void setProgramState(ProgramState state);
    void setRobotMode(std::string const& mode);
    void setSerialNumber(std::string const& serialNumber);

    // Called in the service's thread for "stop" when no reply is replaced:
    // true when it ended a program that the controller ran (a URScript
    // program of the primary interface), which "stop" then reports as
    // "Stopped" whatever the loaded program's state.
    void setStopObserver(std::function<bool()> observer);

    std::string loadedProgram() const;
    ProgramState programState() const;
    // Every command line received, without its line end, in order.
    std::vector<std::string> receivedLines() const;

protected:
    void clientConnected(QTcpSocket* client) override;
    void clientData(QTcpSocket* client, QByteArray& pending) override;

private:
    // The command's name and the reply to a line; `closeAfter` when the
    // link ends after the reply.
    QByteArray answer(std::string const& line, std::string& command, bool& closeAfter);

    Greeting greeting = Greeting::Normal;
    std::map<std::string, QByteArray> replacedReplies;
    std::set<std::string> programFiles{"/programs/handguiding.urp"};
    std::string loaded;
    ProgramState state = ProgramState::Stopped;
    std::string robotMode = "RUNNING";
    std::string serialNumber = "20185500571";
    std::string version = "3.15.7.106331";
    std::vector<std::string> lines;
    std::function<bool()> stopObserver;
};

} // namespace controllersim
