/*
 * Tests RTDEDataPackage: building a package by appending factory-made values, its running
 * byteSize, look-ups by index and by register enum, the non-throwing position()/read() access,
 * move semantics, and reading and writing a big-endian payload. The helpers build values through
 * the RTDEValueFactory singleton and turn an enum into its register name through the output map.
 * They also capture the what() text of std::out_of_range, so a test can tell a failed name look-up
 * (the map's "map::at") from any other range error. Each test builds its own package;
 * serverOutputs() gives a shared five-value recipe with id 1 and 196 bytes.
 */
#include "rtdedatapackage.h"
#include "rtdevaluefactory.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace UR;
using Out = RTDEOutputRegisterType;
using In = RTDEInputRegisterType;

// Unknown type strings still give a non-null value, an invalid one, so callers can append the
// result without a null check.
std::unique_ptr<RTDEValue> make(const char* type, QString const& name)
{
    return RTDEValueFactory::getInstance()->create(QString::fromLatin1(type), name);
}

// Uses map at(), so an enum with no row throws std::out_of_range here, before any package is
// touched.
QString nameOf(Out type)
{
    return RTDEOutputRegisterMap.at(type);
}

// Returns the what() text of a std::out_of_range thrown by f, or "no exception" if f returns
// normally; any other exception type propagates and fails the test.
template <typename F>
std::string outOfRangeText(F&& f)
{
    try {
        f();
    } catch (std::out_of_range const& e) {
        return e.what();
    }
    return "no exception";
}

// A UINT32 value that counts its destruction.
class TrackedValue : public RTDEValueUInt32
{
public:
    // The counter is held by pointer and must outlive the value, because the destructor writes
    // through it.
    TrackedValue(QString name, int* destroyed)
        : RTDEValueUInt32(std::move(name)), _destroyed(destroyed)
    {}
    // Counting destructions lets the move tests prove which values were destroyed, when, and that
    // none were destroyed twice.
    ~TrackedValue() override { ++*_destroyed; }

private:
    int* _destroyed;
};

// The hand-guiding server's output recipe: four VECTOR6D and one UINT32.
RTDEDataPackage serverOutputs()
{
    // Sizes add up as 4 × 48 for the VECTOR6D values plus 4 for the UINT32, giving 196 bytes.
    RTDEDataPackage package;
    package.append(make("VECTOR6D", nameOf(Out::actual_q)));
    package.append(make("VECTOR6D", nameOf(Out::target_qd)));
    package.append(make("VECTOR6D", nameOf(Out::actual_TCP_pose)));
    package.append(make("VECTOR6D", nameOf(Out::actual_TCP_force)));
    package.append(make("UINT32", nameOf(Out::runtime_state)));
    package.id = 1;
    // Returned by value, so callers get the package through elision or its move constructor.
    return package;
}

TEST(RTDEDataPackage, NewPackageIsEmptyAndInvalid)
{
    RTDEDataPackage const package;
    EXPECT_FALSE(package.isValid());
    EXPECT_EQ(package.recipeId(), 0);
    EXPECT_TRUE(package.values().empty());
    EXPECT_EQ(package.byteSize, 0u);
    // Comparing the text, not just the exception type, shows the failure comes from the name map's
    // look-up and not from an index check.
    EXPECT_EQ(outOfRangeText([&] { package.at(Out::actual_q); }), "map::at");
    EXPECT_EQ(outOfRangeText([&] { package.at(In::external_force_torque); }), "map::at");
    // Index look-up on an empty package throws rather than returning null.
    EXPECT_THROW(package.at(0u), std::out_of_range);
}

