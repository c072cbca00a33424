#include "qfileaccess.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
QProcessEnvironment childEnvironment(QStringList const& command)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(QFileAccess::passwordVariable));
    environment.remove(QStringLiteral("SSHPASS"));
    if (!command.isEmpty() && command.first() == QLatin1String("sshpass")) {
        QString const password = controllerPassword();
        if (!password.isEmpty()) {
            environment.insert(QStringLiteral("SSHPASS"), password);
        }
    }
    return environment;
}

void prepare(QProcess& process, QStringList const& command)
{
    process.setProgram(command.value(0));
    process.setArguments(command.mid(1));
    process.setProcessEnvironment(childEnvironment(command));
}

// Exit code, -2 when the program could not be started, -1 for a crash.
int resultCode(QProcess const& process)
{
    if (process.error() == QProcess::FailedToStart) {
        return -2;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        return -1;
    }
    return process.exitCode();
}

enum class ReadEnd
{
    TimedOut,
    Finished
};

// Starts `command` with its standard input and output connected to us and
// waits up to kFileReadTimeoutMs for it to end. A process still running
// then is killed and reaped before this returns.
ReadEnd runRead(QProcess& process, QStringList const& command)
{
    prepare(process, command);
    process.start(QIODevice::ReadWrite);
    process.closeWriteChannel();
    if (process.waitForFinished(kFileReadTimeoutMs)) {
        return ReadEnd::Finished;
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
    return ReadEnd::TimedOut;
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
    QProcess process;
    prepare(process, command);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QIODevice::ReadWrite);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    return resultCode(process);
}

bool doesDirectoryExist(QStringList const& command)
{
    qDebug() << "SystemEnvironment: Executing system command" << displayForm(command);
    int const code = runCommand(command);
    if (code != 0) {
        qInfo() << "Directory existence command result was" << code;
    }
    return code == 0;
}

QString retrieveFileContent(QStringList const& command)
{
    qDebug() << "Executing file read command" << displayForm(command);
    QProcess process;
    if (runRead(process, command) == ReadEnd::TimedOut) {
        qInfo() << "Failed to read using the command" << displayForm(command);
        return QString();
    }
    int const code = resultCode(process);
    if (code != 0) {
        qInfo() << "command result was" << code;
        return QString();
    }
    return decodeOutput(process.readAllStandardOutput());
}

bool QFileAccess::doesLocalDirectoryExist(QDir const& dir)
{
    return doesDirectoryExist(doesDirectoryExistCommand(dir));
}

bool QFileAccess::doesRemoteDirectoryExist(QDir const& dir, QHostAddress const& host)
{
    return doesDirectoryExist(prependSshpass(host, doesDirectoryExistCommand(dir)));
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
    QProcess process;
    if (runRead(process, prependSshpass(host, prependCat(path))) == ReadEnd::TimedOut) {
        qInfo() << "Failed to read" << path;
        return QString();
    }
    // A missing file, a failed login or a connection that broke off: no text.
    if (resultCode(process) != 0) {
        return QString();
    }
    return decodeOutput(process.readAllStandardOutput());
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
