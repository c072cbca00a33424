/*
 * Runs UR::SafetyParameters::fromHost against SshStandIn, which answers as the controller host,
 * requires a password and serves a local folder as its root. Each test writes
 * .urcontrol/safety.conf into that folder and builds parameters holding one model's defaults. It
 * then reads from the host and checks both modes. The fixture captures information log lines so a
 * test can check what was reported. The cases cover a full file, a missing file, an unreachable
 * host, CRLF line ends and a file holding only the reduced section.
 */
#include "logcapture.h"
#include "qfileaccess.h"
#include "safetyparameters.h"
#include "safetytestfiles.h"
#include "sshstandin.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace safetytest;

// The controller host played by the ssh stand-in, with the controller
// password set for the run.
class SafetyParametersHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        standIn.requirePassword("qwertyu");
        QFileAccess::setControllerPassword("qwertyu");
        log.clear(); // only what the test itself logs
    }
    // Forgetting the password here keeps it from carrying over into later tests.
    void TearDown() override { QFileAccess::forgetControllerPassword(); }

    void writeSafetyFile(std::string const& text)
    {
        ASSERT_FALSE(
            standIn.writeFile(".urcontrol/safety.conf", QByteArray::fromStdString(text)).isEmpty());
    }
    QString root() const { return standIn.rootFolder() + "/"; }

    SshStandIn standIn;
    QHostAddress const host{QStringLiteral("127.0.0.1")};
    // The information lines written since the test began (or since log.clear()).
    QStringList infoLines() const
    {
        auto const lines = log.infoLines();
        return QStringList(lines.begin(), lines.end());
    }

    testlog::LogCapture log;
};

TEST_F(SafetyParametersHostTest, HostFileOverridesTheDefaults)
{
    writeSafetyFile(hostFile());
    UR::SafetyParameters p(UR::RobotType::UR5);
    ASSERT_EQ(p.normalModeSafetyLimits, ur5Defaults);
    p.fromHost(host, root());
    EXPECT_EQ(p.normalModeSafetyLimits, hostNormal);
    EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);

    // The whole file comes from a single quoted 'cat' of the path under root(), not from one call
    // per entry.
    auto const calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments.last(),
              "'cat' '" + standIn.rootFolder() + "/.urcontrol/safety.conf'");
    EXPECT_TRUE(infoLines().isEmpty()) << infoLines().join("\n").toStdString();
}

TEST_F(SafetyParametersHostTest, NoFileOrNoHostKeepsTheDefaults)
{
    // No file on the host.
    UR::SafetyParameters p(UR::RobotType::UR3);
    p.fromHost(host, root());
    EXPECT_EQ(p.normalModeSafetyLimits, ur3Defaults);
    EXPECT_EQ(p.reducedModeSafetyLimits, ur3Defaults);

    // A host that cannot be reached.
    writeSafetyFile(hostFile());
    // With exit code 255 the read fails even though the file now exists, so both modes keep the
    // UR10 defaults and no line mentions SafetyLimits.
    standIn.setExitCode(255);
    UR::SafetyParameters q(UR::RobotType::UR10);
    q.fromHost(host, root());
    EXPECT_EQ(q.normalModeSafetyLimits, ur10Defaults);
    EXPECT_EQ(q.reducedModeSafetyLimits, ur10Defaults);
    EXPECT_TRUE(infoLines().filter("SafetyLimits").isEmpty())
        << infoLines().join("\n").toStdString();
}

TEST_F(SafetyParametersHostTest, HostFileWithWindowsLineEndsKeepsTheDefaults)
{
    // Carriage returns spoil every entry, so the UR16 keeps the UR10 defaults it shares, and each
    // mode label appears in exactly one log line.
    writeSafetyFile(hostFile("\r\n"));
    UR::SafetyParameters p(UR::RobotType::UR16);
    p.fromHost(host, root());
    EXPECT_EQ(p.normalModeSafetyLimits, ur10Defaults);
    EXPECT_EQ(p.reducedModeSafetyLimits, ur10Defaults);
    EXPECT_EQ(infoLines().filter("[NormalModeSafetyLimits]").size(), 1);
    EXPECT_EQ(infoLines().filter("[ReducedModeSafetyLimits]").size(), 1);
}

TEST_F(SafetyParametersHostTest, HostFileWithOneSectionChangesThatModeOnly)
{
    std::string const full = hostFile();
    std::size_t const from = full.find("[ReducedModeSafetyLimits]");
    // The file starts at the reduced label, so only the reduced mode has a stretch of text to
    // read.
    writeSafetyFile(full.substr(from));
    UR::SafetyParameters p(UR::RobotType::UR5);
    p.fromHost(host, root());
    EXPECT_EQ(p.normalModeSafetyLimits, ur5Defaults);
    EXPECT_EQ(p.reducedModeSafetyLimits, hostReduced);
}

} // namespace