// Byte sizes add up the values as appended, repeated names included, and a
// name finds its first value.
TEST(RTDEDataPackage, ByteSizeAndLookupByName)
{
    // One appended value: the factory type string and the output register whose name it gets.
    struct Entry
    {
        const char* type;
        Out name;
    };
    // byteSize is the expected running total; foundAt is the index the name look-up must land on.
    struct Case
    {
        const char* label;
        std::vector<Entry> entries;
        quint32 byteSize;
        Out lookup;
        unsigned int foundAt;
    };
    // Worked totals: 48 + 48 + 4 = 100; 48 + 4 = 52; 8 + 8 + 8 + 1 = 25; and an empty STRING adds
    // 0 to the 78 of the others.
    std::vector<Case> const cases = {
        {"two vectors and a uint32",
         {{"VECTOR6D", Out::actual_q},
          {"VECTOR6D", Out::actual_TCP_force},
          {"UINT32", Out::runtime_state}},
         100,
         Out::actual_TCP_force,
         1},
        {"same name twice",
         {{"VECTOR6D", Out::actual_q}, {"UINT32", Out::actual_q}},
         52,
         Out::actual_q,
         0},
        {"same name three times, lookup of another",
         {{"DOUBLE", Out::timestamp},
          {"DOUBLE", Out::timestamp},
          {"UINT64", Out::timestamp},
          {"BOOL", Out::tool_mode}},
         25,
         Out::tool_mode,
         3},
        {"the server's five outputs",
         {{"VECTOR6D", Out::actual_q},
          {"VECTOR6D", Out::target_qd},
          {"VECTOR6D", Out::actual_TCP_pose},
          {"VECTOR6D", Out::actual_TCP_force},
          {"UINT32", Out::runtime_state}},
         196,
         Out::runtime_state,
         4},
        {"every size",
         {{"BOOL", Out::tool_mode},
          {"UINT8", Out::robot_mode},
          {"INT32", Out::safety_mode},
          {"VECTOR3D", Out::actual_tool_accelerometer},
          {"VECTOR6INT32", Out::joint_mode},
          {"VECTOR6UINT32", Out::robot_status_bits},
          {"STRING", Out::elbow_position}},
         1 + 1 + 4 + 24 + 24 + 24 + 0,
         Out::joint_mode,
         4},
    };
    for (auto const& c : cases) {
        // Labels every failure inside the loop with the case it came from.
        SCOPED_TRACE(c.label);
        RTDEDataPackage package;
        for (auto const& e : c.entries) {
            // append() returns true for any non-null value, even when its name is already present.
            EXPECT_TRUE(package.append(make(e.type, nameOf(e.name))));
        }
        EXPECT_EQ(package.values().size(), c.entries.size());
        EXPECT_EQ(package.byteSize, c.byteSize);
        // Comparing raw pointers proves the name look-up returns the very object at foundAt. With
        // duplicates, that is the first one appended under that name.
        EXPECT_EQ(package.at(c.lookup).get(), package.at(c.foundAt).get());
        // The type string confirms which duplicate was found, e.g. VECTOR6D rather than UINT32 for
        // actual_q in the second case.
        EXPECT_EQ(package.at(c.lookup)->typeString(),
                  QString::fromLatin1(c.entries[c.foundAt].type));
    }
}

// byteSize is a field updated only by append(): "abcd" counts 4 and the UINT8 counts 1, giving 5.
// Shrinking the string afterwards leaves it at 5.
TEST(RTDEDataPackage, SizeIsTakenWhenAppended)
{
    RTDEDataPackage package;
    auto text = std::make_unique<RTDEValueString>(QStringLiteral("s"));
    text->value = QStringLiteral("abcd");
    package.append(std::move(text));
    package.append(make("UINT8", QStringLiteral("u")));
    EXPECT_EQ(package.byteSize, 5u);
    package.at(0u)->toString() = QStringLiteral("a");
    EXPECT_EQ(package.byteSize, 5u);
}

