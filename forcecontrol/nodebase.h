#pragma once

#include "fromjsonerrorcode.h"
#include "vectorxd.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace UR {

// Abstract base of the nodes of a robot-program tree. Once per control cycle
// a node turns the robot's state (NodeInputs) into targets (NodeOutputs); it
// can describe itself as a JSON object and be set up from one. The kind
// queries and hooks have neutral defaults. Not a Qt object; single thread.
//
// A derived node that overrides toJson(QJsonObject&) or fromJson(QJsonObject
// const&) hides the text forms of the same name: add
// `using NodeBase::toJson; using NodeBase::fromJson;` to keep them visible.
class NodeBase
{
public:
    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;

    // The caller's per-cycle state handed to exec; every member zero after
    // default construction. The reserved members carry no meaning here and
    // are never read.
    struct NodeInputs
    {
        Vector6dDbl q;       // actual joints (rad), base joint first
        Vector6dDbl tcpPose; // actual TCP pose in base: x, y, z (m), rotation vector (rad)
        Vector6dDbl reservedVector1;
        Vector6dDbl reservedVector2;
        Vector6dDbl reservedVector3;
        Vector6dDbl wrench; // at the TCP in tool axes: N, then N m (after the caller's dead band)
        Vector6dDbl reservedVector4;
        double reservedValue = 0.0;
    };

    // Targets of one cycle. The caller presets q with NodeInputs::q and
    // tcpPose with the cycle's reference target pose; the node overwrites
    // both.
    struct NodeOutputs
    {
        Vector6dDbl q;       // target joints (rad)
        Vector6dDbl tcpPose; // target TCP pose, as NodeInputs::tcpPose
        bool reservedFlag = false;
        double reservedValue = 0.0;
        bool cycleFlag = false; // a node writes only false into it
    };

    explicit NodeBase(unsigned id);
    virtual ~NodeBase();

    virtual bool isPath() const { return false; }
    virtual bool isPathGenerator() const { return false; }
    virtual bool isForceNode() const { return false; }
    virtual bool isMoveJ() const { return false; }
    virtual bool isMoveL() const { return false; }
    virtual bool isVKMoves() const { return false; }
    virtual bool isDummyNode() const { return false; }
    virtual bool isServoJNode() const { return false; }
    virtual bool isWaypoint() const { return false; }
    virtual bool isPalletizer() const { return false; }
    virtual bool isLayer() const { return false; }
    virtual bool extraAxisControlled() const { return false; }
    virtual void cleanup() {}
    virtual void stopProcessing() {}
    virtual void reset(NodeOutputs const&) {}
    virtual void onTcpOffsetChange(NodeOutputs const&) {}
    // One control cycle.
    virtual void exec(NodeInputs const& in, NodeOutputs& out) = 0;
    // Adds the node's members to object; the base adds nothing.
    virtual void toJson(QJsonObject& object) const;
    // Reads the node's members from object; the base reads nothing and
    // returns NoError.
    virtual FromJsonErrorCode fromJson(QJsonObject const& object);
    // Information line "fromJson content ", a blank and the quoted text.
    virtual void logJsonContent(QString const& text) const;

    // The parent's id, 0 without a parent.
    unsigned parentId() const;
    // Compact JSON text of the node's object.
    QString toJson() const;
    // Parses text (anything but a JSON object gives an empty object), logs
    // the raw text, then returns what the virtual fromJson returns.
    FromJsonErrorCode fromJson(QString const& text);

    std::shared_ptr<NodeBase> parent;
    unsigned id;
    QString nodeText;
};

} // namespace UR
