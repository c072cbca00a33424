#pragma once

// The fault table: the whole system (systemrig.h) with one fault injected per
// row. Each row turns hand guiding on and waits for ACTIVE, takes a mark of
// the servo record, injects its fault, clears it, and checks that the system
// kept running (or ended cleanly where it must), that every target answered
// after the mark kept the limits, that a motion stopped within the robot
// program's watchdog, and that the server is READY again.
//
// Adding a test program: put sim/demo/tests/faulttable_<what>_test.cpp here,
// with TEST_F(FaultTable, ...) rows (or a fixture derived from FaultTable).
// sim/demo/CMakeLists.txt builds every faulttable_*_test.cpp with
// faulttablemain.cpp (which makes the program's own network namespace before
// any thread, then the QCoreApplication), links demosupport (the rig,
// controllersim, sensorsim, Qt), defines MOVIRA_SERVER_PROGRAM,
// MOVIRA_DRIVER_PROGRAM and MOVIRA_PRIVATE_DEV_PROGRAM (the paths of this
// build's programs), and registers it in ctest with a TIMEOUT in native
// builds only (not under the 32-bit emulation, where the programs' 8 ms
// exchange does not keep time). A sibling faulttable_<what>_test.cmake may
// add sources or libraries (the target is ${test_target}). Nothing else needs
// to change. Each program runs its rows one after the other on one rig; the
// programs run in parallel under ctest, each in its own namespace.
//
// A program that cannot make the namespace (not root) or give the driver a
// private /dev skips every row with the reason.

#include "systemrig.h"

#include <gtest/gtest.h>

#include <string>

namespace faulttable {

// Why this program cannot run the system here (empty when it can); set by
// the main before the tests run.
std::string const& cannotRunReason();

// The options of this build: its programs, UR5 G3, a run folder per program
// under the build tree's temporary folder, a time scale of 1 (3 under the
// sanitizers; MOVIRA_RIG_TIME_SCALE overrides it).
demo::SystemRigOptions defaultOptions();

// The rig of this program, started and READY with `options`; a new one when
// the options differ from the running rig's or the rig was marked for a
// restart. Null with the failure in `why` when it cannot start.
demo::SystemRig* rigWith(demo::SystemRigOptions const& options, std::string* why);
// The next rigWith() starts the system anew (a row that failed, or one that
// leaves the system in a state the next row must not inherit).
void restartRigNext();
// Ends the rig (the main calls it after the last test).
void endRig();

} // namespace faulttable

class FaultTable : public ::testing::Test
{
protected:
    // Skips when this program cannot run the system; otherwise starts (or
    // keeps) the G3 rig, READY, no robot program running and the arm at its
    // home pose. Fixtures that need other options call useRig(options) in
    // their own SetUp instead.
    void SetUp() override;
    // A row that failed gets a fresh system for the next row.
    void TearDown() override;

    // Skips or fails (fatal) when the rig cannot run; use with
    // ASSERT_NO_FATAL_FAILURE or in SetUp.
    void useRig(demo::SystemRigOptions const& options);

    demo::SystemRig& rig() { return *current; }

    // "SET VELTRA ON" and ACTIVE, answers accepted; then the mark for the
    // row's checks. Fatal failure when not.
    void startGuiding();

    // The row's checks after the mark (non-fatal, each with the record's
    // reason): every answered target kept the limits.
    void expectWithinLimits();
    // Every program run after the mark has ended, within the watchdog after
    // its last accepted answer.
    void expectMotionStopped();
    // READY (STATE 2) again within `timeoutMs` (scaled), `after` names the
    // fault for the message.
    void expectReadyAgain(int timeoutMs, std::string const& after);
    // The rig's failure text and the state history, for messages.
    std::string context() const;

    demo::SystemRig* current = nullptr;
    demo::RecordMark rowMark;
};
