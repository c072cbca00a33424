#pragma once

#include <QByteArray>

// The hand-guiding robot programs, Qt resources of the server library
// (server/robotprograms/): the position-streaming program that the server
// sends, and beside it a speed-streaming one that it never sends. Their texts
// hold placeholders that the server fills before it sends a program:
// __placeholders, in the order they are replaced.
class RobotProgramResource
{
public:
    static constexpr char const* __mainRobotProgram = ":/veltra_position.py";
    static constexpr char const* __speedRobotProgram = ":/veltra_speed.py";
    static constexpr char const* __placeholders[] = {
        "CONTROL_TIME_STEP_SEC",   // control period (s)
        "SERVER_DATA_MULTIPLIER",  // scale of reals on the wire
        "DATA_SIZE_TO_URSCRIPT",   // integers in an answer
        "DATA_SIZE_FROM_URSCRIPT", // integers after a request's count
        "XX.XX.XX.XX",             // the server's IPv4 address
    };

    // Makes the resources of the server library visible (done once at
    // program start as well; safe to repeat).
    static void registerResources();
    // A program's text as stored, placeholders unfilled; empty when the
    // resource cannot be read.
    static QByteArray programText(char const* resourcePath);
    static QByteArray mainRobotProgramText() { return programText(__mainRobotProgram); }
};
