#include "logcapture.h"
#include "loglinelimiter.h"
#include "peertext.h"
#include "repeatedlinelimiter.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace {

TEST(PeerText, ShowsAtMostTheLimitAndTheWholeSize)
{
    struct Case
    {
        char const* what;
        QByteArray bytes;
        int limit;
        char const* expected;
    };
    Case const cases[] = {
        {"short text as it is", "GET VERSION", 200, "GET VERSION"},
        {"exactly the limit", "abcde", 5, "abcde"},
        {"one over the limit", "abcdef", 5, "abcde... (6 bytes)"},
        {"line breaks cannot start a line", "A\nB\r\nC", 200, "A.B..C"},
        {"NUL and high bytes", QByteArray("x\0\xff\x7fy", 5), 200, "x...y"},
        {"empty", "", 200, ""},
        {"no room at all", "abc", 0, "... (3 bytes)"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(peerText(c.bytes, c.limit), QString::fromLatin1(c.expected)) << c.what;
    }
}

TEST(PeerText, AHugeTextCostsOnlyItsShownPart)
{
    QByteArray const huge(50 * 1024 * 1024, 'G');
    QString const line = peerText(huge);
    EXPECT_EQ(line, QString(200, QLatin1Char('G')) + QStringLiteral("... (52428800 bytes)"));
    EXPECT_EQ(peerText(QString(60000, QLatin1Char('V')), 10),
              QStringLiteral("VVVVVVVVVV... (60000 characters)"));
    // Characters beyond ASCII are shown as dots, one for each, not as bytes.
    EXPECT_EQ(peerText(QString::fromUtf8("\xc3\xa4\xc3\xb6z")), QStringLiteral("..z"));
}

TEST(LogLineLimiter, WritesABurstPerWindowAndCountsTheRest)
{
    LogLineLimiter limiter(3, 1000);
    int admitted = 0;
    for (int i = 0; i < 10; ++i) {
        admitted += limiter.admit(100 + i) ? 1 : 0;
    }
    EXPECT_EQ(admitted, 3);
    EXPECT_EQ(limiter.leftOut(), 7);
    // The next window opens: the first line written carries the count once.
    ASSERT_TRUE(limiter.admit(1100));
    EXPECT_EQ(limiter.leftOutNote(), QStringLiteral("(7 similar lines left out)"));
    EXPECT_EQ(limiter.leftOutNote(), QString());
    EXPECT_TRUE(limiter.admit(1101));
    EXPECT_TRUE(limiter.admit(1102));
    EXPECT_FALSE(limiter.admit(1103));
    EXPECT_FALSE(limiter.admit(2099));
    // The note joins a line only when there is one, with no blank left over.
    EXPECT_EQ(limiter.withLeftOutNote(QStringLiteral("line")),
              QStringLiteral("line (2 similar lines left out)"));
    EXPECT_EQ(limiter.withLeftOutNote(QStringLiteral("line")), QStringLiteral("line"));
    // A clock that steps back (another limiter's time base) opens a window
    // instead of silencing the kind for ever.
    EXPECT_TRUE(limiter.admit(50));
}

TEST(LogLineLimiter, AFloodOfEventsWritesABoundedLog)
{
    testlog::LogCapture log;
    LogLineLimiter limiter; // 10 a second
    // 100 000 refusals spread over 10 s of the limiter's clock.
    for (qint64 i = 0; i < 100000; ++i) {
        if (limiter.admit(i / 10)) {
            qInfo().noquote() << "Refused connection from 192.0.2.7 on port 63350"
                              << limiter.leftOutNote();
        }
    }
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 100u);
    // The first line of each later second tells what the one before left out.
    EXPECT_TRUE(messages[10].text.endsWith(QStringLiteral("(9990 similar lines left out)")))
        << messages[10].text.toStdString();
    EXPECT_FALSE(messages[11].text.contains(QStringLiteral("left out")));
}

TEST(LogLineLimiter, InfoWritesTheAdmittedLinesWithTheirNote)
{
    testlog::LogCapture log;
    LogLineLimiter limiter(2, 1000);
    for (qint64 t = 0; t < 5; ++t) {
        limiter.info(QStringLiteral("Refused connection from 192.0.2.7 on port 63350"), t);
    }
    limiter.info(QStringLiteral("Refused connection from 192.0.2.8 on port 63350"), 1000);
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, QtInfoMsg);
    EXPECT_EQ(messages[1].text, QStringLiteral("Refused connection from 192.0.2.7 on port 63350"));
    EXPECT_EQ(messages[2].text, QStringLiteral("Refused connection from 192.0.2.8 on port 63350 "
                                               "(3 similar lines left out)"));
}

