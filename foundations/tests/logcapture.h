/*
 * Redirects Qt's global message handler into a per-object list so tests can inspect log output.
 * Constructing a LogCapture stores it in a function-local static pointer and installs a static
 * handler that appends each message to that object. Destruction restores the previous handler and
 * clears the pointer. Messages keep their type, category and text in arrival order.
 */
#pragma once

#include <QString>
#include <QtGlobal>

#include <ostream>
#include <vector>

// Readable QString values in test failure messages.
inline void PrintTo(QString const& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// Collects every Qt log message written while an object lives.
class LogCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture()
    {
        current() = this;
        // The pointer is set before the handler is installed, so the first message routed here
        // already finds a target.
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<Message> const& messages() const { return _messages; }
    void clear() { _messages.clear(); }

    // The texts of the information messages, in order.
    std::vector<QString> infoLines() const
    {
        std::vector<QString> lines;
        for (Message const& m : _messages) {
            if (m.type == QtInfoMsg) {
                lines.push_back(m.text);
            }
        }
        return lines;
    }

    bool anyContains(QString const& needle) const
    {
        for (Message const& m : _messages) {
            if (m.text.contains(needle)) {
                return true;
            }
        }
        return false;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, QMessageLogContext const& context, QString const& text)
    {
        // Messages that arrive while no capture is current are dropped and are not forwarded to
        // the previous handler.
        if (current()) {
            current()->_messages.push_back({type, QString::fromLatin1(context.category), text});
        }
    }

    std::vector<Message> _messages;
    QtMessageHandler _previous = nullptr;
};
