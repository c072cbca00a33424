#include "repeatedlinelimiter.h"

#include "loglinelimiter.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
// The key of the entry that keys beyond the capacity share; no caller's key
// starts with a NUL character.
QString const& overflowKey()
{
    static QString const key = QStringLiteral("\0overflow");
    return key;
}

// `line` with the note of `count` lines left out, before its closing line
// break if it has one (a line written with an empty one after it).
QString withNote(QString const& line, qint64 count)
{
    if (count <= 0) {
        return line;
    }
    QString const note = QLatin1Char(' ') + LogLineLimiter::leftOutNoteFor(count);
    if (line.endsWith(QLatin1Char('\n'))) {
        QString noted = line;
        noted.insert(line.size() - 1, note);
        return noted;
    }
    return line + note;
}
} // namespace

RepeatedLineLimiter::RepeatedLineLimiter(qint64 intervalMs, int maxKeys)
    : interval(intervalMs), capacity(maxKeys < 1 ? 1 : maxKeys)
{
    clock.start();
}

RepeatedLineLimiter::~RepeatedLineLimiter()
{
    writeAllCounts();
}

QString const& RepeatedLineLimiter::heldKeyOf(QString const& key) const
{
    return entries.count(key) != 0 ? key : overflowKey();
}

RepeatedLineLimiter::Entry& RepeatedLineLimiter::entryFor(QString const& key, qint64 nowMs)
{
    auto found = entries.find(key);
    if (found != entries.end()) {
        return found->second;
    }
    auto const full = [this] { return entries.size() >= std::size_t(capacity); };
    if (full()) {
        // Entries that would admit their next line at once and owe no
        // count carry nothing: forgetting them changes no line.
        for (auto it = entries.begin(); it != entries.end();) {
            Entry const& entry = it->second;
            bool const idle = nowMs - entry.lastAdmitMs >= interval || nowMs < entry.lastAdmitMs;
            if (idle && entry.skipped == 0) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    QString const* held = &key;
    if (full()) {
        auto overflow = entries.find(overflowKey());
        if (overflow != entries.end()) {
            return overflow->second;
        }
        // The overflow entry takes the place of the oldest one, so that the
        // bound holds with it; what the oldest owes is written first.
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.lastAdmitMs < oldest->second.lastAdmitMs) {
                oldest = it;
            }
        }
        writeCount(oldest->second, nowMs);
        entries.erase(oldest);
        held = &overflowKey();
    }
    Entry fresh;
    // Its first line is written at once.
    fresh.lastAdmitMs = nowMs - interval;
    fresh.lastSeenMs = fresh.lastAdmitMs;
    fresh.waitMs = interval;
    return entries.emplace(*held, fresh).first->second;
}

bool RepeatedLineLimiter::admit(QString const& key)
{
    if (admit(key, clock.elapsed())) {
        return true;
    }
    scheduleDueCounts();
    return false;
}

bool RepeatedLineLimiter::admit(QString const& key, qint64 nowMs)
{
    return !leaveOut(entryFor(key, nowMs), nowMs);
}

bool RepeatedLineLimiter::leaveOut(Entry& entry, qint64 nowMs)
{
    bool const clockBack = nowMs < entry.lastSeenMs || nowMs < entry.lastAdmitMs;
    bool const quiet = clockBack || nowMs - entry.lastSeenMs >= interval;
    if (quiet) {
        // Quiet for a whole interval: the kind starts afresh.
        entry.waitMs = interval;
    }
    entry.lastSeenMs = nowMs;
    if (!clockBack && nowMs - entry.lastAdmitMs < entry.waitMs) {
        ++entry.skipped;
        return true;
    }
    if (!quiet && entry.skipped > 0) {
        // It kept repeating through its wait: the next line waits longer.
        entry.waitMs = std::min(entry.waitMs * 2, interval * kLongestWaits);
    }
    entry.lastAdmitMs = nowMs;
    return false;
}

