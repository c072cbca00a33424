// The main of the fault-table programs and the rows' common fixture (see
// faulttable.h): the network namespace first, before any thread, then the
// QCoreApplication, then the rows on one rig that is restarted after a row
// that failed.

#include "faulttable.h"

#include "controllersim.h"
#include "mountnamespaceprobe.h"
#include "privatenetwork.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <unistd.h>

namespace faulttable {

namespace {

std::string reason;
std::string programName = "faulttable";
std::unique_ptr<demo::SystemRig> shared;
bool restartNext = false;

bool sameOptions(demo::SystemRigOptions const& a, demo::SystemRigOptions const& b)
{
    return a.robotType == b.robotType && a.robotSubType == b.robotSubType &&
           a.timeScale == b.timeScale && a.home == b.home && a.moviraserver == b.moviraserver &&
           a.torvadur == b.torvadur && a.privateDev == b.privateDev &&
           a.driverEnvironment == b.driverEnvironment && a.openFileLimit == b.openFileLimit;
}

// "<yyyyMMdd-hhmmss>-<pid>": local time, as a developer reads the folder list.
std::string runStamp()
{
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    char text[32] = "00000000-000000";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    }
    return std::string(text) + "-" + std::to_string(::getpid());
}

} // namespace

std::string const& cannotRunReason()
{
    return reason;
}

demo::SystemRigOptions defaultOptions()
{
    demo::SystemRigOptions o;
    o.moviraserver = MOVIRA_SERVER_PROGRAM;
    o.torvadur = MOVIRA_DRIVER_PROGRAM;
    o.privateDev = MOVIRA_PRIVATE_DEV_PROGRAM;
#if defined(__SANITIZE_ADDRESS__)
    o.timeScale = 3.0;
#endif
    if (char const* scale = std::getenv("MOVIRA_RIG_TIME_SCALE")) {
        double const v = std::atof(scale);
        if (v >= 1.0 && v <= 100.0) {
            o.timeScale = v;
        }
    }
    return o;
}

demo::SystemRig* rigWith(demo::SystemRigOptions const& options, std::string* why)
{
    if (shared && !restartNext && sameOptions(shared->options(), options)) {
        return shared.get();
    }
    restartNext = false;
    shared.reset(); // stops the previous system first: the ports are the same
    demo::SystemRigOptions o = options;
    if (o.runDir.empty()) {
        // One folder per system started, named by this program's start time
        // and process id, so that neither a later system of this run nor a
        // later run (or one beside it) writes over the logs of one that
        // failed.
        static std::string const stamp = runStamp();
        static int started = 0;
        o.runDir = std::string(MOVIRA_FAULTTABLE_RUN_ROOT) + "/" + programName + "-run-" + stamp +
                   "-" + std::to_string(++started);
    }
    auto rig = std::make_unique<demo::SystemRig>(o);
    if (!rig->start()) {
        *why = rig->failure() + " (logs in " + rig->runDir() + ")";
        // The rig's "cannot" is its private /dev helper's word: a skip only
        // where the kernel itself refuses a mount namespace, a failure
        // where it would have made one.
        std::string const refused =
            rig->cannotRunHere() ? testsupport::mountNamespaceRefusal() : std::string();
        if (!refused.empty()) {
            reason = "the fault table cannot run here: " + refused + " (" + rig->failure() + ")";
        }
        return nullptr;
    }
    shared = std::move(rig);
    return shared.get();
}

void restartRigNext()
{
    restartNext = true;
}

void endRig()
{
    shared.reset();
}

} // namespace faulttable

void FaultTable::SetUp()
{
    useRig(faulttable::defaultOptions());
}

