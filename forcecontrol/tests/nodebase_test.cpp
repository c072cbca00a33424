/*
 * Tests of UR::NodeBase through two small subclasses. PlainNode implements only exec, so it
 * exposes the base defaults. RecordingNode overrides the JSON hooks to record what the base's
 * text-form toJson and fromJson hand to them. The tests check zeroed input and output records,
 * reserved members kept through copies and exec, neutral kind queries, parentId with and without a
 * parent, shared ownership of the parent, the base fromJson's log line, and destruction through a
 * base pointer.
 */
#include "nodebase.h"

#include "logcapture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The least node: only exec.
class PlainNode : public UR::NodeBase
{
public:
    using UR::NodeBase::NodeBase;
    void exec(NodeInputs const&, NodeOutputs&) override {}
};

// A node that writes and reads one member and records what fromJson saw.
class RecordingNode : public UR::NodeBase
{
public:
    using UR::NodeBase::fromJson;
    using UR::NodeBase::NodeBase;
    using UR::NodeBase::toJson;

    void exec(NodeInputs const& in, NodeOutputs& out) override
    {
        out.q = in.q;
        out.cycleFlag = false;
    }
    void toJson(QJsonObject& object) const override
    {
        object.insert(QStringLiteral("gain"), gain);
        object.insert(QStringLiteral("axes"), QJsonArray({1, 0}));
    }
    FromJsonErrorCode fromJson(QJsonObject const& object) override
    {
        seen.push_back(object);
        gain = object.value(QStringLiteral("gain")).toDouble(gain);
        // A code other than NoError lets the test see that the text form returns the object hook's
        // result.
        return FromJsonErrorCode::InvalidForceControlFeature;
    }
    void logJsonContent(QString const& text) const override { logged.push_back(text); }

    double gain = 0.5;
    std::vector<QJsonObject> seen;
    // Mutable because logJsonContent is const yet must record each text.
    mutable std::vector<QString> logged;
};

