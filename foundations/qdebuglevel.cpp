/*
 * Builds level-tagged streams that write information messages of category "default" unless given a
 * stream of their own.
 */
#include "qdebuglevel.h"

#include <QMessageLogger>

int QDebugLevel::_requested = -1;

QDebugLevel::QDebugLevel(int level)
    : _level(level), _stream(QMessageLogger(nullptr, 0, nullptr, "default").info())
{}

QDebugLevel::QDebugLevel(QDebug stream, int level) : _level(level), _stream(stream) {}

QDebugLevel::~QDebugLevel() = default;
