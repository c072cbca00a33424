/*
 * Implements the base node's neutral JSON hooks and the text forms built on them: toJson() fills
 * an object through the virtual toJson(QJsonObject&) and serializes it, while fromJson(text)
 * parses, logs and then hands the object to the virtual fromJson.
 */
#include "nodebase.h"

#include "jsonutils.h"

#include <QDebug>

namespace UR {

NodeBase::NodeBase(unsigned id) : id(id) {}

NodeBase::~NodeBase() = default;

void NodeBase::toJson(QJsonObject&) const {}

FromJsonErrorCode NodeBase::fromJson(QJsonObject const&)
{
    return FromJsonErrorCode::NoError;
}

void NodeBase::logJsonContent(QString const& text) const
{
    // The literal ends in a blank; the stream adds the separating one.
    qInfo() << "fromJson content " << text;
}

unsigned NodeBase::parentId() const
{
    // The local copy holds a reference to the parent while its id is read.
    std::shared_ptr<NodeBase> const p = parent;
    return p ? p->id : 0u;
}

QString NodeBase::toJson() const
{
    QJsonObject object;
    toJson(object);
    return JsonUtils::toString(object);
}

FromJsonErrorCode NodeBase::fromJson(QString const& text)
{
    QJsonObject const object = JsonUtils::fromString(text);
    // The raw text is logged even when parsing gave an empty object.
    logJsonContent(text);
    return fromJson(object);
}

} // namespace UR
