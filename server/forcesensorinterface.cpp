#include "forcesensorinterface.h"

#include "pendinginput.h"

#include <QDebug>
#include <QHostAddress>
#include <QSignalBlocker>

#include <charconv>
#include <cstring>
#include <system_error>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One number of a frame: "-"?, digits, ".", digits. Returns the position
// after it, or null when none starts at p.
char const* parseNumber(char const* p, char const* end, double& value)
{
    char const* const start = p;
    if (p != end && *p == '-') {
        ++p;
    }
    char const* digits = p;
    while (p != end && isDigit(*p)) {
        ++p;
    }
    if (p == digits || p == end || *p != '.') {
        return nullptr;
    }
    ++p;
    digits = p;
    while (p != end && isDigit(*p)) {
        ++p;
    }
    if (p == digits) {
        return nullptr;
    }
    // from_chars reads with "." whatever the locale; the text is a plain
    // fixed-point number here, so it takes all of it.
    std::from_chars_result const r = std::from_chars(start, p, value, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != p) {
        return nullptr;
    }
    return p;
}

char const kSeparator[] = " , ";
constexpr std::ptrdiff_t kSeparatorLength = 3;

} // namespace

bool parseForceSensorFrame(char const* begin, char const* end, std::array<double, 6>& values,
                           char const*& frameEnd)
{
    char const* p = begin;
    if (p == end || *p != '(') {
        return false;
    }
    ++p;
    std::array<double, 6> parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (i > 0) {
            if (end - p < kSeparatorLength || std::memcmp(p, kSeparator, kSeparatorLength) != 0) {
                return false;
            }
            p += kSeparatorLength;
        }
        p = parseNumber(p, end, parsed[i]);
        if (p == nullptr) {
            return false;
        }
    }
    if (p == end || *p != ')') {
        return false;
    }
    values = parsed;
    frameEnd = p + 1;
    return true;
}

ForceSensorInterface::ForceSensorInterface()
    : socket(new QTcpSocket()), wrench(Eigen::Wrench::Zero())
{
    connect(socket, &QTcpSocket::readyRead, this, &ForceSensorInterface::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &ForceSensorInterface::disconnected);
}

ForceSensorInterface::~ForceSensorInterface()
{
    socket->blockSignals(true);
    socket->deleteLater();
}

bool ForceSensorInterface::connectSensor(const char* address, quint16 port)
{
    // The text is copied here; the caller's buffer may go away after the call.
    QString const host = address != nullptr ? QString::fromUtf8(address) : QString();
    {
        // Dropping a link the caller asked to replace is no lost stream: a
        // receiver of disconnected() could delete this object in mid-call.
        QSignalBlocker const quiet(socket);
        socket->abort();
    }
    tail.clear();
    if (host.isEmpty()) {
        qInfo() << "ForceSensorInterface: no sensor driver address";
        return false;
    }
    socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(__connectWaitMs)) {
        return false;
    }
    return socket->waitForReadyRead(__firstDataWaitMs);
}

void ForceSensorInterface::fetchPendingInput()
{
    ::fetchPendingInput(*socket);
}

Eigen::Wrench& ForceSensorInterface::getWrench()
{
    newReading = false;
    return wrench;
}

void ForceSensorInterface::setFirmwareVersion(const QString& version)
{
    firmware = version;
}

void ForceSensorInterface::onReadyRead()
{
    std::vector<double> const values = readSensor();
    if (values.size() < 6) {
        return;
    }
    newReading = true;
    for (int i = 0; i < 6; ++i) {
        wrench[i] = values[static_cast<std::size_t>(i)];
    }
    emit newData();
}

bool ForceSensorInterface::readLastFrame(Frame& frame)
{
    QByteArray const bytes = socket->readAll();
    return takeLastFrame(bytes.constData(), bytes.size(), frame);
}

bool ForceSensorInterface::takeLastFrame(char const* data, int size, Frame& frame)
{
    if (size > 0) {
        auto const* const nul =
            static_cast<char const*>(std::memchr(data, '\0', static_cast<std::size_t>(size)));
        tail.append(data, nul == nullptr ? size : static_cast<int>(nul - data));
    }

    char const* const begin = tail.constData();
    char const* const end = begin + tail.size();
    char const* rest = begin; // just after the last complete frame
    bool found = false;
    for (char const* p = static_cast<char const*>(std::memchr(begin, '(', tail.size()));
         p != nullptr;) {
        char const* frameEnd = nullptr;
        if (parseForceSensorFrame(p, end, frame, frameEnd)) {
            found = true;
            rest = frameEnd;
            p = frameEnd;
        } else {
            ++p;
        }
        p = p < end
                ? static_cast<char const*>(std::memchr(p, '(', static_cast<std::size_t>(end - p)))
                : nullptr;
    }

    // Keep what may be the start of the next frame: from the last "(" after
    // the last complete frame.
    int keepFrom = tail.size();
    for (char const* p = end; p != rest;) {
        --p;
        if (*p == '(') {
            keepFrom = static_cast<int>(p - begin);
            break;
        }
    }
    if (tail.size() - keepFrom > __maxTailBytes) {
        keepFrom = tail.size();
    }
    tail.remove(0, keepFrom);
    return found;
}
