#pragma once

#include <QByteArray>
#include <QString>

// What a peer sent, made fit for one log line: at most `maxChars`
// characters of it, control characters and bytes outside printable ASCII
// shown as '.', and, when it was cut, "... (<n> bytes)" with the whole size.
// A peer thus never decides how long a log line grows, nor can it start a
// line of its own inside one.
QString peerText(QByteArray const& bytes, int maxChars = 200);
QString peerText(QString const& text, int maxChars = 200);