// Compares exactly, so any nonzero element, even a tiny one, fails.
template <unsigned int N>
bool allZero(fundamentals::VectorXd<double, N> const& v)
{
    for (unsigned int i = 0; i < N; ++i) {
        if (v[i] != 0.0) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(NodeBase, RecordsStartAtZero)
{
    UR::NodeBase::NodeInputs const in;
    // Each listed vector of a default-built NodeInputs must be zero element by element.
    for (auto const* v : {&in.q, &in.tcpPose, &in.reservedVector1, &in.reservedVector2,
                          &in.reservedVector3, &in.wrench, &in.reservedVector4}) {
        EXPECT_TRUE(allZero(*v));
    }
    EXPECT_EQ(in.reservedValue, 0.0);

    UR::NodeBase::NodeOutputs const out;
    EXPECT_TRUE(allZero(out.q));
    EXPECT_TRUE(allZero(out.tcpPose));
    EXPECT_FALSE(out.reservedFlag);
    EXPECT_EQ(out.reservedValue, 0.0);
    EXPECT_FALSE(out.cycleFlag);
}

TEST(NodeBase, ReservedMembersAreCarriedByCopies)
{
    UR::NodeBase::NodeInputs in;
    in.reservedVector1[0] = 1.0;
    in.reservedVector4[5] = -4.0;
    in.reservedValue = 2.5;
    UR::NodeBase::NodeInputs const copy = in;
    EXPECT_EQ(copy.reservedVector1[0], 1.0);
    EXPECT_EQ(copy.reservedVector4[5], -4.0);
    EXPECT_EQ(copy.reservedValue, 2.5);

    UR::NodeBase::NodeOutputs out;
    out.reservedFlag = true;
    out.reservedValue = 3.0;
    RecordingNode node(1);
    // This exec writes only q and cycleFlag, so the reserved flag and value preset in out must
    // come back unchanged.
    node.exec(in, out);
    EXPECT_TRUE(out.reservedFlag);
    EXPECT_EQ(out.reservedValue, 3.0);
}

TEST(NodeBase, DefaultsAreNeutral)
{
    PlainNode node(42);
    UR::NodeBase const& base = node;
    EXPECT_EQ(base.id, 42u);
    EXPECT_TRUE(base.nodeText.isEmpty());
    EXPECT_FALSE(base.parent);
    // With none of these overridden, each kind query and extraAxisControlled must report false.
    bool const kinds[] = {base.isPath(),       base.isPathGenerator(), base.isForceNode(),
                          base.isMoveJ(),      base.isMoveL(),         base.isVKMoves(),
                          base.isDummyNode(),  base.isServoJNode(),    base.isWaypoint(),
                          base.isPalletizer(), base.isLayer(),         base.extraAxisControlled()};
    for (bool k : kinds) {
        EXPECT_FALSE(k);
    }
    // Without a toJson override the object stays empty and its text is "{}".
    EXPECT_EQ(base.toJson(), QStringLiteral("{}"));
}

TEST(NodeBase, ParentIdIsZeroWithoutAParent)
{
    auto parent = std::make_shared<PlainNode>(7);
    PlainNode child(8);
    EXPECT_EQ(child.parentId(), 0u);
    child.parent = parent;
    EXPECT_EQ(child.parentId(), 7u);
    // A parent with id 0 gives the same 0 as having no parent, so parentId alone cannot tell the
    // two apart.
    child.parent = std::make_shared<PlainNode>(0);
    EXPECT_EQ(child.parentId(), 0u);

    // The child shares ownership of its parent.
    std::weak_ptr<UR::NodeBase> watch = parent;
    child.parent = parent;
    // After the reset the child's shared_ptr is the only owner left, which keeps the parent alive.
    parent.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(child.parentId(), 7u);
}

TEST(NodeBase, BaseFromJsonLogsTheTextAndReportsNoError)
{
    PlainNode node(1);
    testlog::LogCapture log;
    EXPECT_EQ(node.fromJson(QStringLiteral("{\"a\": 1}")), FromJsonErrorCode::NoError);
    std::vector<QString> const lines = log.infoLines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected line is the literal prefix followed by the input text in quotes, with its inner
    // quotes escaped.
    EXPECT_EQ(lines[0], QStringLiteral("fromJson content  \"{\\\"a\\\": 1}\""));
}

TEST(NodeBase, TextFormsDispatchToTheNode)
{
    RecordingNode node(3);
    // The keys come out sorted and without blanks, so "axes" precedes "gain" although it was
    // inserted later.
    EXPECT_EQ(node.toJson(), QStringLiteral("{\"axes\":[1,0],\"gain\":0.5}"));

    struct Case
    {
        char const* text;
        bool empty;
    };
    // Every text that is not a JSON object (array, invalid text, empty text, bare number) must
    // still reach the object hook once, as an empty object, and be logged unchanged.
    Case const cases[] = {
        {"{\"gain\": 2}", false}, {"[1, 2]", true}, {"not json", true}, {"", true}, {"3", true},
    };
    for (Case const& c : cases) {
        // Cleared so that each case counts exactly one hook call and one log entry.
        node.seen.clear();
        node.logged.clear();
        QString const text = QString::fromUtf8(c.text);
        EXPECT_EQ(node.fromJson(text), FromJsonErrorCode::InvalidForceControlFeature) << c.text;
        ASSERT_EQ(node.seen.size(), 1u) << c.text;
        EXPECT_EQ(node.seen[0].isEmpty(), c.empty) << c.text;
        ASSERT_EQ(node.logged.size(), 1u) << c.text;
        EXPECT_EQ(node.logged[0], text) << c.text;
    }
    // Only the first case carries a gain; the later cases leave it at 2.0.
    EXPECT_EQ(node.gain, 2.0);
}

TEST(NodeBase, DestroyedThroughTheBase)
{
    auto parent = std::make_shared<PlainNode>(1);
    std::weak_ptr<UR::NodeBase> watch = parent;
    {
        // Held as a base pointer, so leaving the scope destroys the RecordingNode through the base
        // and drops the last owner of parent.
        std::unique_ptr<UR::NodeBase> node = std::make_unique<RecordingNode>(2);
        node->parent = parent;
        node->nodeText = QStringLiteral("text");
        parent.reset();
        EXPECT_FALSE(watch.expired());
    }
    // The parent expires only once the child holding it is destroyed.
    EXPECT_TRUE(watch.expired());
}
