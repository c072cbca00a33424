#include "vectortext.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

namespace vectortext {

namespace {

// The C locale as a locale object of its own, made once; uselocale switches
// only the calling thread, so the process locale is left as it is.
locale_t cLocale()
{
    static locale_t const c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

} // namespace

void appendFixed(QByteArray& out, double value)
{
    // "%f" of the largest double has 309 digits before the point.
    char text[330];
    locale_t const c = cLocale();
    locale_t const previous =
        c != static_cast<locale_t>(nullptr) ? uselocale(c) : static_cast<locale_t>(nullptr);
    int const n = std::snprintf(text, sizeof text, "%f", value);
    if (previous != static_cast<locale_t>(nullptr)) {
        uselocale(previous);
    }
    if (n > 0) {
        out.append(text, n < int(sizeof text) ? n : int(sizeof text) - 1);
    }
}

QByteArray formatDoubles(double const* values, int count)
{
    QByteArray out;
    out.reserve(2 + count * 14);
    out.append('(');
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            out.append(" , ", 3);
        }
        appendFixed(out, values[i]);
    }
    out.append(')');
    return out;
}

} // namespace vectortext
