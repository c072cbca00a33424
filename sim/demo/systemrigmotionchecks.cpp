// SystemRig's servo record and its motion checks: the program runs and
// executed targets so far, marks in them, the limits from the server's log,
// and whether the motion after a mark kept them and stopped in time. The arm
// observer that writes the record is set in systemrigprocesses.cpp.

#include "systemrig.h"

#include "pushmotion.h"
#include "systemriginternal.h"

#include <algorithm>
#include <cmath>

namespace demo {

namespace {

// The server clamps joint targets this far (3 degrees) inside the limits it
// logs (which lie 3 degrees inside the safety configuration's).
constexpr double kClampInsideLoggedLimits = M_PI / 60.0;
// How late the stand-in's watchdog may end a run on an unloaded machine:
// it is checked on the 8 ms servo tick.
constexpr int kWatchdogMarginMs = 100;

} // namespace

std::vector<controllersim::ProgramRun> SystemRig::runs() const
{
    std::vector<controllersim::ProgramRun> all;
    {
        std::lock_guard<std::mutex> lock(d->servoMutex);
        all = d->archived;
    }
    if (d->sim) {
        auto const current = d->sim->programs().runs();
        all.insert(all.end(), current.begin(), current.end());
    }
    return all;
}

std::vector<ExecutedTarget> SystemRig::executed() const
{
    std::lock_guard<std::mutex> lock(d->servoMutex);
    return d->executed;
}

RecordMark SystemRig::mark() const
{
    RecordMark m;
    auto const all = runs();
    if (!all.empty() && !all.back().ended) {
        m.run = all.size() - 1;
        m.answer = all.back().answers.size();
    } else {
        m.run = all.size();
    }
    {
        std::lock_guard<std::mutex> lock(d->servoMutex);
        m.executed = d->executed.size();
    }
    m.state = d->states.size();
    m.time = now();
    return m;
}

controllersim::MotionLimits SystemRig::limits() const
{
    Impl& r = *d;
    if (!r.limitsKnown && r.server.started()) {
        JointLimits const logged = limitsFromServerLog(readTextFile(r.server.logPath()));
        if (logged.known) {
            for (std::size_t j = 0; j < 6; ++j) {
                r.limits.qMin[j] = logged.minimum[j] + kClampInsideLoggedLimits;
                r.limits.qMax[j] = logged.maximum[j] - kClampInsideLoggedLimits;
                r.limits.speed[j] = logged.speed[j];
            }
            r.limits.robotType = r.opt.robotType;
            r.limits.robotSubType = r.opt.robotSubType;
            r.limitsKnown = true;
        }
    }
    return r.limits;
}

std::vector<std::string> SystemRig::motionFaults(RecordMark const& from) const
{
    controllersim::MotionLimits const l = limits();
    if (!d->limitsKnown) {
        return {"the server's log names no joint limits: the motion cannot be checked"};
    }
    std::vector<std::string> faults;
    auto const all = runs();
    for (std::size_t k = from.run; k < all.size(); ++k) {
        auto const& run = all[k];
        std::size_t const first = k == from.run ? from.answer : 0;
        for (auto const& f : controllersim::motionFaults(run.startJoints, run.answers, l, first)) {
            faults.push_back("run " + std::to_string(k + 1) + ", " + f);
        }
    }
    return faults;
}

bool SystemRig::motionStopped(RecordMark const& from, std::string* why) const
{
    auto const all = runs();
    auto const moves = executed();
    std::string reasons;
    int const allowedMs = watchdogMs() + scaled(kWatchdogMarginMs);
    for (std::size_t k = from.run; k < all.size(); ++k) {
        auto const& run = all[k];
        std::string const name = "run " + std::to_string(k + 1);
        if (!run.ended) {
            reasons += name + " has not ended; ";
            continue;
        }
        if (!run.answers.empty()) {
            qint64 const after = run.endedAtMs - run.answers.back().atMs;
            if (after > allowedMs) {
                reasons += name + " ended (" + run.endReason + ") " + std::to_string(after) +
                           " ms after its last accepted answer, above " +
                           std::to_string(allowedMs) + " ms; ";
            }
        }
        std::size_t executedInRun = 0;
        for (auto const& m : moves) {
            executedInRun += m.run == static_cast<int>(k) ? 1 : 0;
        }
        if (executedInRun > run.answers.size()) {
            reasons += name + " executed " + std::to_string(executedInRun) + " targets for " +
                       std::to_string(run.answers.size()) + " accepted answers; ";
        }
    }
    if (why) {
        *why = reasons;
    }
    return reasons.empty();
}

std::size_t SystemRig::answersSince(RecordMark const& from) const
{
    auto const all = runs();
    std::size_t count = 0;
    for (std::size_t k = from.run; k < all.size(); ++k) {
        std::size_t const size = all[k].answers.size();
        std::size_t const first = k == from.run ? std::min(from.answer, size) : 0;
        count += size - first;
    }
    return count;
}

} // namespace demo