// Totals 8 + 0 + 4 = 12: the "IN_USE" string yields an invalid value that adds no bytes but still
// takes index 1.
TEST(RTDEDataPackage, InputVariablesAndInvalidValues)
{
    RTDEDataPackage package;
    package.append(make("DOUBLE", RTDEInputRegistersMap.at(In::input_double_register_0)));
    package.append(make("IN_USE", RTDEInputRegistersMap.at(In::input_double_register_1)));
    package.append(make("INT32", RTDEInputRegistersMap.at(In::input_int_register_47)));
    EXPECT_EQ(package.values().size(), 3u);
    EXPECT_EQ(package.byteSize, 12u);
    EXPECT_TRUE(package.at(In::input_double_register_0)->isDouble());
    EXPECT_TRUE(package.at(In::input_int_register_47)->isInt32());
    // Index look-up still reaches the invalid value even though name look-up cannot.
    EXPECT_TRUE(package.at(1u)->isInvalid());
    // The invalid value carries no name, so its register is not found by name.
    EXPECT_EQ(outOfRangeText([&] { package.at(In::input_double_register_1); }), "map::at");
}

TEST(RTDEDataPackage, OutOfRangeLookups)
{
    RTDEDataPackage package;
    package.append(make("VECTOR6D", nameOf(Out::actual_q)));
    package.append(make("VECTOR6D", nameOf(Out::actual_TCP_force)));
    package.append(make("UINT32", nameOf(Out::runtime_state)));
    // A const reference exercises the const overloads of at() alongside the non-const ones.
    RTDEDataPackage const& view = package;

    // Index 3 is one past the last of three values.
    EXPECT_THROW(package.at(3u), std::out_of_range);
    EXPECT_THROW(view.at(3u), std::out_of_range);
    EXPECT_NO_THROW(view.at(2u));
    EXPECT_EQ(outOfRangeText([&] { view.at(Out::target_qd); }), "map::at");
    // Casting an out-of-table number to the enum reaches the name map with a key it lacks, so the
    // throw is the map's.
    EXPECT_EQ(outOfRangeText([&] { view.at(static_cast<Out>(380)); }), "map::at");
    EXPECT_EQ(outOfRangeText([&] { view.at(static_cast<In>(175)); }), "map::at");
    // Failed look-ups leave the package's values and size as they were.
    EXPECT_EQ(package.values().size(), 3u);
    EXPECT_EQ(package.byteSize, 100u);
}

