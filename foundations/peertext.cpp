#include "peertext.h"

#include <algorithm>

namespace {

unsigned code(char c)
{
    return static_cast<unsigned char>(c);
}

unsigned code(QChar c)
{
    return c.unicode();
}

// The first `maxChars` elements of `source`, each shown as itself when it is
// printable ASCII and as '.' otherwise; `unit` names the elements counted in
// the note of a cut text.
template <typename Source>
QString shown(Source const& source, int maxChars, char const* unit)
{
    int const count = std::min<int>(source.size(), std::max(0, maxChars));
    QString text;
    text.reserve(count + 32);
    for (int i = 0; i < count; ++i) {
        unsigned const c = code(source.at(i));
        text.append(c >= 0x20 && c < 0x7f ? QChar(c) : QChar(QLatin1Char('.')));
    }
    if (count < source.size()) {
        text.append(QStringLiteral("... (%1 %2)").arg(source.size()).arg(QLatin1String(unit)));
    }
    return text;
}

} // namespace

QString peerText(QByteArray const& bytes, int maxChars)
{
    return shown(bytes, maxChars, "bytes");
}

QString peerText(QString const& text, int maxChars)
{
    return shown(text, maxChars, "characters");
}
