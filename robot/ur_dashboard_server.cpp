/*
 * Implements the dashboard client, where each query or command writes one line to the
 * TcpConnection and reads one reply line back. executeCommand then checks the head of the reply
 * against an expected text, and getParameter cuts a value out of the reply after a fixed offset.
 * While a request or the greeting check in onConnected runs, an Exchange object marks
 * exchangeUnderWay, and any request made in the meantime gets an empty reply. onConnected checks
 * the greeting on each connection and sets greeted; openConnection reads greeted once
 * connectSocket has returned.
 */
#include "ur_dashboard_server.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <utility>

namespace UR {

// Every lookup below uses at(), which throws std::out_of_range for an index that has no entry
// here. The popup text ends in a space so that the argument can be appended straight after it.
const std::map<DashboardMessageIndex, const char*> _messages = {
    {DASHBOARD_GREETING, "Connected: Universal Robots Dashboard Server\n"},
    {DASHBOARD_NO_PROGRAM_LOADED, "No program loaded"},
    {DASHBOARD_RUNNING, "running"},
    {DASHBOARD_GET_LOADED_PROGRAM, "get loaded program"},
    {DASHBOARD_ROBOT_MODE, "robotmode"},
    {DASHBOARD_POLYSCOPE_VERSION, "PolyscopeVersion"},
    {DASHBOARD_GET_SERIAL_NUMBER, "get serial number"},
    {DASHBOARD_PLAY, "play"},
    {DASHBOARD_STOP, "stop"},
    {DASHBOARD_PAUSE, "pause"},
    {DASHBOARD_QUIT, "quit"},
    {DASHBOARD_POPUP, "popup "},
    {DASHBOARD_PROGRAM_STATE, "programState"},
};

namespace {

// Where the value of a query reply starts: after the prefix the controller
// puts before it ("Loaded program: /programs/a.urp"). The serial number
// comes without one.
template <std::size_t N>
constexpr unsigned afterPrefix(char const (&)[N])
{
    // N counts the closing NUL of the literal, so N - 1 is the prefix length; for example,
    // "Robotmode: " has N equal to 12, which gives an offset of 11.
    return unsigned(N - 1);
}

constexpr unsigned kLoadedProgramOffset = afterPrefix("Loaded program: ");
constexpr unsigned kRobotModeOffset = afterPrefix("Robotmode: ");
constexpr unsigned kPolyscopeVersionOffset = afterPrefix("PolyscopeVersion: ");
constexpr unsigned kProgramRunningOffset = afterPrefix("Program running: ");
constexpr unsigned kSerialNumberOffset = 0;

// A prefix literal that is edited into a different length fails the build here instead of shifting
// every parsed value.
static_assert(kLoadedProgramOffset == 16 && kRobotModeOffset == 11 &&
                  kPolyscopeVersionOffset == 18 && kProgramRunningOffset == 17,
              "the reply offsets of the dashboard server");

void logLine(std::string const& text)
{
    qInfo() << text.c_str();
}

// The text with its line ends and NUL bytes shown as escapes, for a log line
// that has to show them.
std::string escaped(std::string const& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        // The loop walks the whole size() of the string, so it also reaches an embedded NUL byte,
        // which a C-string view would stop at.
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

class DashboardServer::Exchange
{
public:
    // When another exchange already holds the mark, owner stays false, so this object's destructor
    // leaves that other exchange's mark in place.
    Exchange(std::string& underWay, std::string const& what) : underWay(underWay)
    {
        if (!underWay.empty()) {
            printMessageWithoutNewLines("DashboardServer - request <" + what + "> refused: <" +
                                        underWay + "> is still waiting for its reply");
            return;
        }
        // An empty request would leave underWay empty, which reads as "no exchange under way", so
        // a single space is stored instead to keep the mark non-empty.
        underWay = what.empty() ? std::string(" ") : what;
        owner = true;
    }
    ~Exchange()
    {
        if (owner) {
            underWay.clear();
        }
    }
    // A copy would give two objects the right to clear the same mark.
    Exchange(Exchange const&) = delete;
    Exchange& operator=(Exchange const&) = delete;
    bool admitted() const { return owner; }

private:
    std::string& underWay;
    bool owner = false;
};

void printMessageWithoutNewLines(std::string const& text)
{
    std::string line = text;
    // The erase-remove idiom drops every '\n' but keeps any '\r'.
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    logLine(line);
}

DashboardServer::DashboardServer() : QObject(nullptr), connection(nullptr)
{
    // A direct connection runs onConnected as soon as connected is emitted, in the emitting
    // thread, so the greeting check can finish inside connectSocket, before openConnection reads
    // greeted.
    connect(&connection, &QAbstractSocket::connected, this, &DashboardServer::onConnected,
            Qt::DirectConnection);
}

DashboardServer::~DashboardServer()
{
    // This stops the slot from being called while the connection member is still alive but this
    // object is being torn down.
    disconnect(&connection, &QAbstractSocket::connected, this, &DashboardServer::onConnected);
}

IConnection* DashboardServer::getConnection()
{
    return &connection;
}

bool DashboardServer::openConnection(std::string const& host)
{
    // It is cleared first so that a greeting from an earlier link cannot count for this one.
    greeted = false;
    bool const connected = connection.connectSocket(host, __dashboardPort);
    // The greeting is checked inside the connect; a link it dropped, or one
    // lost before the check was done, is no open connection.
    return connected && greeted && connection.state() == QAbstractSocket::ConnectedState;
}

void DashboardServer::onConnected()
{
    // A controller that accepts and closes, or greets wrongly, makes these
    // lines on every reconnection: the link bounds them, each a kind of its
    // own (never keyed by what the peer sent).
    connection.logRepeatable(
        QStringLiteral("dashboard connected"),
        QStringLiteral("DashboardServer onConnected 0x%1")
            .arg(reinterpret_cast<quintptr>(QThread::currentThreadId()), 0, 16));
    // The flag is reset on every connection, including reconnections the link makes by itself.
    greeted = false;
    // A request under way when the link came back waits for a reply on the
    // link that was lost; the greeting of the new one is read all the same.
    struct Resume
    {
        std::string& underWay;
        std::string const interrupted;
        // Resume is built before the Exchange below, so it is destroyed after it: the greeting's
        // mark is cleared first, and then the interrupted request's mark comes back. For example,
        // with "play" under way, the mark goes to "", then to "the greeting", then back to "", and
        // finally to "play" again.
        ~Resume() { underWay = interrupted; }
    } const resume{exchangeUnderWay, std::exchange(exchangeUnderWay, std::string())};
    Exchange const exchange(exchangeUnderWay, "the greeting");
    std::string text;
    bool const read = connection.asynchronousReadLine(text);
    // The expected greeting ends in "\n", so the line must end exactly there; a line ending in
    // "\r\n" does not match.
    if (read && text == _messages.at(DASHBOARD_GREETING)) {
        greeted = true;
        return;
    }
    std::string received = text;
    received.erase(std::remove(received.begin(), received.end(), '\n'), received.end());
    connection.logRepeatable(
        QStringLiteral("dashboard greeting"),
        QStringLiteral("DashboardServer::onConnected message is not the one expected :  ") +
            QString::fromStdString(received));
    connection.logRepeatable(
        QStringLiteral("dashboard disconnecting"),
        QStringLiteral("DashboardServer::onConnected Disconnecting the TcpConnection."));
    // greeted stays false, so an openConnection that is waiting on this check returns false.
    connection.disconnectFromHost();
}

void DashboardServer::setReadWriteTimout(std::chrono::milliseconds timeout)
{
    connection.timeout = timeout;
}

std::string DashboardServer::executeRequest(std::string const& request)
{
    // A refused request returns the same empty reply as a time-out, and nothing is written to the
    // socket.
    Exchange const exchange(exchangeUnderWay, request);
    if (!exchange.admitted()) {
        return std::string();
    }
    // This removes bytes still buffered from an earlier exchange, such as a late reply, so they
    // cannot be read as the reply to this request.
    connection.discardPendingInput();
    connection.asynchronousWrite(request + "\n");
    std::string reply;
    // A failed read may still leave the part of a line that did arrive in reply.
    if (!connection.asynchronousReadLine(reply)) {
        if (!reply.empty()) {
            printMessageWithoutNewLines("DashboardServer - incomplete reply to request <" +
                                        request + "> dropped <" + reply + ">");
        }
        // The rest of a reply cut off here must not pass for the next one.
        reply.clear();
    }
    return reply;
}

std::string DashboardServer::executeRequestWithLogging(std::string const& request)
{
    std::string const reply = executeRequest(request);
    printMessageWithoutNewLines("DashboardServer - request <" + request + "> reply <" + reply +
                                ">");
    return reply;
}

bool DashboardServer::executeCommand(std::string const& request, std::string const& expectedReply)
{
    std::string reply = executeRequestWithLogging(request);
    if (reply.empty()) {
        logLine("Empty reply to request <" + request + ">");
        return false;
    }
    // The reply is known to be non-empty here, so this safely drops its last character, the line
    // end.
    reply.pop_back();
    // The reply is cut to the length of the expected text, so only its head is compared. For
    // example, "Loading program: /a.urp" is cut to its first 17 characters, which match. A reply
    // shorter than the expected text is left as it is and fails the comparison.
    if (expectedReply.size() <= reply.size()) {
        reply.resize(expectedReply.size());
    }
    if (reply == expectedReply) {
        return true;
    }
    printMessageWithoutNewLines("DashboardServer::executeCommand error - request <" + request +
                                "> reply  <" + reply + "> expected reply <" + expectedReply + ">");
    return false;
}

bool DashboardServer::getParameter(std::string const& request, std::string& value, unsigned offset)
{
    std::string const reply = executeRequestWithLogging(request);
    std::size_t const n = reply.size();
    if (n == 0) {
        logLine("DashboardServer::getParameter - reply to <" + request + "> was empty");
    } else if (std::size_t(offset) + 1 < n) {
        value = reply.substr(offset, n - offset - 1);
    } else {
        printMessageWithoutNewLines("DashboardServer::getParameter error - request <" + request +
                                    "> reply <" + reply + ">. Substring at position " +
                                    std::to_string(offset) + " is invalid.");
    }
    // value is assigned only in the middle branch above; the result simply tests what value holds
    // now.
    return !value.empty();
}

bool DashboardServer::isSingleLineArgument(char const* operation, std::string const& argument)
{
    // The explicit count of 3 keeps the NUL in the search set; without it, the constructor would
    // stop at the NUL and search only for "\r\n".
    if (argument.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
        return true;
    }
    logLine(std::string("DashboardServer::") + operation +
            " refused - the text holds a line end or a NUL byte <" + escaped(argument) + ">");
    return false;
}

bool DashboardServer::loadProgram(std::string const& program)
{
    if (!isSingleLineArgument("loadProgram", program)) {
        return false;
    }
    return executeCommand("load " + program, "Loading program: ");
}

bool DashboardServer::popup(std::string const& text)
{
    if (!isSingleLineArgument("popup", text)) {
        return false;
    }
    return executeCommand(_messages.at(DASHBOARD_POPUP) + text, "showing popup");
}

bool DashboardServer::playProgram()
{
    return executeCommand(_messages.at(DASHBOARD_PLAY), "Starting program");
}

bool DashboardServer::stopProgram()
{
    return executeCommand(_messages.at(DASHBOARD_STOP), "Stopped");
}

bool DashboardServer::pauseProgram()
{
    return executeCommand(_messages.at(DASHBOARD_PAUSE), "Pausing program");
}

bool DashboardServer::quit()
{
    return executeCommand(_messages.at(DASHBOARD_QUIT), "Disconnected");
}

bool DashboardServer::getLoadedProgram(std::string& program)
{
    return getParameter(_messages.at(DASHBOARD_GET_LOADED_PROGRAM), program, kLoadedProgramOffset);
}

bool DashboardServer::getRobotMode(std::string& mode)
{
    return getParameter(_messages.at(DASHBOARD_ROBOT_MODE), mode, kRobotModeOffset);
}

bool DashboardServer::getPolyscopeVersion(std::string& version)
{
    return getParameter(_messages.at(DASHBOARD_POLYSCOPE_VERSION), version,
                        kPolyscopeVersionOffset);
}

bool DashboardServer::getSerialNumber(std::string& serialNumber)
{
    // An offset of 0 takes the whole reply line except its last character.
    return getParameter(_messages.at(DASHBOARD_GET_SERIAL_NUMBER), serialNumber,
                        kSerialNumberOffset);
}

fundamentals::CalculationResult<bool> DashboardServer::isProgramRunning()
{
    std::string value;
    // The result is ignored because a failed read leaves value empty, and an empty value falls
    // through to the unexpected-reply branch below.
    getParameter(_messages.at(DASHBOARD_RUNNING), value, kProgramRunningOffset);
    if (value == "true") {
        // The first value is true only when the reply is one of the two known words.
        return {true, true};
    }
    if (value == "false") {
        return {true, false};
    }
    printMessageWithoutNewLines("DashboardServer - unexpected reply to isProgramRunning: <" +
                                value + ">");
    return {false, false};
}

DashboardServerProgramState DashboardServer::programState()
{
    // This goes through executeRequest directly, so a normal exchange is not logged; only a reply
    // that is not recognised is logged.
    std::string reply = executeRequest(_messages.at(DASHBOARD_PROGRAM_STATE));
    if (reply.empty()) {
        return DashboardServerProgramState::UNKNOWN;
    }
    reply.pop_back();
    // Only the text before the first space is compared, so "PLAYING a.urp" gives "PLAYING"; a
    // reply with no space is compared whole.
    std::string const word = reply.substr(0, reply.find(' '));
    if (word == "STOPPED") {
        return DashboardServerProgramState::STOPPED;
    }
    if (word == "PLAYING") {
        return DashboardServerProgramState::PLAYING;
    }
    if (word == "PAUSED") {
        return DashboardServerProgramState::PAUSED;
    }
    printMessageWithoutNewLines("DashboardServer - unexpected reply to programState: <" + reply +
                                ">");
    return DashboardServerProgramState::UNKNOWN;
}

} // namespace UR
