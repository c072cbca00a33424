#pragma once

#include <QRegularExpression>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <mutex>
#include <ostream>
#include <vector>

// Readable QString values in test failure messages.
inline void PrintTo(QString const& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace testlog {

// Collects every Qt log message written while an object lives, from any
// thread (the stand-ins log from their own). Captures may nest: each sees the
// messages written while it lives, and the handler in place before the
// outermost one still gets them.
class LogCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogCapture() : _outer(current())
    {
        current() = this;
        if (_outer == nullptr) {
            _previous = qInstallMessageHandler(&LogCapture::handle);
        }
    }
    ~LogCapture()
    {
        current() = _outer;
        if (_outer == nullptr) {
            qInstallMessageHandler(_previous);
        }
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.clear();
    }

    // The texts of the information messages, in order.
    std::vector<QString> infoLines() const
    {
        std::vector<QString> lines;
        for (Message const& m : messages()) {
            if (m.type == QtInfoMsg) {
                lines.push_back(m.text);
            }
        }
        return lines;
    }

    // The texts of every message, in order.
    std::vector<QString> texts() const
    {
        std::vector<QString> all;
        for (Message const& m : messages()) {
            all.push_back(m.text);
        }
        return all;
    }

    bool anyContains(QString const& needle) const
    {
        for (Message const& m : messages()) {
            if (m.text.contains(needle)) {
                return true;
            }
        }
        return false;
    }

    // The information lines that start with `text`, and how many lines of
    // that kind their notes say were left out ("<line> (<n> similar lines
    // left out)", as LogLineLimiter writes them).
    struct Repeats
    {
        int written = 0;
        int notes = 0;
        qint64 leftOut = 0;
    };
    Repeats repeatsOf(QString const& text) const
    {
        QRegularExpression const note(QStringLiteral(" \\((\\d+) similar lines left out\\)$"));
        Repeats r;
        for (QString const& line : infoLines()) {
            if (!line.startsWith(text)) {
                continue;
            }
            ++r.written;
            QRegularExpressionMatch const m = note.match(line);
            if (m.hasMatch()) {
                ++r.notes;
                r.leftOut += m.captured(1).toLongLong();
            }
        }
        return r;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, QMessageLogContext const& context, QString const& text)
    {
        LogCapture* outermost = nullptr;
        for (LogCapture* c = current(); c != nullptr; c = c->_outer) {
            std::lock_guard<std::mutex> lock(c->_mutex);
            c->_messages.push_back({type, QString::fromLatin1(context.category), text});
            outermost = c;
        }
        if (outermost == nullptr) {
            return;
        }
        if (outermost->_previous != nullptr) {
            outermost->_previous(type, context, text);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }
    }

    LogCapture* const _outer;
    mutable std::mutex _mutex;
    std::vector<Message> _messages;
    QtMessageHandler _previous = nullptr; // set on the outermost capture only
};

} // namespace testlog
