/*
 * Cuts one client's bytes into commands, keeping the unfinished line in tail across calls and a
 * discarding flag while an overlong line is skipped; withinRead lets the lone-read shortcut apply
 * only to a whole read.
 */
#include "commandlineframer.h"

CommandLineFramer::Read CommandLineFramer::take(QByteArray const& bytes, bool readGoesOn)
{
    Read read;
    // Whole only when the previous part ended its read and this part ends one too.
    bool const wholeRead = !withinRead && !readGoesOn;
    withinRead = readGoesOn;
    if (wholeRead && !bytes.contains('\n') && tail.isEmpty() && !discarding) {
        read.commands.push_back(bytes);
        return read;
    }
    QByteArray const data = tail + bytes;
    tail.clear();
    int from = 0;
    for (int end = data.indexOf('\n'); end >= 0; end = data.indexOf('\n', from)) {
        // The line feed that ends a dropped line produces no command.
        if (discarding) {
            discarding = false;
        } else {
            read.commands.push_back(data.mid(from, end - from));
        }
        from = end + 1;
    }
    int const rest = data.size() - from;
    if (discarding) {
        // still inside an overlong line
    } else if (rest > __maxLineLength) {
        read.overlongLine = true;
        discarding = true;
    } else {
        tail = data.mid(from);
    }
    return read;
}
