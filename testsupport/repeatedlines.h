#pragma once

#include "logcapture.h"
#include "repeatedlinelimiter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QString>

#include <chrono>
#include <functional>
#include <string>

// The table rows of the tests of the log lines that an outage or a
// repeating peer can repeat: each kind of line is written the first time,
// then at most once an interval with the count of those left out, and a new
// cause or peer is told at once.

namespace testsupport {

struct RepeatedLineRow
{
    std::string name;
    // The start of the row's lines.
    QString line;
    // Makes one more occurrence and returns once the program has handled it
    // (written its line or left it out); false when it could not.
    std::function<bool()> occur;
    // How many lines of a kind are told at once before its bound engages.
    int toldAtOnce = 1;
    // A line of a new cause or peer and what makes it, told at once (no
    // function: the row has none).
    QString freshLine;
    std::function<bool()> occurFresh;
};

// Runs `row` against a program whose lines repeat at most once every
// `interval`: the first `toldAtOnce` occurrences are written, two more within
// the interval are left out, and with no further occurrence the last of them
// is written with the count of the other once the interval has closed (a
// count never waits for a later line of its kind); the row's new cause or
// peer is told at once.
//
// Each check on the interval holds on any machine: the program sees an
// occurrence no later than this function does after it, so one seen here
// within the interval of the first line's start was one for the program too;
// and the program's first line came after this function's clock started, so
// its count cannot be due before that clock shows the interval.
inline void expectBoundedRepeats(RepeatedLineRow const& row, std::chrono::milliseconds interval)
{
    SCOPED_TRACE(row.name);
    testlog::LogCapture log;
    qint64 const intervalMs = interval.count();
    int occurrences = 0;
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(row.occur());
    ++occurrences;
    EXPECT_EQ(log.repeatsOf(row.line).written, 1);
    EXPECT_EQ(log.repeatsOf(row.line).notes, 0);

    bool withinInterval = true;
    while (occurrences < row.toldAtOnce + 2) {
        ASSERT_TRUE(row.occur());
        ++occurrences;
        withinInterval = withinInterval && sinceStart.elapsed() < intervalMs;
        if (withinInterval) {
            EXPECT_EQ(log.repeatsOf(row.line).written, std::min(occurrences, row.toldAtOnce))
                << occurrences << " occurrences";
        }
    }

    // Silence from here on: every occurrence is written or counted in a
    // note once the interval has closed, without a later one to carry it.
    auto const accounted = [&] {
        testlog::LogCapture::Repeats const r = log.repeatsOf(row.line);
        return r.written + r.leftOut;
    };
    qint64 const longestWait = intervalMs * RepeatedLineLimiter::kLongestWaits;
    ASSERT_TRUE(
        runEventsUntil([&] { return accounted() >= occurrences; }, int(longestWait) + 10000))
        << "the count of the lines left out was never written: " << accounted() << " of "
        << occurrences << " occurrences written or counted";
    if (withinInterval) {
        // Both clocks count whole milliseconds: the count may come 1 ms
        // before this one shows the interval.
        EXPECT_GE(sinceStart.elapsed(), intervalMs - 1) << "the count came before its interval";
        testlog::LogCapture::Repeats const after = log.repeatsOf(row.line);
        EXPECT_EQ(after.written, row.toldAtOnce + 1);
        EXPECT_EQ(after.notes, 1);
        EXPECT_EQ(after.leftOut, 1);
    }
    EXPECT_EQ(accounted(), occurrences);

    if (row.occurFresh) {
        int const before = log.repeatsOf(row.freshLine).written;
        ASSERT_TRUE(row.occurFresh());
        EXPECT_EQ(log.repeatsOf(row.freshLine).written, before + 1) << "a new cause or peer";
    }
}

} // namespace testsupport
