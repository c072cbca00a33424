#include "repeatedlinelimiter.h"

#include <QDebug>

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
            if (idle && entry.lines.leftOut() == 0) {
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
    return entries.emplace(*held, Entry{LogLineLimiter(1, interval), nowMs}).first->second;
}

bool RepeatedLineLimiter::admit(QString const& key)
{
    return admit(key, clock.elapsed());
}

bool RepeatedLineLimiter::admit(QString const& key, qint64 nowMs)
{
    Entry& entry = entryFor(key, nowMs);
    if (!entry.lines.admit(nowMs)) {
        return false;
    }
    entry.lastAdmitMs = nowMs;
    return true;
}

QString RepeatedLineLimiter::withLeftOutNote(QString const& key, QString const& line)
{
    auto found = entries.find(heldKeyOf(key));
    return found == entries.end() ? line : found->second.lines.withLeftOutNote(line);
}

qint64 RepeatedLineLimiter::leftOut(QString const& key) const
{
    auto found = entries.find(heldKeyOf(key));
    return found == entries.end() ? 0 : found->second.lines.leftOut();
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
