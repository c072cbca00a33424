#include "qdebuglevel.h"

#include <gtest/gtest.h>

#include <QString>
#include <vector>

namespace {

struct Captured
{
    QtMsgType type;
    QString category;
    QString text;
};

std::vector<Captured>* g_messages = nullptr;

void capture(QtMsgType type, QMessageLogContext const& context, QString const& text)
{
    g_messages->push_back({type, QString::fromLatin1(context.category), text});
}

class QDebugLevelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_messages = &messages;
        previous = qInstallMessageHandler(capture);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        g_messages = nullptr;
        QDebugLevel::_requested = -1;
    }
    std::vector<Captured> messages;
    QtMessageHandler previous = nullptr;
};

TEST_F(QDebugLevelTest, EmptyStreamEmitsOneEmptyInfoMessage)
{
    { QDebugLevel log(3); }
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
            QDebugLevel copy(first);
            copy << "connected";
        }
        EXPECT_TRUE(messages.empty());
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "robot 5 connected");
}

TEST_F(QDebugLevelTest, NeitherLevelNorRequestedLevelChangesTheMessage)
{
    QDebugLevel::_requested = 0;
    for (int level : {0, 1, 2, 3, 7, -1}) {
        QDebugLevel(level) << "level" << level;
    }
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
        QDebug given = qWarning();
        QDebugLevel wrapped(given, 2);
        wrapped << "kept";
        EXPECT_EQ(wrapped.level(), 2);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_EQ(messages[0].text, "kept");
}

} // namespace
