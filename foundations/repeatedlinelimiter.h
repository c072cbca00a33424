#pragma once

#include <QElapsedTimer>
#include <QString>

#include <map>
#include <memory>

class QTimer;

// Bounds the log lines that can repeat while a peer is down or repeats
// itself: each kind of line, named by its key (the cause, the command, the
// peer and port), is written the first time it occurs, then at most once
// every `intervalMs` milliseconds with the count of those left out since the
// last one written. A key not seen before is told at once, so a new cause
// or a new peer is never hidden behind an old one.
//
// A count is never held for a later line of its kind, which may never come:
// when the wait in which lines of a kind were left out closes, the last of
// them is written with the count of the others (a timer of the thread that
// left it out, where that thread runs an event loop). So is every count
// still owed when the limiter ends (with the program or the object that
// owns it) and when a kind gives its place to the overflow entry. Lines
// written plus the counts of their notes always add up to the occurrences.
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
//     lostLines.info(peer + port, line);
//
// or, where building the line costs more than the check:
//
//     if (lostLines.admit(peer + port)) {
//         qInfo().noquote() << lostLines.withLeftOutNote(peer + port, line);
//     }
//
// (a line left out that way is written, when its wait closes, in the text
// of the last one written of its kind).
class RepeatedLineLimiter
{
public:
    // The longest wait between two lines of a kind, in intervals.
    static constexpr int kLongestWaits = 6;

    explicit RepeatedLineLimiter(qint64 intervalMs = 10000, int maxKeys = 64);
    // Writes every count still owed.
    ~RepeatedLineLimiter();
    RepeatedLineLimiter(RepeatedLineLimiter const&) = delete;
    RepeatedLineLimiter& operator=(RepeatedLineLimiter const&) = delete;

    // True when a line of `key` may be written now (or at `nowMs`, on the
    // limiter's clock); false counts it as left out.
    bool admit(QString const& key);
    bool admit(QString const& key, qint64 nowMs);
    // `line` with the note of the lines of `key` left out since the last
    // one written ("(<n> similar lines left out)", before a closing line
    // break), if any; the count starts again at zero.
    QString withLeftOutNote(QString const& key, QString const& line);
    // The lines of `key` left out since its last note.
    qint64 leftOut(QString const& key) const;

    // When a line of `key` may be written now (or at `nowMs`): `line` as an
    // information line, with its note; else `line` is kept as the kind's
    // last, to be written with the count when its wait closes. True when
    // it was written now.
    bool info(QString const& key, QString const& line);
    bool info(QString const& key, QString const& line, qint64 nowMs);

    // Writes the counts of the kinds whose wait has closed by `nowMs` (the
    // timer does this on the limiter's own clock).
    void writeDueCounts(qint64 nowMs);
    // Writes every count still owed, due or not.
    void writeAllCounts();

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
        // The text of the last line written and, once one has been left
        // out with its text, of the last left out.
        QString lastWritten;
        QString lastLeftOut;
    };
    Entry& entryFor(QString const& key, qint64 nowMs);
    QString const& heldKeyOf(QString const& key) const;
    bool leaveOut(Entry& entry, qint64 nowMs);
    // Writes the entry's last line left out with the count of the others.
    void writeCount(Entry& entry, qint64 nowMs);
    // Starts the timer for the earliest wait that owes a count.
    void scheduleDueCounts();

    qint64 const interval;
    int const capacity;
    QElapsedTimer clock;
    std::map<QString, Entry> entries;
    std::unique_ptr<QTimer> dueTimer;
};