TEST(RepeatedLineLimiter, EachKeyIsToldAtOnceThenOnceAnIntervalWithItsCount)
{
    testlog::LogCapture log;
    RepeatedLineLimiter limiter(10000);
    // One poll a second of one command for 200 s; a second command from the
    // twelfth second to the twenty-fifth, and once more at the hundredth.
    for (qint64 t = 0; t < 200000; t += 1000) {
        limiter.info(QStringLiteral("GET STATE"), QStringLiteral("command GET STATE"), t);
        if ((t >= 12000 && t < 25000) || t == 100000) {
            limiter.info(QStringLiteral("GET VERSION"), QStringLiteral("command GET VERSION"), t);
        }
    }
    QStringList texts;
    for (auto const& m : log.messages()) {
        texts << m.text;
    }
    // The first of each at once; while one keeps repeating, its wait grows
    // from 10 s to 20, 40 and then 60 s; the second command, quiet for more
    // than 10 s, is told at once again with what it left out.
    QStringList const expected = {
        QStringLiteral("command GET STATE"),                              // 0 s
        QStringLiteral("command GET STATE (9 similar lines left out)"),   // 10 s
        QStringLiteral("command GET VERSION"),                            // 12 s
        QStringLiteral("command GET VERSION (9 similar lines left out)"), // 22 s
        QStringLiteral("command GET STATE (19 similar lines left out)"),  // 30 s
        QStringLiteral("command GET STATE (39 similar lines left out)"),  // 70 s
        QStringLiteral("command GET VERSION (2 similar lines left out)"), // 100 s
        QStringLiteral("command GET STATE (59 similar lines left out)"),  // 130 s
        QStringLiteral("command GET STATE (59 similar lines left out)"),  // 190 s
    };
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(limiter.leftOut(QStringLiteral("GET STATE")), 9);
    EXPECT_EQ(limiter.leftOut(QStringLiteral("GET VERSION")), 0);
    // Quiet for an interval, the first command starts again at 10 s.
    EXPECT_TRUE(limiter.admit(QStringLiteral("GET STATE"), 300000));
    EXPECT_FALSE(limiter.admit(QStringLiteral("GET STATE"), 305000));
    EXPECT_TRUE(limiter.admit(QStringLiteral("GET STATE"), 310000));
}

TEST(RepeatedLineLimiter, EndlessNewKeysHoldABoundedTableAndLog)
{
    RepeatedLineLimiter limiter(10000, 8);
    int admitted = 0;
    // 100 000 distinct keys within one interval: the first eight are told;
    // the rest share the overflow entry, which takes the oldest key's place
    // and tells one.
    for (int i = 0; i < 100000; ++i) {
        admitted += limiter.admit(QString::number(i), i / 100) ? 1 : 0;
        ASSERT_LE(limiter.heldKeys(), 8);
    }
    EXPECT_EQ(admitted, 9);
    EXPECT_EQ(limiter.leftOut(QStringLiteral("a key never seen")), 100000 - 9);
    // Once an interval has passed, keys that owe nothing are forgotten and
    // a new key is told at once again.
    EXPECT_TRUE(limiter.admit(QStringLiteral("new"), 20000));
    EXPECT_EQ(limiter.leftOut(QStringLiteral("new")), 0);
}

// What the lines of one kind say happened: the lines written plus the
// counts of their notes.
qint64 accountedFor(testlog::LogCapture const& log, QString const& line)
{
    testlog::LogCapture::Repeats const r = log.repeatsOf(line);
    return r.written + r.leftOut;
}

TEST(RepeatedLineLimiter, ACountIsWrittenWhenItsIntervalClosesWithoutALaterLine)
{
    testlog::LogCapture log;
    RepeatedLineLimiter limiter(10000);
    QString const line =
        QStringLiteral("ClientListener::onReadyRead message: SET REORIENTATION OFF");
    // A burst of 3000 within a tenth of a second, then silence.
    for (int i = 0; i < 3000; ++i) {
        limiter.info(QStringLiteral("SET REORIENTATION"), line, i / 30);
    }
    EXPECT_EQ(log.repeatsOf(line).written, 1);
    limiter.writeDueCounts(9999);
    EXPECT_EQ(log.repeatsOf(line).written, 1) << "a count before its interval closed";
    limiter.writeDueCounts(10000);
    // The last one left out, with the count of the others.
    ASSERT_EQ(log.infoLines().size(), 2u);
    EXPECT_EQ(log.infoLines()[1], line + QStringLiteral(" (2998 similar lines left out)"));
    EXPECT_EQ(accountedFor(log, line), 3000);
    // Nothing is owed any more: silence writes nothing further.
    limiter.writeDueCounts(75000);
    limiter.writeAllCounts();
    EXPECT_EQ(log.infoLines().size(), 2u);
    EXPECT_EQ(limiter.leftOut(QStringLiteral("SET REORIENTATION")), 0);
}

