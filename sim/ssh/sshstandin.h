#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <vector>

// Test fixture for code that runs commands on the controller host over ssh.
// While an object lives, the stand-in ssh of bin/ssh is first on PATH (so
// that the real sshpass starts it in place of the real client) and plays
// the controller host inside a temporary folder: the remote command runs
// with `sh -c` in rootFolder(), which stands for the controller's root
// folder. Every call of the stand-in is recorded and can be read back.
// The destructor restores PATH and the stand-in's variables.
class SshStandIn
{
public:
    // One start of the stand-in: its process id, its arguments (without
    // the program name), its environment and its parent's command line.
    struct Call
    {
        long long pid = 0;
        QStringList arguments;
        QStringList environment;
        QStringList parentCommandLine;
    };

    SshStandIn();
    ~SshStandIn();
    SshStandIn(SshStandIn const&) = delete;
    SshStandIn& operator=(SshStandIn const&) = delete;

    bool isValid() const { return _valid; }

    // The folder that plays the controller's root folder: absolute, no "/"
    // at the end.
    QString rootFolder() const;

    // Writes `content` to `relativePath` under rootFolder(), creating the
    // folders on the way. Returns the absolute path, empty on failure.
    QString writeFile(QString const& relativePath, QByteArray const& content) const;

    // Behaviour of the next calls (see bin/ssh).
    void setSleepSeconds(double seconds); // 0: no wait after the command
    void setPrintNul(bool on);
    void setExitCode(int code);                       // 0: run the command
    void requirePassword(QByteArray const& password); // empty: ask for none

    std::vector<Call> calls() const;
    void clearCalls() const;

    // The folder that holds the stand-in ssh.
    static QString directory();

    // What the process table shows of one process.
    struct Process
    {
        long long pid = 0;
        long long parent = 0;
        char state = '?';
        QStringList commandLine; // from /proc/<pid>/cmdline
        QByteArray environment;  // /proc/<pid>/environ, entries ended by zero bytes
    };
    // The processes below `pid` (children, their children, ...), as far as
    // they can be read.
    static std::vector<Process> descendantsOf(long long pid);
    // True when `pid` has ended: no such process, or only its exit status is
    // left (a zombie waiting for its parent).
    static bool hasEnded(long long pid);

private:
    void set(char const* name, QByteArray const& value);

    QTemporaryDir _dir;
    bool _valid = false;
    std::map<QByteArray, std::pair<bool, QByteArray>> _saved; // name -> (was set, value)
};
