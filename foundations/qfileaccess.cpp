#include "qfileaccess.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

char const* const QFileAccess::passwordVariable = "MOVIRA_CONTROLLER_PASSWORD";
char const* const QFileAccess::passwordFileVariable = "MOVIRA_CONTROLLER_PASSWORD_FILE";

namespace {

// The controller password, once loaded or set. Lives only here.
struct PasswordSetting
{
    bool loaded = false;
    QString value;
};

PasswordSetting& passwordSetting()
{
    static PasswordSetting setting;
    return setting;
}

QString controllerPassword()
{
    PasswordSetting& setting = passwordSetting();
    if (!setting.loaded) {
        QFileAccess::loadControllerPassword();
    }
    return setting.value;
}

// The child's environment: the caller's, without any copy of the password;
// a command whose program is sshpass gets the password in SSHPASS.
std::vector<QByteArray> childEnvironment(QStringList const& command)
{
    QByteArray const own = QByteArray(QFileAccess::passwordVariable) + "=";
    std::vector<QByteArray> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        QByteArray const text(*entry);
        if (!text.startsWith(own) && !text.startsWith("SSHPASS=")) {
            environment.push_back(text);
        }
    }
    if (!command.isEmpty() && command.first() == QLatin1String("sshpass")) {
        QString const password = controllerPassword();
        if (!password.isEmpty()) {
            environment.push_back("SSHPASS=" + password.toUtf8());
        }
    }
    return environment;
}

// The file execve starts for `program`: the name itself when it holds a
// "/", else the first executable regular file of that name on PATH.
QByteArray findProgram(QByteArray const& program)
{
    auto executable = [](QByteArray const& path) {
        struct stat status;
        return ::stat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
               ::access(path.constData(), X_OK) == 0;
    };
    if (program.isEmpty()) {
        return QByteArray();
    }
    if (program.contains('/')) {
        return executable(program) ? program : QByteArray();
    }
    for (QByteArray const& folder : qgetenv("PATH").split(':')) {
        QByteArray const candidate = (folder.isEmpty() ? QByteArray(".") : folder) + "/" + program;
        if (executable(candidate)) {
            return candidate;
        }
    }
    return QByteArray();
}

