#pragma once

#include <QElapsedTimer>
#include <QString>

#include <map>

// Bounds the log lines that can repeat while a peer is down or repeats
// itself: each kind of line, named by its key (the cause, the command, the
// peer and port), is written the first time it occurs, then at most once
// every `intervalMs` milliseconds with the count of those left out since the
// last one written. A key not seen before is told at once, so a new cause
// or a new peer is never hidden behind an old one.
//
// A kind that keeps repeating through its wait waits twice as long for its
// next line, up to `kLongestWaits` intervals (10, 20, 40, then every 60 s
// for the default): an outage or a peer that repeats several kinds of line
// for hours then costs a line of each a minute, not six. Once a kind has
// been quiet for a whole interval it starts again at one interval.
//
// The keys a caller passes must come from a bounded set (a table of causes or
// commands, an allowed peer's address): the text a peer sends is never a key.
// As a safeguard all the same, at most `maxKeys` keys are held: once that many
// are, keys whose last line is an interval old and left nothing out are
// forgotten (they would be told at once anyway), and when none is, every
// further key shares one overflow entry, bounded like any other.
//
//     if (lostLines.admit(peer + port)) {
//         qInfo().noquote() << lostLines.withLeftOutNote(peer + port, line);
//     }
class RepeatedLineLimiter
{
public:
    // The longest wait between two lines of a kind, in intervals.
    static constexpr int kLongestWaits = 6;

    explicit RepeatedLineLimiter(qint64 intervalMs = 10000, int maxKeys = 64);

    // True when a line of `key` may be written now (or at `nowMs`, on the
    // limiter's clock); false counts it as left out.
    bool admit(QString const& key);
    bool admit(QString const& key, qint64 nowMs);
    // `line` with the note of the lines of `key` left out since the last
    // one written ("(<n> similar lines left out)"), if any; the count starts
    // again at zero.
    QString withLeftOutNote(QString const& key, QString const& line);
    // The lines of `key` left out since its last note.
    qint64 leftOut(QString const& key) const;

    // When a line of `key` may be written now (or at `nowMs`): `line` as an
    // information line, with its note.
    void info(QString const& key, QString const& line);
    void info(QString const& key, QString const& line, qint64 nowMs);

    // The keys held now (the overflow entry included once used).
    int heldKeys() const { return int(entries.size()); }

private:
    struct Entry
    {
        // The last line written, and the last occurrence, written or not.
        qint64 lastAdmitMs = 0;
        qint64 lastSeenMs = 0;
        // How long the next line waits after the last one written.
        qint64 waitMs = 0;
        // The occurrences left out since the last note.
        qint64 skipped = 0;
    };
    Entry& entryFor(QString const& key, qint64 nowMs);
    QString const& heldKeyOf(QString const& key) const;

    qint64 const interval;
    int const capacity;
    QElapsedTimer clock;
    std::map<QString, Entry> entries;
};