TEST(RepeatedLineLimiter, TheTimerWritesTheCountOnceTheIntervalHasClosed)
{
    testlog::LogCapture log;
    RepeatedLineLimiter limiter(200);
    QString const line = QStringLiteral("RTDE silent for 200 ms");
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i) {
        limiter.info(QStringLiteral("silent"), line);
    }
    EXPECT_EQ(log.repeatsOf(line).written, 1);
    // Only the thread's event loop runs from here: no further line.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (log.repeatsOf(line).written >= 2 || clock.elapsed() > 20000) {
            loop.quit();
        }
    });
    poll.start(5);
    loop.exec();
    EXPECT_GE(clock.elapsed(), 200 - 1) << "whole milliseconds on both clocks";
    EXPECT_EQ(log.repeatsOf(line).written, 2);
    EXPECT_EQ(log.repeatsOf(line).leftOut, 98);
    EXPECT_EQ(accountedFor(log, line), 100);
}

TEST(RepeatedLineLimiter, CountsStillOwedAreWrittenWhenTheLimiterEndsOrAKindGivesWay)
{
    testlog::LogCapture log;
    {
        RepeatedLineLimiter limiter(10000, 2);
        for (int i = 0; i < 5; ++i) {
            limiter.info(QStringLiteral("a"), QStringLiteral("line a %1").arg(i), i);
            limiter.info(QStringLiteral("b"), QStringLiteral("line b %1").arg(i), i);
        }
        EXPECT_EQ(log.infoLines().size(), 2u);
        // A third kind while the two held ones owe counts: the overflow
        // entry takes the oldest one's place, which writes its count first.
        limiter.info(QStringLiteral("c"), QStringLiteral("line c"), 10);
        ASSERT_EQ(log.infoLines().size(), 4u);
        EXPECT_EQ(log.infoLines()[2], QStringLiteral("line a 4 (3 similar lines left out)"));
        EXPECT_EQ(log.infoLines()[3], QStringLiteral("line c"));
        // The program ends with b's count owed.
    }
    ASSERT_EQ(log.infoLines().size(), 5u);
    EXPECT_EQ(log.infoLines()[4], QStringLiteral("line b 4 (3 similar lines left out)"));
}

TEST(RepeatedLineLimiter, TheNoteGoesBeforeALinesClosingBreak)
{
    testlog::LogCapture log;
    RepeatedLineLimiter limiter(10000);
    QString const line = QStringLiteral("port appended: ttyUSB0\n");
    for (qint64 t : {0, 1, 2, 10000, 10001, 10002}) {
        limiter.info(QStringLiteral("appended"), line, t);
    }
    limiter.writeDueCounts(30000);
    std::vector<QString> const expected = {
        line, QStringLiteral("port appended: ttyUSB0 (2 similar lines left out)\n"),
        QStringLiteral("port appended: ttyUSB0 (1 similar lines left out)\n")};
    EXPECT_EQ(log.infoLines(), expected);
}

// Occurrences of five kinds at random for ten minutes, with the counts
// written as a timer would, then the limiter's end: the lines of each kind
// add up to its occurrences, and no two of a kind come within an interval
// of each other. With room for only four, kinds share the overflow entry,
// whose lines and counts add up with theirs.
TEST(RepeatedLineLimiter, LinesAndTheirCountsAlwaysAddUpToWhatHappened)
{
    for (int const capacity : {8, 4}) {
        SCOPED_TRACE(capacity);
        testlog::LogCapture log;
        std::mt19937 random(7);
        std::map<QString, qint64> occurrences;
        std::map<QString, std::vector<qint64>> writtenAt;
        {
            RepeatedLineLimiter limiter(1000, capacity);
            for (qint64 t = 0; t < 600000; t += 1 + qint64(random() % 40)) {
                QString const kind = QString(QChar('a' + int(random() % 5)));
                std::size_t const before = log.infoLines().size();
                limiter.info(kind, QStringLiteral("kind ") + kind, t);
                ++occurrences[kind];
                if (random() % 8 == 0) {
                    limiter.writeDueCounts(t);
                }
                std::vector<QString> const lines = log.infoLines();
                for (std::size_t i = before; i < lines.size(); ++i) {
                    writtenAt[lines[i].mid(5, 1)].push_back(t);
                }
                ASSERT_LE(limiter.heldKeys(), capacity);
            }
            limiter.writeAllCounts();
        }
        qint64 all = 0;
        qint64 allAccounted = 0;
        for (auto const& [kind, count] : occurrences) {
            all += count;
            allAccounted += accountedFor(log, QStringLiteral("kind ") + kind);
            if (capacity == 8) {
                EXPECT_EQ(accountedFor(log, QStringLiteral("kind ") + kind), count)
                    << kind.toStdString();
                std::vector<qint64> const& at = writtenAt[kind];
                for (std::size_t i = 1; i < at.size(); ++i) {
                    EXPECT_GE(at[i] - at[i - 1], 1000) << kind.toStdString() << " at " << at[i];
                }
            }
        }
        EXPECT_EQ(allAccounted, all);
    }
}

} // namespace