// The servo path's reads: positions resolved once, values read into fixed
// arrays; what the throwing look-ups report by exception is a -1 position
// or a false read here, with the target left as it was.
TEST(RTDEDataPackage, PositionsAndFixedArrayReadsNeitherThrowNorChangeOnFailure)
{
    // Seven values; the last comes from "NOT_FOUND", so index 6 holds an invalid value with no
    // name, and elbow_position (index 2) is left at its zero.
    RTDEDataPackage package;
    package.append(make("VECTOR6D", nameOf(Out::actual_q)));
    package.append(make("UINT32", nameOf(Out::runtime_state)));
    package.append(make("VECTOR3D", nameOf(Out::elbow_position)));
    package.append(make("DOUBLE", nameOf(Out::timestamp)));
    package.append(make("INT32", RTDEInputRegistersMap.at(In::input_int_register_3)));
    package.append(make("BOOL", RTDEInputRegistersMap.at(In::input_bit_register_64)));
    package.append(make("NOT_FOUND", nameOf(Out::target_qd)));
    package.at(0u)->toVector6D().value = RTDEValueVector6D::ValueType(1, 2, 3, 4, 5, 6);
    package.at(1u)->toUInt32() = 7u;
    package.at(3u)->toDouble() = 0.25;
    package.at(4u)->toInt32() = -3;
    package.at(5u)->toBool() = true;

    // position() returns the index as an int, or -1 when the register is absent, unnamed or not in
    // the name table, and it never throws.
    EXPECT_EQ(package.position(Out::actual_q), 0);
    EXPECT_EQ(package.position(Out::timestamp), 3);
    EXPECT_EQ(package.position(In::input_int_register_3), 4);
    EXPECT_EQ(package.position(Out::actual_TCP_force), -1) << "not in the package";
    EXPECT_EQ(package.position(Out::target_qd), -1) << "the invalid value has no name";
    EXPECT_EQ(package.position(static_cast<Out>(380)), -1) << "no row in the name table";
    EXPECT_EQ(package.position(static_cast<In>(175)), -1);

    // Targets start at known contents, so a successful read is visible and a refused one can be
    // shown to leave them alone.
    std::array<double, 6> six{};
    // Starting at -1 proves that reading the untouched VECTOR3D really overwrote the array with
    // its zeros.
    std::array<double, 3> three{-1, -1, -1};
    quint32 u32 = 99;
    double d = -1.0;
    qint32 i32 = 0;
    bool b = false;
    EXPECT_TRUE(package.read(0, six));
    EXPECT_EQ(six, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(package.read(1, u32));
    EXPECT_EQ(u32, 7u);
    EXPECT_TRUE(package.read(2, three));
    EXPECT_EQ(three, (std::array<double, 3>{0, 0, 0}));
    EXPECT_TRUE(package.read(3, d));
    EXPECT_EQ(d, 0.25);
    EXPECT_TRUE(package.read(4, i32));
    EXPECT_EQ(i32, -3);
    EXPECT_TRUE(package.read(5, b));
    EXPECT_TRUE(b);

    // Wrong type, invalid value, outside the package: false, unchanged.
    std::array<double, 6> untouched{9, 9, 9, 9, 9, 9};
    quint32 same = 42;
    // Each refusal case: index 1 is a UINT32 read into a six-double array (wrong type), 6 is the
    // invalid value, 7 is past the end, -1 is negative, and 0 is a VECTOR6D read into a quint32.
    EXPECT_FALSE(package.read(1, untouched));
    EXPECT_FALSE(package.read(6, untouched));
    EXPECT_FALSE(package.read(7, untouched));
    EXPECT_FALSE(package.read(-1, untouched));
    EXPECT_FALSE(package.read(0, same));
    // The -1 from position() can go straight into read(), so a missing register needs no separate
    // check.
    EXPECT_FALSE(package.read(package.position(Out::actual_TCP_force), same));
    EXPECT_EQ(untouched, (std::array<double, 6>{9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(same, 42u);
    // valueAt() gives a raw pointer, or nullptr outside the package, instead of throwing.
    EXPECT_EQ(package.valueAt(7), nullptr);
    EXPECT_EQ(package.valueAt(0), package.at(0u).get());
}

TEST(RTDEDataPackage, NullValueIsRefused)
{
    RTDEDataPackage package;
    // A null value is refused with false and adds neither a slot nor bytes.
    EXPECT_FALSE(package.append(nullptr));
    EXPECT_TRUE(package.values().empty());
    EXPECT_EQ(package.byteSize, 0u);
}

// Moves hand the values over whole and leave the source empty; the target's
// old values are destroyed.
TEST(RTDEDataPackage, MoveSemantics)
{
    // assign picks move assignment over move construction; targetValues is only used when
    // assigning.
    struct Case
    {
        const char* label;
        bool assign; // else move construction
        int sourceValues;
        int targetValues; // for assignment
    } const cases[] = {
        {"construct from empty", false, 0, 0},     {"construct from filled", false, 3, 0},
        {"assign empty into filled", true, 0, 3},  {"assign filled into empty", true, 2, 0},
        {"assign filled into filled", true, 2, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        int sourceDestroyed = 0;
        int targetDestroyed = 0;
        RTDEDataPackage source;
        std::vector<RTDEValue const*> sourcePointers;
        for (int i = 0; i < c.sourceValues; ++i) {
            // Names come from the first sourceValues enum values, which must each have a row in
            // the output map.
            auto value =
                std::make_unique<TrackedValue>(nameOf(static_cast<Out>(i)), &sourceDestroyed);
            sourcePointers.push_back(value.get());
            source.append(std::move(value));
        }
        // The id is 1 only for filled sources, so check() can tell the source's id was carried
        // over rather than kept from the target.
        source.id = c.sourceValues > 0 ? 1 : 0;

        // After a move, the target must hold the source's exact objects in order, with the
        // source's id and size and nothing destroyed. The source must be empty, invalid, size zero
        // and without name entries.
        auto check = [&](RTDEDataPackage const& target) {
            EXPECT_EQ(target.recipeId(), c.sourceValues > 0 ? 1 : 0);
            // 4 bytes per value, since each TrackedValue is a UINT32.
            EXPECT_EQ(target.byteSize, 4u * c.sourceValues);
            ASSERT_EQ(target.values().size(), sourcePointers.size());
            for (std::size_t i = 0; i < sourcePointers.size(); ++i) {
                EXPECT_EQ(target.values()[i].get(), sourcePointers[i]);
            }
            if (c.sourceValues > 0) {
                // Name look-up on the target finds its first value, showing the name index moved
                // along with the values.
                EXPECT_EQ(target.at(static_cast<Out>(0)).get(), sourcePointers[0]);
            }
            EXPECT_EQ(sourceDestroyed, 0);

            EXPECT_FALSE(source.isValid());
            EXPECT_EQ(source.byteSize, 0u);
            EXPECT_TRUE(source.values().empty());
            EXPECT_EQ(outOfRangeText([&] { source.at(static_cast<Out>(0)); }), "map::at");
        };

        if (c.assign) {
            RTDEDataPackage target;
            for (int i = 0; i < c.targetValues; ++i) {
                target.append(
                    std::make_unique<TrackedValue>(QStringLiteral("old"), &targetDestroyed));
            }
            // Id 7 must be replaced by the source's id.
            target.id = 7;
            target = std::move(source);
            // The target's old values are destroyed by the assignment itself, before check() runs.
            EXPECT_EQ(targetDestroyed, c.targetValues);
            check(target);
        } else {
            RTDEDataPackage target(std::move(source));
            check(target);
        }
        // At the end of the branch the target goes out of scope, destroying each moved value
        // exactly once.
        EXPECT_EQ(sourceDestroyed, c.sourceValues);
        EXPECT_EQ(targetDestroyed, c.targetValues);

        // The emptied source takes new values like a new package.
        EXPECT_TRUE(source.append(make("DOUBLE", nameOf(Out::timestamp))));
        EXPECT_EQ(source.byteSize, 8u);
        EXPECT_TRUE(source.at(Out::timestamp)->isDouble());
    }
}

TEST(RTDEDataPackage, SelfMoveKeepsTheValues)
{
    RTDEDataPackage package = serverOutputs();
    // Moving through a reference to itself must keep all five values, the 196 bytes and the recipe
    // id.
    RTDEDataPackage& alias = package;
    package = std::move(alias);
    EXPECT_EQ(package.values().size(), 5u);
    EXPECT_EQ(package.byteSize, 196u);
    EXPECT_TRUE(package.isValid());
}

// readPayload() decodes into the existing value objects instead of replacing them; the saved
// pointers check that.
TEST(RTDEDataPackage, ReadsAPayloadInPlace)
{
    RTDEDataPackage package = serverOutputs();
    std::vector<RTDEValue const*> const before = {package.at(0u).get(), package.at(4u).get()};

    QByteArray payload;
    // Big-endian doubles, 48 bytes per vector; the comments give the non-zero elements.
    payload += QByteArray::fromHex("3FF0000000000000") + QByteArray(40, '\0'); // actual_q (1,0,...)
    payload += QByteArray(48, '\0');                                           // target_qd
    payload += QByteArray(40, '\0') + QByteArray::fromHex("C000000000000000"); // pose (...,-2)
    payload += QByteArray::fromHex("3FE0000000000000") + QByteArray(40, '\0'); // force (0.5,...)
    payload += QByteArray::fromHex("00000004");                                // runtime_state
    // The payload must match byteSize exactly, or readPayload() refuses it.
    ASSERT_EQ(payload.size(), 196);

    EXPECT_TRUE(package.readPayload(payload));
    EXPECT_EQ(package.at(Out::actual_q)->toVector6D().value[0], 1.0);
    EXPECT_EQ(package.at(Out::actual_TCP_pose)->toVector6D().value[5], -2.0);
    EXPECT_EQ(package.at(Out::actual_TCP_force)->toVector6D().value[0], 0.5);
    EXPECT_EQ(package.at(Out::runtime_state)->toUInt32().value, 4u);
    EXPECT_EQ(package.at(0u).get(), before[0]);
    EXPECT_EQ(package.at(4u).get(), before[1]);

    // Writing the freshly read values must reproduce the payload byte for byte; comparing hex
    // strings makes failures readable.
    QByteArray written;
    package.writePayload(written);
    EXPECT_EQ(written.toHex().toStdString(), payload.toHex().toStdString());
}

TEST(RTDEDataPackage, PayloadOfAnotherSizeChangesNothing)
{
    RTDEDataPackage package = serverOutputs();
    package.at(Out::runtime_state)->toUInt32() = 9u;
    package.at(Out::actual_q)->toVector6D().value[0] = 3.0;
    // Sizes around 196 and a double payload of 392 are all refused, and the earlier values
    // survive, so nothing is read partially.
    for (int size : {0, 1, 195, 197, 392}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(package.readPayload(QByteArray(size, '\x11')));
        EXPECT_EQ(package.at(Out::runtime_state)->toUInt32().value, 9u);
        EXPECT_EQ(package.at(Out::actual_q)->toVector6D().value[0], 3.0);
    }
}

// Values whose sizes no longer add up to byteSize (a string that grew, a
// value removed through at()) make the package refuse every payload rather
// than read past one.
TEST(RTDEDataPackage, StaleSizesAreRefused)
{
    // The string is appended empty, so it counts 0 and byteSize stays 4 once it grows to "abc".
    // The values now need 7 bytes, and the 4-byte payload is refused with the UINT32 left at 0.
    RTDEDataPackage withText;
    withText.append(std::make_unique<RTDEValueString>(QStringLiteral("s")));
    withText.append(make("UINT32", QStringLiteral("u")));
    withText.at(0u)->toString() = QStringLiteral("abc");
    EXPECT_EQ(withText.byteSize, 4u);
    EXPECT_FALSE(withText.readPayload(QByteArray::fromHex("00000004")));
    EXPECT_EQ(withText.at(1u)->toUInt32().value, 0u);

    RTDEDataPackage withHole = serverOutputs();
    // Resetting through at() leaves a null slot at index 1 while byteSize still says 196.
    withHole.at(1u).reset();
    EXPECT_FALSE(withHole.readPayload(QByteArray(196, '\0')));
    QByteArray written;
    // writePayload() skips the null slot and writes the other values: 196 − 48 = 148 bytes.
    withHole.writePayload(written);
    EXPECT_EQ(written.size(), 148);
}

// An input package goes out as its recipe id followed by the values.
TEST(RTDEDataPackage, WritesAfterWhatTheBufferHolds)
{
    // Values total 48 + 4 + 1 = 53 bytes; -2 as INT32 is FFFFFFFE and true as BOOL is 01.
    RTDEDataPackage package;
    package.append(make("VECTOR6D", RTDEInputRegistersMap.at(In::external_force_torque)));
    package.append(make("INT32", RTDEInputRegistersMap.at(In::input_int_register_0)));
    package.append(make("BOOL", RTDEInputRegistersMap.at(In::input_bit_register_64)));
    package.id = 2;
    package.at(In::external_force_torque)->toVector6D() =
        fundamentals::VectorXd<double, 6u>(1.0, 0.0, 0.0, 0.0, 0.0, -2.0);
    package.at(In::input_int_register_0)->toInt32() = -2;
    package.at(In::input_bit_register_64)->toBool() = true;

    // The buffer starts with one byte holding recipe id 2. writePayload() appends after what it
    // holds, giving 1 + 53 = 54 bytes.
    QByteArray out(1, static_cast<char>(package.recipeId()));
    package.writePayload(out);
    QByteArray const expected = QByteArray::fromHex("02 3FF0000000000000") + QByteArray(32, '\0') +
                                QByteArray::fromHex("C000000000000000 FFFFFFFE 01");
    EXPECT_EQ(out.toHex().toStdString(), expected.toHex().toStdString());
    EXPECT_EQ(static_cast<quint32>(out.size()), 1 + package.byteSize);
}

} // namespace