void closeQuietly(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// How a command ended.
struct RunResult
{
    bool started = false;  // false: the program could not be started
    bool finished = false; // false: not started, or killed at the time limit
    int code = -2;         // exit code, -1 for a crash, -2 when not started
    QByteArray output;     // standard output, when captured
};

enum class Output
{
    Forwarded,
    Captured
};

// Starts `command` directly (fork and execve, no shell) with its standard
// input at end of file, and waits for it: without a limit when timeoutMs is
// negative, otherwise up to timeoutMs from the start, after which a child
// still running is killed and reaped before this returns. The child leads a
// process group of its own, and the kill ends the whole group, so that
// what it started (ssh under sshpass) does not outlive it; nothing of the
// caller's own group is touched. Captured output
// is collected while waiting (standard error apart, then dropped);
// forwarded output goes to the caller's own standard output and error.
//
// Plain POSIX calls rather than QProcess, whose child tracking fails under
// the 32-bit user-mode emulation (qemu-i386) that the tests run in: the same
// code then runs on the controller and in the tests.
RunResult run(QStringList const& command, Output output, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    RunResult result;

    QByteArray const program = findProgram(QFile::encodeName(command.value(0)));
    if (program.isEmpty()) {
        return result;
    }
    std::vector<QByteArray> words;
    for (QString const& word : command) {
        words.push_back(QFile::encodeName(word));
    }
    std::vector<char*> argv;
    for (QByteArray& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<QByteArray> environment = childEnvironment(command);
    std::vector<char*> envp;
    for (QByteArray& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int input[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int execError[2] = {-1, -1};
    bool const captured = output == Output::Captured;
    bool piped = ::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(execError, O_CLOEXEC) == 0;
    if (piped && captured) {
        piped = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
    }
    pid_t const pid = piped ? ::fork() : -1;
    if (pid == 0) {
        // Child: only async-signal-safe calls until execve.
        ::setpgid(0, 0);
        ::dup2(input[0], 0);
        if (captured) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.constData(), argv.data(), envp.data());
        int const error = errno;
        ssize_t const ignored = ::write(execError[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    if (pid > 0) {
        // Also here, so that the group exists before any kill below,
        // whichever of the two runs first (EACCES after the execve is fine).
        ::setpgid(pid, pid);
    }
    for (int* fd : {&input[0], &input[1], &out[1], &err[1], &execError[1]}) {
        closeQuietly(*fd);
    }
    if (pid < 0) {
        for (int* fd : {&out[0], &err[0], &execError[0]}) {
            closeQuietly(*fd);
        }
        return result;
    }

    // The error pipe closes on a successful execve; anything read from it is
    // the errno of a failed one.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(execError[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    closeQuietly(execError[0]);
    int status = 0;
    if (n > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        closeQuietly(out[0]);
        closeQuietly(err[0]);
        return result;
    }
    result.started = true;

    auto drain = [&](int& fd, QByteArray* into) {
        char buffer[4096];
        for (;;) {
            ssize_t const got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                if (into) {
                    into->append(buffer, static_cast<int>(got));
                }
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0) {
                closeQuietly(fd); // end of file
            }
            return; // EAGAIN: nothing more for now
        }
    };
    if (captured) {
        ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
    }

    for (;;) {
        pid_t const ended = ::waitpid(pid, &status, captured || timeoutMs >= 0 ? WNOHANG : 0);
        if (ended == pid) {
            result.finished = true;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            break; // cannot happen for our own child; treat as a crash
        }
        if (ended < 0) {
            continue;
        }
        int waitMs = 10;
        if (timeoutMs >= 0) {
            // The limit is judged on the clock itself, and the wait rounded
            // up: a count of whole milliseconds cut down would end the
            // command up to a millisecond before its limit.
            auto const leftTime = deadline - Clock::now();
            if (leftTime <= Clock::duration::zero()) {
                // The child's own group only: pid leads it (set above).
                if (::kill(-pid, SIGKILL) != 0) {
                    ::kill(pid, SIGKILL);
                }
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                closeQuietly(out[0]);
                closeQuietly(err[0]);
                return result;
            }
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(leftTime).count();
            waitMs = static_cast<int>(left < waitMs ? left : waitMs);
        }
        // Waits for output, or a short while, then looks at the child again.
        pollfd fds[2];
        nfds_t count = 0;
        for (int fd : {out[0], err[0]}) {
            if (fd >= 0) {
                fds[count++] = {fd, POLLIN, 0};
            }
        }
        ::poll(fds, count, waitMs);
        if (out[0] >= 0) {
            drain(out[0], &result.output);
        }
        if (err[0] >= 0) {
            drain(err[0], nullptr);
        }
    }
    // What the child wrote before it ended is in the pipe now.
    if (out[0] >= 0) {
        drain(out[0], &result.output);
    }
    closeQuietly(out[0]);
    closeQuietly(err[0]);
    result.code = result.finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

QString decodeOutput(QByteArray bytes)
{
    int const zero = bytes.indexOf('\0');
    if (zero >= 0) {
        bytes.truncate(zero);
    }
    return QString::fromUtf8(bytes);
}

QString quoteWord(QString word)
{
    word.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

} // namespace

QStringList prependCat(QString const& path)
{
    return {QStringLiteral("cat"), path};
}

QStringList doesDirectoryExistCommand(QDir const& dir)
{
    return {QStringLiteral("["), QStringLiteral("-d"), dir.path(), QStringLiteral("]")};
}

QStringList prependSshpass(QHostAddress const& host, QStringList const& command)
{
    return prependSshpassForHost(host.toString(), command);
}

QStringList prependSshpassForHost(QString const& host, QStringList const& command)
{
    return {QStringLiteral("sshpass"),
            QStringLiteral("-e"),
            QStringLiteral("ssh"),
            QStringLiteral("-o"),
            QStringLiteral("ConnectTimeout=%1").arg(kSshConnectTimeoutSeconds),
            QStringLiteral("root@") + host,
            remoteCommandText(command)};
}

QString remoteCommandText(QStringList const& command)
{
    QStringList quoted;
    quoted.reserve(command.size());
    for (QString const& word : command) {
        quoted << quoteWord(word);
    }
    return quoted.join(QLatin1Char(' '));
}

QString displayForm(QStringList const& command)
{
    return command.join(QLatin1Char(' '));
}

int runCommand(QStringList const& command)
{
    return runCommand(command, -1);
}

int runCommand(QStringList const& command, int timeoutMs)
{
    RunResult const result = run(command, Output::Forwarded, timeoutMs);
    return result.started && !result.finished ? -3 : result.code;
}

bool doesDirectoryExist(QStringList const& command, int timeoutMs)
{
    qDebug() << "SystemEnvironment: Executing system command" << displayForm(command);
    int const code = runCommand(command, timeoutMs);
    if (code == -3) {
        qInfo() << "Directory existence command timed out after" << timeoutMs << "ms";
        return false;
    }
    if (code != 0) {
        qInfo() << "Directory existence command result was" << code;
    }
    return code == 0;
}

QString retrieveFileContent(QStringList const& command)
{
    qDebug() << "Executing file read command" << displayForm(command);
    RunResult const result = run(command, Output::Captured, kFileReadTimeoutMs);
    if (!result.finished) {
        qInfo() << "Failed to read using the command" << displayForm(command);
        return QString();
    }
    if (result.code != 0) {
        qInfo() << "command result was" << result.code;
        return QString();
    }
    return decodeOutput(result.output);
}

bool QFileAccess::doesLocalDirectoryExist(QDir const& dir)
{
    return doesDirectoryExist(doesDirectoryExistCommand(dir));
}

bool QFileAccess::doesRemoteDirectoryExist(QDir const& dir, QHostAddress const& host)
{
    return doesDirectoryExist(prependSshpass(host, doesDirectoryExistCommand(dir)),
                              kRemoteDirectoryTimeoutMs);
}

QString QFileAccess::readLocalTextFile(QString const& path)
{
    return retrieveFileContent(prependCat(path));
}

QString QFileAccess::readRemoteTextFile(QString const& path, QHostAddress const& host)
{
    return retrieveFileContent(prependSshpass(host, prependCat(path)));
}

QString QFileAccess::readTextFileToString(QString const& path, QHostAddress const& host)
{
    RunResult const result =
        run(prependSshpass(host, prependCat(path)), Output::Captured, kFileReadTimeoutMs);
    if (!result.finished) {
        qInfo() << "Failed to read" << path;
        return QString();
    }
    // A missing file, a failed login or a connection that broke off: no text.
    if (result.code != 0) {
        return QString();
    }
    return decodeOutput(result.output);
}

bool QFileAccess::loadControllerPassword()
{
    PasswordSetting& setting = passwordSetting();
    setting.loaded = true;
    setting.value.clear();
    if (qEnvironmentVariableIsSet(passwordVariable)) {
        QString const value = qEnvironmentVariable(passwordVariable);
        qunsetenv(passwordVariable);
        if (!value.isEmpty()) {
            setting.value = value;
            qInfo() << "Controller password taken from the environment variable"
                    << passwordVariable;
            return true;
        }
    }
    QString path = qEnvironmentVariable(passwordFileVariable);
    if (path.isEmpty()) {
        path = defaultControllerPasswordFile();
    }
    if (!QFile::exists(path)) {
        qInfo() << "No controller password: set the environment variable" << passwordVariable
                << "or write it to the file" << path;
        return false;
    }
    return readControllerPasswordFile(path);
}

bool QFileAccess::readControllerPasswordFile(QString const& path)
{
    PasswordSetting& setting = passwordSetting();
    setting.loaded = true;
    setting.value.clear();

    int const fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        qInfo() << "Controller password file" << path
                << "cannot be opened:" << std::strerror(errno);
        return false;
    }
    // The checks are made on the opened file itself, so that it cannot be
    // swapped between check and read.
    struct stat status;
    QByteArray content;
    char const* refusal = nullptr;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        refusal = "is not a regular file; not used";
    } else if (status.st_uid != ::geteuid()) {
        refusal = "is not owned by this user; not used";
    } else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        refusal = "may be read or changed by others (make it mode 600); not used";
    } else {
        char buffer[4096];
        ssize_t n = 0;
        while (content.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                refusal = "cannot be read; not used";
                break;
            }
            content.append(buffer, static_cast<int>(n));
        }
    }
    ::close(fd);
    if (refusal) {
        qInfo() << "Controller password file" << path << refusal;
        return false;
    }

    int const lineEnd = content.indexOf('\n');
    if (lineEnd >= 0) {
        content.truncate(lineEnd);
    }
    if (content.endsWith('\r')) {
        content.chop(1);
    }
    if (content.isEmpty()) {
        qInfo() << "Controller password file" << path << "is empty; not used";
        return false;
    }
    setting.value = QString::fromUtf8(content);
    qInfo() << "Controller password read from the file" << path;
    return true;
}

void QFileAccess::setControllerPassword(QString const& password)
{
    PasswordSetting& setting = passwordSetting();
    setting.loaded = true;
    setting.value = password;
}

void QFileAccess::forgetControllerPassword()
{
    PasswordSetting& setting = passwordSetting();
    setting.loaded = false;
    setting.value.clear();
}

bool QFileAccess::hasControllerPassword()
{
    return !controllerPassword().isEmpty();
}

QString QFileAccess::defaultControllerPasswordFile()
{
    return qEnvironmentVariable("HOME") + QStringLiteral("/.config/movira/controller-password");
}
