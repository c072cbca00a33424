/*
 * Counts log lines in fixed time windows and refuses any line beyond the limit, keeping a tally of
 * the refused ones. That tally is added to the next admitted line and then reset.
 */
#include "loglinelimiter.h"

#include <QDebug>

LogLineLimiter::LogLineLimiter(int linesPerWindow, qint64 windowMs)
    : perWindow(linesPerWindow), window(windowMs)
{
    clock.start();
}

bool LogLineLimiter::admit()
{
    return admit(clock.elapsed());
}

bool LogLineLimiter::admit(qint64 nowMs)
{
    // A window reopens on the first call, once windowMs has passed (start 500, window 1000:
    // reopens at 1500), or when the given time runs backwards.
    if (!started || nowMs - windowStart >= window || nowMs < windowStart) {
        started = true;
        windowStart = nowMs;
        written = 0;
    }
    if (written >= perWindow) {
        ++skipped;
        return false;
    }
    ++written;
    return true;
}

QString LogLineLimiter::leftOutNote()
{
    if (skipped == 0) {
        return QString();
    }
    QString const note = leftOutNoteFor(skipped);
    // Reset here so that each note reports only the lines left out since the previous note.
    skipped = 0;
    return note;
}

QString LogLineLimiter::leftOutNoteFor(qint64 count)
{
    return QStringLiteral("(%1 similar lines left out)").arg(count);
}

QString LogLineLimiter::withLeftOutNote(QString const& line)
{
    QString const note = leftOutNote();
    return note.isEmpty() ? line : line + QLatin1Char(' ') + note;
}

void LogLineLimiter::info(QString const& line)
{
    info(line, clock.elapsed());
}

void LogLineLimiter::info(QString const& line, qint64 nowMs)
{
    if (admit(nowMs)) {
        qInfo().noquote() << withLeftOutNote(line);
    }
}
