#pragma once

#include "tcp_connection.h"
#include "ur_dashboard_server_interface.h"

#include <QObject>

#include <map>
#include <string>

namespace UR {

enum DashboardMessageIndex : int
{
    DASHBOARD_GREETING = 0,
    DASHBOARD_NO_PROGRAM_LOADED = 1,
    DASHBOARD_RUNNING = 2,
    DASHBOARD_GET_LOADED_PROGRAM = 3,
    DASHBOARD_ROBOT_MODE = 4,
    DASHBOARD_POLYSCOPE_VERSION = 5,
    DASHBOARD_GET_SERIAL_NUMBER = 6,
    DASHBOARD_PLAY = 7,
    DASHBOARD_STOP = 8,
    DASHBOARD_PAUSE = 9,
    DASHBOARD_QUIT = 10,
    DASHBOARD_POPUP = 11,
    DASHBOARD_PROGRAM_STATE = 12
};

// The texts the client sends, and the greeting it expects.
extern const std::map<DashboardMessageIndex, const char*> _messages;

// Logs one information line: the text with every "\n" removed.
void printMessageWithoutNewLines(std::string const& text);

// Dashboard client for controller version "3.0".
//
// A request is sent as one line; its reply is the next line the controller
// sends, gathered up to its "\n" within the connection's time-out. Bytes left
// over from an earlier exchange (a reply that came too late, say) are thrown
// away before each request, so they are never taken for its reply. The
// greeting is checked the same way on every connection, automatic
// reconnections included; a wrong greeting drops the link. The lines of each
// connection (its start, a wrong greeting, the drop) are bounded by the link
// per kind, so a controller that accepts and closes over and over costs one
// of each an interval.
//
// Program names and popup texts are sent inside one command line, so a text
// holding a line end (or a NUL byte, which would cut the line short) is
// refused rather than sent.
//
// One exchange at a time: a request waits for its reply in a nested event
// loop, where a timer or another socket may make a second request. That one
// would take the first one's reply (or throw it away), so it is refused, with
// a log line and an empty reply, while a request or the greeting check is
// under way.
class DashboardServer : public QObject, public virtual DashboardServerInterface
{
    Q_OBJECT

public:
    DashboardServer();
    ~DashboardServer() override;

    IConnection* getConnection() override;
    bool openConnection(std::string const& host) override;
    bool getLoadedProgram(std::string& program) override;
    bool getRobotMode(std::string& mode) override;
    bool getPolyscopeVersion(std::string& version) override;
    bool getSerialNumber(std::string& serialNumber) override;
    bool popup(std::string const& text) override;
    bool loadProgram(std::string const& program) override;
    bool playProgram() override;
    bool stopProgram() override;
    bool pauseProgram() override;
    bool quit() override;
    fundamentals::CalculationResult<bool> isProgramRunning() override;
    DashboardServerProgramState programState() override;
    void setReadWriteTimout(std::chrono::milliseconds timeout) override;

    // Sends the request line and returns the reply line with its "\n";
    // empty when no whole line came within the time-out.
    std::string executeRequest(std::string const& request);
    std::string executeRequestWithLogging(std::string const& request);
    // True when the reply, without its last character, begins with
    // `expectedReply`.
    bool executeCommand(std::string const& request, std::string const& expectedReply);
    // Takes the reply from character `offset` up to, not including, its last
    // character into `value`; true when `value` is not empty afterwards.
    bool getParameter(std::string const& request, std::string& value, unsigned offset);

    static constexpr int __dashboardPort = 29999;

private slots:
    void onConnected();

private:
    // Refuses (false, with a log line) an argument that would end the
    // command line early.
    static bool isSingleLineArgument(char const* operation, std::string const& argument);

    // Marks an exchange as under way for as long as it lives; false when
    // one already is (the refusal is logged).
    class Exchange;

    TcpConnection connection;
    // Whether the current link's greeting was the expected one.
    bool greeted = false;
    // The request waiting for its reply, "the greeting" during the greeting
    // check; empty when none.
    std::string exchangeUnderWay;
};

} // namespace UR
