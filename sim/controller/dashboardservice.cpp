/*
 * Emulates the dashboard server's line protocol. On connect it sends a greeting whose shape a test
 * can choose. For each complete line received, it records the text, works out a reply and any
 * state change, and sends the reply. The loaded program, the program state and the replies set by
 * tests live in the service thread, and every setter and getter shown reaches them through
 * inServiceThread. A reply set for a command replaces the built-in one and also leaves the state
 * untouched.
 */
#include "dashboardservice.h"

#include <QTcpSocket>

namespace controllersim {

namespace {

// The greeting's first 20 bytes are "Connected: Universal". A split greeting sends them first and
// the remaining " Robots Dashboard Server" as a second write, so a client that takes one chunk as
// the whole line gets it wrong.
constexpr int kGreetingSplitAt = 20;
constexpr int kGreetingGapMs = 100;

QByteArray line(std::string const& text)
{
    return QByteArray::fromStdString(text + "\n");
}

bool startsWith(std::string const& text, std::string const& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

char const* const DashboardService::greetingLine = "Connected: Universal Robots Dashboard Server\n";

DashboardService::DashboardService(QHostAddress address, quint16 port) : Service(address, port) {}

void DashboardService::setGreeting(Greeting newGreeting)
{
    inServiceThread([this, newGreeting] { greeting = newGreeting; });
}

void DashboardService::setReply(std::string const& command, QByteArray const& raw)
{
    inServiceThread([this, command, raw] { replacedReplies[command] = raw; });
}

void DashboardService::setStopObserver(std::function<bool()> observer)
{
    inServiceThread([this, &observer] { stopObserver = std::move(observer); });
}

void DashboardService::clearReplies()
{
    inServiceThread([this] { replacedReplies.clear(); });
}

void DashboardService::addProgramFile(std::string const& file)
{
    inServiceThread([this, file] { programFiles.insert(file); });
}

void DashboardService::setLoadedProgram(std::string const& file)
{
    inServiceThread([this, file] { loaded = file; });
}

void DashboardService::setProgramState(ProgramState newState)
{
    inServiceThread([this, newState] { state = newState; });
}

void DashboardService::setRobotMode(std::string const& mode)
{
    inServiceThread([this, mode] { robotMode = mode; });
}

void DashboardService::setSerialNumber(std::string const& number)
{
    inServiceThread([this, number] { serialNumber = number; });
}

std::string DashboardService::loadedProgram() const
{
    return inServiceThread([this] { return loaded; });
}

DashboardService::ProgramState DashboardService::programState() const
{
    return inServiceThread([this] { return state; });
}

std::vector<std::string> DashboardService::receivedLines() const
{
    return inServiceThread([this] { return lines; });
}

void DashboardService::clientConnected(QTcpSocket* client)
{
    // withoutEnd drops the trailing newline, giving greetings that a line reader can never
    // complete.
    QByteArray const whole(greetingLine);
    QByteArray const withoutEnd = whole.left(whole.size() - 1);
    switch (greeting) {
    case Greeting::Normal:
        sendLater(client, whole, 0);
        break;
    case Greeting::Wrong:
        sendLater(client, "Connected: Some Other Text Server\n", 0);
        break;
    case Greeting::Split:
        sendLater(client, whole.left(kGreetingSplitAt), 0);
        sendLater(client, whole.mid(kGreetingSplitAt), kGreetingGapMs);
        break;
    case Greeting::SplitWithoutEnd:
        sendLater(client, withoutEnd.left(kGreetingSplitAt), 0);
        sendLater(client, withoutEnd.mid(kGreetingSplitAt), kGreetingGapMs);
        break;
    case Greeting::WithoutEnd:
        sendLater(client, withoutEnd, 0);
        break;
    case Greeting::Missing:
        break;
    }
}

void DashboardService::clientData(QTcpSocket* client, QByteArray& pending)
{
    // Only complete lines are handled; bytes after the last newline stay in pending for the next
    // arrival. A trailing carriage return is dropped, so "play\r\n" counts as "play".
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        std::string text = pending.left(end).toStdString();
        pending.remove(0, end + 1);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        lines.push_back(text);

        std::string command;
        bool closeAfter = false;
        QByteArray reply = answer(text, command, closeAfter);
        auto const replaced = replacedReplies.find(command);
        if (replaced != replacedReplies.end()) {
            reply = replaced->second;
        }
        // An empty replacement reply makes the command silent: the line is still recorded, but
        // nothing is sent.
        if (!reply.isEmpty()) {
            sendReply(client, reply);
        }
        if (closeAfter) {
            // After quit, the rest of pending is left unanswered because the connection is being
            // closed.
            client->disconnectFromHost();
            return;
        }
    }
}

QByteArray DashboardService::answer(std::string const& text, std::string& command, bool& closeAfter)
{
    static char const* const fixed[] = {"play",
                                        "stop",
                                        "pause",
                                        "quit",
                                        "get loaded program",
                                        "robotmode",
                                        "PolyscopeVersion",
                                        "get serial number",
                                        "running",
                                        "programState"};
    command.clear();
    // Fixed commands must match the whole line exactly; they all differ, so at most one matches.
    for (char const* name : fixed) {
        if (text == name) {
            command = name;
        }
    }
    std::string argument;
    if (command.empty() && startsWith(text, "load ")) {
        command = "load";
        // For example, "load prog.urp" gives command "load" and argument "prog.urp"; the
        // argument's text is not otherwise checked.
        argument = text.substr(5);
    } else if (command.empty() && startsWith(text, "popup ")) {
        command = "popup";
        argument = text.substr(6);
    }
    // keep is decided per command name, so setting a reply for "play" freezes only play's effect,
    // while the other commands still change state.
    bool const keep = replacedReplies.count(command) > 0; // the state stays as it is
    if (command.empty()) {
        return line("could not understand: '" + text + "'");
    }
    if (command == "load") {
        // Only files added with addProgramFile load, and a successful load resets the state to
        // Stopped.
        if (programFiles.count(argument) == 0) {
            return line("File not found: " + argument);
        }
        if (!keep) {
            loaded = argument;
            state = ProgramState::Stopped;
        }
        return line("Loading program: " + argument);
    }
    if (command == "popup") {
        return line("showing popup");
    }
    if (command == "play") {
        // Play is refused without a loaded program or while already playing; from Paused it
        // resumes.
        if (loaded.empty() || state == ProgramState::Playing) {
            return line("Failed to execute: play");
        }
        if (!keep) {
            state = ProgramState::Playing;
        }
        return line("Starting program");
    }
    if (command == "stop") {
        // The observer runs before the state check, so stop ends an emulated program even when the
        // dashboard state is already Stopped, and then answers "Stopped" instead of failing.
        bool const endedProgram = !keep && stopObserver && stopObserver();
        if (state == ProgramState::Stopped && !endedProgram) {
            return line("Failed to execute: stop");
        }
        if (!keep) {
            state = ProgramState::Stopped;
        }
        return line("Stopped");
    }
    if (command == "pause") {
        if (state != ProgramState::Playing) {
            return line("Failed to execute: pause");
        }
        if (!keep) {
            state = ProgramState::Paused;
        }
        return line("Pausing program");
    }
    if (command == "quit") {
        // With a replaced quit reply, the connection stays open.
        closeAfter = !keep;
        return line("Disconnected");
    }
    if (command == "get loaded program") {
        return line(loaded.empty() ? std::string("No program loaded")
                                   : "Loaded program: " + loaded);
    }
    if (command == "robotmode") {
        return line("Robotmode: " + robotMode);
    }
    if (command == "PolyscopeVersion") {
        return line("PolyscopeVersion: " + version);
    }
    if (command == "get serial number") {
        return line(serialNumber);
    }
    if (command == "running") {
        return line(std::string("Program running: ") +
                    (state == ProgramState::Playing ? "true" : "false"));
    }
    // programState
    char const* const word = state == ProgramState::Playing  ? "PLAYING"
                             : state == ProgramState::Paused ? "PAUSED"
                                                             : "STOPPED";
    // For example, playing with "prog.urp" loaded answers "PLAYING prog.urp"; with nothing loaded,
    // the answer is just the word.
    return line(loaded.empty() ? std::string(word) : std::string(word) + " " + loaded);
}

} // namespace controllersim