QString RepeatedLineLimiter::withLeftOutNote(QString const& key, QString const& line)
{
    auto found = entries.find(heldKeyOf(key));
    if (found == entries.end()) {
        return line;
    }
    Entry& entry = found->second;
    QString const noted = withNote(line, entry.skipped);
    entry.skipped = 0;
    entry.lastWritten = line;
    entry.lastLeftOut.clear();
    return noted;
}

qint64 RepeatedLineLimiter::leftOut(QString const& key) const
{
    auto found = entries.find(heldKeyOf(key));
    return found == entries.end() ? 0 : found->second.skipped;
}

bool RepeatedLineLimiter::info(QString const& key, QString const& line)
{
    if (info(key, line, clock.elapsed())) {
        return true;
    }
    scheduleDueCounts();
    return false;
}

bool RepeatedLineLimiter::info(QString const& key, QString const& line, qint64 nowMs)
{
    Entry& entry = entryFor(key, nowMs);
    if (leaveOut(entry, nowMs)) {
        entry.lastLeftOut = line;
        return false;
    }
    qInfo().noquote() << withLeftOutNote(key, line);
    return true;
}

void RepeatedLineLimiter::writeCount(Entry& entry, qint64 nowMs)
{
    if (entry.skipped == 0) {
        return;
    }
    QString const& last = entry.lastLeftOut.isNull() ? entry.lastWritten : entry.lastLeftOut;
    if (last.isNull()) {
        // Nothing of the kind was ever written in full (only a caller that
        // asks admit() without writing does this): the count has no text
        // to go with and stays owed; its next wait starts now.
        entry.lastAdmitMs = nowMs;
        return;
    }
    // The last one left out is the line; its note counts the others.
    qInfo().noquote() << withNote(last, entry.skipped - 1);
    bool const quiet = nowMs - entry.lastSeenMs >= interval || nowMs < entry.lastSeenMs;
    entry.waitMs = quiet ? interval : std::min(entry.waitMs * 2, interval * kLongestWaits);
    entry.lastAdmitMs = nowMs;
    entry.skipped = 0;
    entry.lastWritten = last;
    entry.lastLeftOut.clear();
}

void RepeatedLineLimiter::writeDueCounts(qint64 nowMs)
{
    for (auto& held : entries) {
        Entry& entry = held.second;
        if (entry.skipped > 0 &&
            (nowMs - entry.lastAdmitMs >= entry.waitMs || nowMs < entry.lastAdmitMs)) {
            writeCount(entry, nowMs);
        }
    }
}

void RepeatedLineLimiter::writeAllCounts()
{
    qint64 const nowMs = clock.elapsed();
    for (auto& held : entries) {
        writeCount(held.second, nowMs);
    }
}

void RepeatedLineLimiter::scheduleDueCounts()
{
    qint64 due = std::numeric_limits<qint64>::max();
    for (auto const& held : entries) {
        Entry const& entry = held.second;
        if (entry.skipped > 0) {
            due = std::min(due, entry.lastAdmitMs + entry.waitMs);
        }
    }
    if (due == std::numeric_limits<qint64>::max()) {
        return;
    }
    if (!dueTimer) {
        // Without an event loop in this thread the counts are written when
        // the limiter ends.
        if (QAbstractEventDispatcher::instance() == nullptr) {
            return;
        }
        dueTimer = std::make_unique<QTimer>();
        dueTimer->setSingleShot(true);
        dueTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(dueTimer.get(), &QTimer::timeout, dueTimer.get(), [this] {
            writeDueCounts(clock.elapsed());
            scheduleDueCounts();
        });
    }
    qint64 const inMs = std::max<qint64>(due - clock.elapsed(), 0);
    int const wait = int(std::min<qint64>(inMs, std::numeric_limits<int>::max()));
    if (!dueTimer->isActive() || dueTimer->remainingTime() > wait) {
        dueTimer->start(wait);
    }
}
