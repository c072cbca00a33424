/*
 * Tests QDebugLevel, which wraps a QDebug stream together with a level number, by capturing what
 * it emits. The message goes out once, when the last copy sharing the stream is destroyed. It is a
 * QtInfoMsg in the "default" category unless an existing stream is wrapped, whose type is then
 * kept. Neither the level given nor the static _requested filters or changes the text. TearDown
 * puts _requested back to -1 so a value set in one test does not reach another.
 */
#include "logcapture.h"
#include "qdebuglevel.h"

#include <gtest/gtest.h>

#include <QString>
#include <vector>

namespace {

class QDebugLevelTest : public ::testing::Test
{
protected:
    void TearDown() override { QDebugLevel::_requested = -1; }
    testlog::LogCapture log;
};

TEST_F(QDebugLevelTest, EmptyStreamEmitsOneEmptyInfoMessage)
{
    {
        // Destroyed at the closing brace, this instance still emits one message, an empty one,
        // though nothing was streamed.
        QDebugLevel level(3);
    }
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, QtInfoMsg);
    EXPECT_EQ(messages[0].category, "default");
    EXPECT_EQ(messages[0].text, "");
}

TEST_F(QDebugLevelTest, CopiesShareOneMessageEmittedByTheLast)
{
    {
        QDebugLevel first(1);
        first << "robot" << 5;
        {
            // The copy appends to the same text, giving "robot 5 connected". Its destruction emits
            // nothing while first still lives, as the empty log right after the inner block shows.
            QDebugLevel copy(first);
            copy << "connected";
        }
        EXPECT_TRUE(log.messages().empty());
    }
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "robot 5 connected");
}

TEST_F(QDebugLevelTest, NeitherLevelNorRequestedLevelChangesTheMessage)
{
    QDebugLevel::_requested = 0;
    for (int level : {0, 1, 2, 3, 7, -1}) {
        // Each temporary ends at the semicolon, so every pass emits its own message. With
        // _requested at 0, levels 1 to 7 and -1 still come out: six messages, the fourth reading
        // "level 3".
        QDebugLevel(level) << "level" << level;
    }
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 6u);
    for (auto const& m : messages) {
        EXPECT_EQ(m.type, QtInfoMsg);
        EXPECT_EQ(m.category, "default");
    }
    EXPECT_EQ(messages[3].text, "level 3");
}

TEST_F(QDebugLevelTest, WrapsAGivenStream)
{
    {
        // Wrapping keeps the given stream's type, QtWarningMsg, while level() reports the number
        // passed alongside it.
        QDebug given = qWarning();
        QDebugLevel wrapped(given, 2);
        wrapped << "kept";
        EXPECT_EQ(wrapped.level(), 2);
    }
    auto const messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_EQ(messages[0].text, "kept");
}

} // namespace
