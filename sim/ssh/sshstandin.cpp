#include "sshstandin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// The variables that the constructor saves and the destructor puts back.
char const* const kVariables[] = {"PATH",
                                  "SSH_STANDIN_ROOT",
                                  "SSH_STANDIN_RECORD",
                                  "SSH_STANDIN_SLEEP",
                                  "SSH_STANDIN_NUL",
                                  "SSH_STANDIN_EXIT",
                                  "SSH_STANDIN_PASSWORD_FILE"};

// The whole file, or what could be read of it. Files under /proc vanish with
// their process, and a read then fails (ESRCH) part way: that ends the text
// rather than throwing, as the stream iterators of libstdc++ would.
std::string readWhole(std::string const& path)
{
    std::string text;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return text;
}

// pid, parent and state from /proc/<pid>/stat: "pid (comm) state ppid ...",
// where comm may hold blanks and parentheses.
bool readStat(long long pid, long long& parent, char& state)
{
    std::string const stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is taken because comm may itself hold ')'. For "42 (a) b) S 1 ...", the state
    // 'S' is two places after it and the parent 1 starts four places after it; a shorter text is
    // refused.
    std::size_t const close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) {
        return false;
    }
    state = stat[close + 2];
    parent = std::atoll(stat.c_str() + close + 4);
    return true;
}

} // namespace

SshStandIn::SshStandIn()
{
    for (char const* name : kVariables) {
        // Keeps whether each variable was set at all, so that one which was unset is unset again
        // rather than left empty.
        _saved[name] = {qEnvironmentVariableIsSet(name), qgetenv(name)};
    }
    // When the temporary folder or its root cannot be made, the environment stays as it was and
    // isValid() stays false.
    if (!_dir.isValid() || !QDir(_dir.path()).mkpath("root")) {
        return;
    }
    // A PATH of "/usr/bin" becomes "<directory()>:/usr/bin"; an empty one becomes the directory
    // alone.
    QByteArray path = _saved["PATH"].second;
    set("PATH", QFile::encodeName(directory()) + (path.isEmpty() ? QByteArray() : ":" + path));
    set("SSH_STANDIN_ROOT", QFile::encodeName(rootFolder()));
    set("SSH_STANDIN_RECORD", QFile::encodeName(_dir.filePath("record")));
    // Starts every object from the default behaviour, whatever the calling environment held.
    qunsetenv("SSH_STANDIN_SLEEP");
    qunsetenv("SSH_STANDIN_NUL");
    qunsetenv("SSH_STANDIN_EXIT");
    qunsetenv("SSH_STANDIN_PASSWORD_FILE");
    _valid = QFileInfo(directory() + "/ssh").isExecutable();
}

SshStandIn::~SshStandIn()
{
    for (auto const& entry : _saved) {
        if (entry.second.first) {
            qputenv(entry.first.constData(), entry.second.second);
        } else {
            qunsetenv(entry.first.constData());
        }
    }
}

QString SshStandIn::directory()
{
    return QStringLiteral(MOVIRA_SSH_STANDIN_DIR);
}

QString SshStandIn::rootFolder() const
{
    return _dir.filePath("root");
}

QString SshStandIn::writeFile(QString const& relativePath, QByteArray const& content) const
{
    QString const path = rootFolder() + "/" + relativePath;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QString();
    }
    QFile file(path);
    // A short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size()) {
        return QString();
    }
    return path;
}

void SshStandIn::set(char const* name, QByteArray const& value)
{
    qputenv(name, value);
}

void SshStandIn::setSleepSeconds(double seconds)
{
    // Zero or a negative value means no wait.
    if (seconds > 0) {
        set("SSH_STANDIN_SLEEP", QByteArray::number(seconds));
    } else {
        qunsetenv("SSH_STANDIN_SLEEP");
    }
}

void SshStandIn::setPrintNul(bool on)
{
    if (on) {
        set("SSH_STANDIN_NUL", "1");
    } else {
        qunsetenv("SSH_STANDIN_NUL");
    }
}

void SshStandIn::setExitCode(int code)
{
    if (code != 0) {
        set("SSH_STANDIN_EXIT", QByteArray::number(code));
    } else {
        qunsetenv("SSH_STANDIN_EXIT");
    }
}

void SshStandIn::requirePassword(QByteArray const& password)
{
    if (password.isEmpty()) {
        qunsetenv("SSH_STANDIN_PASSWORD_FILE");
        return;
    }
    // Kept in a file, not in a variable, so that the expected password never
    // shows in any process's environment.
    QString const path = _dir.filePath("expected-password");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(password);
    }
    set("SSH_STANDIN_PASSWORD_FILE", QFile::encodeName(path));
}

std::vector<SshStandIn::Call> SshStandIn::calls() const
{
    std::vector<Call> result;
    QFile file(_dir.filePath("record"));
    if (!file.open(QIODevice::ReadOnly)) {
        return result;
    }
    // The trailing zero byte leaves an empty last field, which the i + 1 bound skips together with
    // any value-less tag.
    QList<QByteArray> const fields = file.readAll().split('\0');
    for (int i = 0; i + 1 < fields.size(); i += 2) {
        QByteArray const& tag = fields[i];
        QString const value = QString::fromUtf8(fields[i + 1]);
        if (tag == "call") {
            result.emplace_back();
            result.back().pid = value.toLongLong();
        } else if (result.empty()) {
            break;
        } else if (tag == "arg") {
            result.back().arguments << value;
        } else if (tag == "env") {
            result.back().environment << value;
        } else if (tag == "parent") {
            result.back().parentCommandLine << value;
        }
    }
    return result;
}

void SshStandIn::clearCalls() const
{
    QFile::remove(_dir.filePath("record"));
}

std::vector<SshStandIn::Process> SshStandIn::descendantsOf(long long pid)
{
    std::vector<Process> all;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long long const id = std::strtoll(entry->d_name, &end, 10);
            // Only names made of digits alone are process ids; entries such as "self" are skipped.
            if (id <= 0 || *end != '\0') {
                continue;
            }
            Process p;
            p.pid = id;
            // A process that ends between the listing and this read is left out.
            if (readStat(id, p.parent, p.state)) {
                all.push_back(p);
            }
        }
        ::closedir(dir);
    }
    std::set<long long> below{pid};
    std::vector<Process> result;
    // Passes repeat over the snapshot until none adds a pid, so a grandchild listed before its
    // child is still found on a later pass; results come in the order they are found.
    for (bool grown = true; grown;) {
        grown = false;
        for (Process const& p : all) {
            if (below.count(p.parent) && !below.count(p.pid)) {
                below.insert(p.pid);
                result.push_back(p);
                grown = true;
            }
        }
    }
    for (Process& p : result) {
        std::string const base = "/proc/" + std::to_string(p.pid);
        std::string const cmdline = readWhole(base + "/cmdline");
        for (QByteArray const& word : QByteArray::fromStdString(cmdline).split('\0')) {
            p.commandLine << QString::fromUtf8(word);
        }
        // cmdline ends in a zero byte, so the split leaves an empty last word, which is dropped.
        if (!p.commandLine.isEmpty() && p.commandLine.last().isEmpty()) {
            p.commandLine.removeLast();
        }
        p.environment = QByteArray::fromStdString(readWhole(base + "/environ"));
    }
    return result;
}

bool SshStandIn::hasEnded(long long pid)
{
    long long parent = 0;
    char state = '?';
    // An unreadable stat file means the process is gone.
    if (!readStat(pid, parent, state)) {
        return true;
    }
    // 'Z' is a zombie and 'X' a dead process.
    return state == 'Z' || state == 'X';
}