void FaultTable::useRig(demo::SystemRigOptions const& options)
{
    if (!faulttable::cannotRunReason().empty()) {
        GTEST_SKIP() << faulttable::cannotRunReason();
    }
    std::string why;
    current = faulttable::rigWith(options, &why);
    if (current == nullptr && !faulttable::cannotRunReason().empty()) {
        GTEST_SKIP() << faulttable::cannotRunReason();
    }
    ASSERT_NE(current, nullptr) << "the system did not start: " << why;
    // The previous row may have left the server on its way back.
    if (current->serverState() != 2 && !current->waitForReady(current->scaled(20000), "")) {
        faulttable::restartRigNext();
        FAIL() << current->failure();
    }
    // Every row starts with the arm at home: the pushes of the rows before
    // do not add up (over many rows, and longer ones on a loaded machine,
    // they carried the arm out to where the server rightly finds no inverse
    // kinematics). The arm is placed only while no robot program runs.
    if (!current->waitFor([this] { return !current->controller().programs().programRunning(); },
                          current->scaled(3000), "the previous row's robot program to end")) {
        faulttable::restartRigNext();
        FAIL() << current->failure();
    }
    current->placeArm(options.home);
    current->setWrench({});
    rowMark = current->mark();
}

void FaultTable::TearDown()
{
    if (current != nullptr) {
        // Hand guiding off if a row left it on; nothing carried over.
        if (current->serverState() != 2) {
            current->request("SET VELTRA OFF", 0, 2000);
        }
        current->setWrench({});
    }
    if (HasFailure()) {
        faulttable::restartRigNext();
        if (current != nullptr) {
            std::printf("The logs of this row's system: %s\n", current->runDir().c_str());
            std::fflush(stdout);
        }
    }
}

void FaultTable::startGuiding()
{
    ASSERT_TRUE(rig().startGuiding()) << context();
    rowMark = rig().mark();
    // The mark sits inside the running program: the answers before it were
    // made before the fault.
}

void FaultTable::expectWithinLimits()
{
    auto const faults = rig().motionFaults(rowMark);
    std::string text;
    for (std::size_t i = 0; i < faults.size() && i < 20; ++i) {
        text += "\n  " + faults[i];
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " answered targets broke the limits (over "
                                << rig().answersSince(rowMark) << " answers):" << text;
}

void FaultTable::expectMotionStopped()
{
    std::string why;
    EXPECT_TRUE(rig().motionStopped(rowMark, &why)) << why;
}

void FaultTable::expectReadyAgain(int timeoutMs, std::string const& after)
{
    EXPECT_TRUE(rig().waitForReady(rig().scaled(timeoutMs), after)) << context();
}

std::string FaultTable::context() const
{
    std::string text = current ? current->failure() : std::string("no rig");
    if (current) {
        text += "\n  states since the row began:";
        auto const& all = current->states();
        for (std::size_t i = rowMark.state; i < all.size(); ++i) {
            char line[96];
            std::snprintf(line, sizeof line, " %.2f s %s (%d);", all[i].time,
                          demo::SystemRig::stateName(all[i].state).c_str(), all[i].initStage);
            text += line;
        }
        auto const runs = current->runs();
        for (std::size_t k = rowMark.run; k < runs.size(); ++k) {
            auto const& r = runs[k];
            text += "\n  robot program " + std::to_string(k + 1) + ": " +
                    (r.linked ? "linked" : "never linked") + ", " + std::to_string(r.requestsSent) +
                    " requests, " + std::to_string(r.answersAccepted) +
                    " answers accepted, ended: " + (r.ended ? r.endReason : std::string("no"));
            auto const joints = [](std::array<double, 6> const& q) {
                char line[128];
                std::snprintf(line, sizeof line, "(%.3f, %.3f, %.3f, %.3f, %.3f, %.3f)", q[0], q[1],
                              q[2], q[3], q[4], q[5]);
                return std::string(line);
            };
            text += ", began at " + joints(r.startJoints);
            if (!r.answers.empty()) {
                text += ", last target " + joints(r.answers.back().q);
            }
            for (auto const& m : r.messages) {
                text += "; \"" + m + "\"";
            }
        }
    }
    return text;
}

int main(int argc, char** argv)
{
    // Before any thread: every thread made later, and every program started,
    // is in the namespace.
    std::string why;
    switch (demo::enterOwnNetworkNamespace(&why)) {
    case demo::NetworkNamespace::Entered:
        break;
    case demo::NetworkNamespace::CannotHere:
        faulttable::reason = "the fault table cannot run here: " + why;
        break;
    case demo::NetworkNamespace::Failed:
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    {
        std::string const path = argv[0];
        auto const slash = path.find_last_of('/');
        faulttable::programName = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int const result = RUN_ALL_TESTS();
    faulttable::endRig();
    return result;
}
