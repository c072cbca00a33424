#pragma once

#include <QDir>
#include <QHostAddress>
#include <QString>
#include <QStringList>

// Reading text files and testing folders, locally or on the robot
// controller's host, with the standard tools `cat` and `[`.
//
// A command is an argument list: the program, then its arguments, each
// handed to the process as exactly one argument. Commands are started
// directly, never through a local shell. On the controller host they run
// through `sshpass -e ssh ... root@<host> <remote command text>`, where the
// remote command text is the command's words, each in single quotes, so the
// remote shell runs the same program with the same arguments: nothing in a
// path can change what runs there.
//
// The controller's root password is a setting without a built-in value (see
// QFileAccess::loadControllerPassword). It is never a word of a command, a
// display form or a log line: sshpass reads it from its variable SSHPASS,
// which only the sshpass child gets. ssh keeps checking the host key (the
// controller's key must be in root's known_hosts) and gives up connecting
// after a few seconds.

// Seconds ssh waits for the controller host to answer a connection.
constexpr int kSshConnectTimeoutSeconds = 5;
// Milliseconds a file read may take before it is abandoned.
constexpr int kFileReadTimeoutMs = 1000;
// Milliseconds a folder test on the controller host may take before it is
// abandoned: ssh's connection wait and a little more.
constexpr int kRemoteDirectoryTimeoutMs = (kSshConnectTimeoutSeconds + 2) * 1000;

// `cat`, then the path.
QStringList prependCat(QString const& path);
// `[`, `-d`, the directory's path as QDir::path() gives it, `]`.
QStringList doesDirectoryExistCommand(QDir const& dir);
// `sshpass`, `-e`, `ssh`, the connection options, "root@" followed by the
// host's dotted address, and the remote command text of `command`.
QStringList prependSshpass(QHostAddress const& host, QStringList const& command);
// The same for a host given as text (an address or a host name), used as it
// stands in the login word.
QStringList prependSshpassForHost(QString const& host, QStringList const& command);
// The words of `command`, each wrapped in single quotes with every single
// quote inside written as '\'', joined by single blanks.
QString remoteCommandText(QStringList const& command);
// The words joined by single blanks: the form of a command in log lines.
QString displayForm(QStringList const& command);

// Runs `command` with its standard output and error going to the caller's
// own and waits for it to end, without a time limit and without a log line.
// Returns its exit code, -2 when it cannot be started, -1 when it crashes.
int runCommand(QStringList const& command);
// The same, ended after timeoutMs when that is not negative: a command still
// running then is killed with all of its process group and reaped, and the
// result is -3.
int runCommand(QStringList const& command, int timeoutMs);
// runCommand with log lines: a debug line for the command, an information
// line for a result other than 0. True when the result is 0. With a time
// limit (timeoutMs not negative), a command that does not end in time gives
// false with the line "Directory existence command timed out after", the
// milliseconds and "ms".
bool doesDirectoryExist(QStringList const& command, int timeoutMs = -1);
// Runs `command` and returns its standard output, decoded as UTF-8 and cut
// at the first zero byte. Empty, with an information line, when the command
// cannot be started, does not end within kFileReadTimeoutMs (it is then
// killed and reaped) or ends with a result other than 0: a read that broke
// off gives no text rather than part of a file.
QString retrieveFileContent(QStringList const& command);

class QFileAccess
{
public:
    QFileAccess() = delete;

    static bool doesLocalDirectoryExist(QDir const& dir);
    // Bounded by kRemoteDirectoryTimeoutMs: a host that hangs gives false.
    static bool doesRemoteDirectoryExist(QDir const& dir, QHostAddress const& host);
    static QString readLocalTextFile(QString const& path);
    static QString readRemoteTextFile(QString const& path, QHostAddress const& host);

    // Reads the file at `path` on `host` through ssh (also for 127.0.0.1).
    // Returns its text, or an empty text when the file is missing, the host
    // does not answer, the login fails or the read breaks off; a read that
    // takes longer than kFileReadTimeoutMs logs "Failed to read" and the path.
    // Callers take an empty text to mean that there is no file.
    static QString readTextFileToString(QString const& path, QHostAddress const& host);

    // The controller password. loadControllerPassword takes it, in order:
    //  - from the environment variable MOVIRA_CONTROLLER_PASSWORD, which is
    //    then removed from the process's environment so that no child
    //    inherits it;
    //  - from the first line of the file named by MOVIRA_CONTROLLER_PASSWORD_FILE,
    //    or else of defaultControllerPasswordFile(). The file must be a
    //    regular file owned by the process's user that nobody else may read
    //    or write (mode 600 or 400); any other file is refused with a log line.
    // Returns true when a password was found; logs where it came from, or
    // why there is none, never the password. The first command for the
    // controller host loads it when no one has done so before.
    static bool loadControllerPassword();
    static bool readControllerPasswordFile(QString const& path);
    static void setControllerPassword(QString const& password);
    static void forgetControllerPassword();
    static bool hasControllerPassword();
    // $HOME/.config/movira/controller-password
    static QString defaultControllerPasswordFile();

    static char const* const passwordVariable;
    static char const* const passwordFileVariable;
};
