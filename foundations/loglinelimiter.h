#pragma once

#include <QElapsedTimer>
#include <QString>

// Bounds how many log lines of one kind that peers cause (a refused
// connection, an unknown command, an over-long line) are written: at most
// `linesPerWindow` in each window of `windowMs` milliseconds. The first line
// written after lines were left out carries their count, so the log still
// tells how often it happened.
//
//     if (refusedLines.admit()) {
//         qInfo().noquote() << refusedLines.withLeftOutNote("Refused connection from " + peer);
//     }
class LogLineLimiter
{
public:
    explicit LogLineLimiter(int linesPerWindow = 10, qint64 windowMs = 1000);

    // True when one more line may be written now; false counts it as left
    // out. The clock is the monotonic one, or the time given in milliseconds.
    bool admit();
    bool admit(qint64 nowMs);

    // "(<n> similar lines left out)" when lines were left out since the last
    // note, else empty; the count starts again at zero.
    QString leftOutNote();
    // "(<count> similar lines left out)".
    static QString leftOutNoteFor(qint64 count);
    // `line`, followed by " " and that note when lines were left out (a note
    // streamed as an item of its own would leave a blank at the end of the
    // lines that have none).
    QString withLeftOutNote(QString const& line);
    // The lines left out since the last note.
    qint64 leftOut() const { return skipped; }

    // When one more line may be written now (or at `nowMs`): `line` as an
    // information line, followed by the note of the lines left out, if any.
    void info(QString const& line);
    void info(QString const& line, qint64 nowMs);

private:
    int const perWindow;
    qint64 const window;
    QElapsedTimer clock;
    qint64 windowStart = 0;
    bool started = false;
    int written = 0;
    qint64 skipped = 0;
};
