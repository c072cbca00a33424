#include "repeatedlinelimiter.h"

#include "loglinelimiter.h"

#include <QDebug>

#include <algorithm>

namespace {
// The key of the entry that keys beyond the capacity share; no caller's key
// starts with a NUL character.
QString const& overflowKey()
{
    static QString const key = QStringLiteral("\0overflow");
    return key;
}
} // namespace

RepeatedLineLimiter::RepeatedLineLimiter(qint64 intervalMs, int maxKeys)
    : interval(intervalMs), capacity(maxKeys < 1 ? 1 : maxKeys)
{
    clock.start();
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
        // bound holds with it.
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.lastAdmitMs < oldest->second.lastAdmitMs) {
                oldest = it;
            }
        }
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
    return admit(key, clock.elapsed());
}

bool RepeatedLineLimiter::admit(QString const& key, qint64 nowMs)
{
    Entry& entry = entryFor(key, nowMs);
    bool const clockBack = nowMs < entry.lastSeenMs || nowMs < entry.lastAdmitMs;
    bool const quiet = clockBack || nowMs - entry.lastSeenMs >= interval;
    if (quiet) {
        // Quiet for a whole interval: the kind starts afresh.
        entry.waitMs = interval;
    }
    entry.lastSeenMs = nowMs;
    if (!clockBack && nowMs - entry.lastAdmitMs < entry.waitMs) {
        ++entry.skipped;
        return false;
    }
    if (!quiet && entry.skipped > 0) {
        // It kept repeating through its wait: the next line waits longer.
        entry.waitMs = std::min(entry.waitMs * 2, interval * kLongestWaits);
    }
    entry.lastAdmitMs = nowMs;
    return true;
}

QString RepeatedLineLimiter::withLeftOutNote(QString const& key, QString const& line)
{
    auto found = entries.find(heldKeyOf(key));
    if (found == entries.end() || found->second.skipped == 0) {
        return line;
    }
    QString const note = LogLineLimiter::leftOutNoteFor(found->second.skipped);
    found->second.skipped = 0;
    return line + QLatin1Char(' ') + note;
}

qint64 RepeatedLineLimiter::leftOut(QString const& key) const
{
    auto found = entries.find(heldKeyOf(key));
    return found == entries.end() ? 0 : found->second.skipped;
}

void RepeatedLineLimiter::info(QString const& key, QString const& line)
{
    info(key, line, clock.elapsed());
}

void RepeatedLineLimiter::info(QString const& key, QString const& line, qint64 nowMs)
{
    if (admit(key, nowMs)) {
        qInfo().noquote() << withLeftOutNote(key, line);
    }
}
