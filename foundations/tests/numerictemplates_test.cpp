/*
 * Compile-time and runtime checks for the fundamentals value templates: fixed-size VectorXd,
 * Range, the FIR and exponential filters, Deadband, RateLimiter, ElemWise and CalculationResult.
 * Static asserts require each template to be a copyable polymorphic value and VectorXd to store
 * its elements inside the object. A typed suite runs the VectorXd basics over scalar, Eigen and
 * nested element types through the Sample table. The filter and limiter tests trace hand-computed
 * steps and require vector instances to match one scalar instance per element exactly.
 */
#include "calculationresult.h"
#include "deadband.h"
#include "elemwise.h"
#include "exponentialfilter.h"
#include "firfilter.h"
#include "range.h"
#include "ratelimiter.h"
#include "screw.h"
#include "vectorxd.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

using fundamentals::Deadband;
using fundamentals::ExponentialFilter;
using fundamentals::FIRFilter;
using fundamentals::Range;
using fundamentals::RateLimiter;
using fundamentals::Vector3d;
using fundamentals::VectorXd;

using V6 = VectorXd<double, 6>;
using V5 = VectorXd<double, 5>;
using RowMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// Every template is a polymorphic value whose only virtual operation is the
// destructor.
template <typename T>
constexpr bool isPolymorphicValue = std::is_polymorphic_v<T>&& std::has_virtual_destructor_v<T>&&
    std::is_copy_constructible_v<T>&& std::is_copy_assignable_v<T>;
static_assert(isPolymorphicValue<V6>);
static_assert(isPolymorphicValue<VectorXd<bool, 6>>);
static_assert(isPolymorphicValue<Vector3d<double>>);
static_assert(isPolymorphicValue<Range<double>>);
static_assert(isPolymorphicValue<Range<V6>>);
static_assert(isPolymorphicValue<FIRFilter<V6, 5>>);
static_assert(isPolymorphicValue<ExponentialFilter<V6>>);
static_assert(isPolymorphicValue<ExponentialFilter<Eigen::Vector3d>>);
static_assert(isPolymorphicValue<Deadband<V6>>);
static_assert(isPolymorphicValue<RateLimiter<double>>);
static_assert(isPolymorphicValue<fundamentals::CalculationResult<bool>>);
// Fixed size: the elements sit inside the object.
static_assert(sizeof(V6) >= 6 * sizeof(double) && sizeof(V6) <= 6 * sizeof(double) + 16);
static_assert(sizeof(VectorXd<RowMatrix3d, 6>) <= 6 * sizeof(RowMatrix3d) + 16);

namespace {

// ---------------------------------------------------------------- VectorXd

// Distinct sample values per element type, and the type's zero.
template <typename T>
struct Sample;
template <>
struct Sample<double>
{
    static double zero() { return 0.0; }
    static double at(int i) { return 0.5 + i; }
};
template <>
struct Sample<int>
{
    static int zero() { return 0; }
    // at(2) equals zero(), so int sample vectors differ from the zero vector only in their other
    // elements.
    static int at(int i) { return i - 2; }
};
template <>
struct Sample<unsigned int>
{
    static unsigned int zero() { return 0u; }
    // The +1 keeps every sample at least 1, so the unsigned sample vector differs from zero in
    // each element.
    static unsigned int at(int i) { return 3u * static_cast<unsigned int>(i) + 1u; }
};
template <>
struct Sample<bool>
{
    static bool zero() { return false; }
    // Neighbouring indices alternate between true and false, so at(n) always differs from at(n-1).
    static bool at(int i) { return i % 2 == 0; }
};
template <>
struct Sample<Eigen::Vector3d>
{
    static Eigen::Vector3d zero() { return Eigen::Vector3d::Zero(); }
    static Eigen::Vector3d at(int i) { return Eigen::Vector3d(i, -i, 0.5 * i + 1); }
};
template <>
struct Sample<RowMatrix3d>
{
    static RowMatrix3d zero() { return RowMatrix3d::Zero(); }
    static RowMatrix3d at(int i)
    {
        RowMatrix3d m;
        m << i, 1, 2, 3, i, 5, 6, 7, i + 1;
        return m;
    }
};
template <>
struct Sample<VectorXd<double, 4>>
{
    static VectorXd<double, 4> zero() { return VectorXd<double, 4>(0.0, 0.0, 0.0, 0.0); }
    static VectorXd<double, 4> at(int i) { return VectorXd<double, 4>(i, i + 1.0, -i, 0.25); }
};

template <typename T, unsigned int N>
struct VecCase
{
    using Elem = T;
    static constexpr unsigned int n = N;
    using Vec = VectorXd<T, N>;

    // Expands to Vec(at(0), at(1), …, at(N-1)), passing one constructor argument per element in
    // index order.
    template <std::size_t... I>
    static Vec fromSamples(std::index_sequence<I...>)
    {
        return Vec(Sample<T>::at(static_cast<int>(I))...);
    }
    static Vec samples() { return fromSamples(std::make_index_sequence<N>()); }
};

template <typename C>
class VectorXdElementTypes : public ::testing::Test
{
};
using ElementCases =
    ::testing::Types<VecCase<double, 6>, VecCase<double, 5>, VecCase<int, 6>, VecCase<int, 4>,
                     VecCase<unsigned int, 6>, VecCase<bool, 6>, VecCase<Eigen::Vector3d, 6>,
                     VecCase<RowMatrix3d, 6>, VecCase<VectorXd<double, 4>, 3>>;
// Each TYPED_TEST below runs once for every element type and size listed in ElementCases,
// including the nested VectorXd.
TYPED_TEST_SUITE(VectorXdElementTypes, ElementCases);

TYPED_TEST(VectorXdElementTypes, DefaultIsZeroAndValuesKeepTheirOrder)
{
    using C = TypeParam;
    using T = typename C::Elem;
    // A default-constructed vector must hold zero() in every slot, even for Eigen element types,
    // whose own default constructor leaves the values unset.
    typename C::Vec zero;
    for (unsigned int i = 0; i < C::n; ++i) {
        EXPECT_TRUE(zero[i] == Sample<T>::zero()) << "element " << i;
    }

    typename C::Vec const v = C::samples();
    for (unsigned int i = 0; i < C::n; ++i) {
        EXPECT_TRUE(v[i] == Sample<T>::at(static_cast<int>(i))) << "element " << i;
        // The elements are one contiguous array.
        EXPECT_EQ(v.data() + i, &v[i]);
    }
    EXPECT_TRUE(v == C::samples());
    EXPECT_FALSE(v == zero);
    EXPECT_TRUE(v != zero);
}

TYPED_TEST(VectorXdElementTypes, CopiesAreIndependentValues)
{
    using C = TypeParam;
    using T = typename C::Elem;
    typename C::Vec original = C::samples();
    typename C::Vec copy(original);
    EXPECT_TRUE(copy == original);

    // The vector does not hold at(n) in its last slot, so changing the copy must leave the
    // original's last element at at(n-1).
    copy[C::n - 1] = Sample<T>::at(static_cast<int>(C::n));
    EXPECT_TRUE(original[C::n - 1] == Sample<T>::at(static_cast<int>(C::n - 1)));
    EXPECT_FALSE(copy == original);

    typename C::Vec assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
    // Changing the source after the assignment must not reach the assigned vector.
    original[0] = Sample<T>::at(7);
    EXPECT_TRUE(assigned[0] == Sample<T>::at(0));
}

TEST(VectorXd, EqualityIsExactAndNaNMakesVectorsUnequal)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        V6 a;
        V6 b;
        bool equal;
    };
    // nextafter moves the last element by one ULP, which breaks equality. 0.0 and -0.0 compare
    // equal. A NaN in any slot makes even identical vectors unequal, and != must be the negation
    // of == in each case.
    Case const cases[] = {
        {V6(1, 2, 3, 4, 5, 6), V6(1, 2, 3, 4, 5, 6), true},
        {V6(1, 2, 3, 4, 5, 6), V6(1, 2, 3, 4, 5, std::nextafter(6.0, 7.0)), false},
        {V6(0.0, 0, 0, 0, 0, 0), V6(-0.0, 0, 0, 0, 0, 0), true},
        {V6(nan, 0, 0, 0, 0, 0), V6(nan, 0, 0, 0, 0, 0), false},
        {V6(0, 0, 0, 0, 0, nan), V6(0, 0, 0, 0, 0, 0), false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(VectorXd, ArithmeticIsElementWise)
{
    V6 const a(1, -2, 3.5, 0, 10, -0.25);
    V6 const b(0.5, 2, -1, 4, 10, 0.25);
    struct Case
    {
        char const* what;
        V6 result;
        V6 expected;
    };
    // Expected values follow one element at a time; for element 2: 3.5 + -1 = 2.5, 3.5 - -1 = 4.5
    // and 3.5 / 4 = 0.875.
    Case const cases[] = {
        {"a + b", a + b, V6(1.5, 0, 2.5, 4, 20, 0)},
        {"a - b", a - b, V6(0.5, -4, 4.5, -4, 0, -0.5)},
        {"-a", -a, V6(-1, 2, -3.5, 0, -10, 0.25)},
        {"a * 2", a * 2.0, V6(2, -4, 7, 0, 20, -0.5)},
        {"2 * a", 2.0 * a, V6(2, -4, 7, 0, 20, -0.5)},
        {"a / 4", a / 4.0, V6(0.25, -0.5, 0.875, 0, 2.5, -0.0625)},
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(c.result == c.expected) << c.what;
    }

    // (a + b) - a must give b back exactly, since all the values are small dyadic numbers.
    V6 c = a;
    c += b;
    c -= a;
    EXPECT_TRUE(c == b);

    VectorXd<int, 6> const i(1, 2, 3, -4, 5, 6);
    // The extra parentheses stop the comma in the template argument list from splitting the macro
    // argument.
    EXPECT_TRUE((i + i == VectorXd<int, 6>(2, 4, 6, -8, 10, 12)));

    // Elements that are themselves vectors combine element by element too.
    using Nested = VectorXd<VectorXd<double, 4>, 3>;
    Nested const n(VectorXd<double, 4>(1, 2, 3, 4), VectorXd<double, 4>(0, 0, 0, 1),
                   VectorXd<double, 4>(-1, -2, -3, -4));
    Nested const twice = n + n;
    EXPECT_TRUE((twice[2] == VectorXd<double, 4>(-2, -4, -6, -8)));
    EXPECT_TRUE(((n * 0.5)[0] == VectorXd<double, 4>(0.5, 1, 1.5, 2)));

    // Default elements are zero vectors, so only slot 2 holds a nonzero axis before the sum.
    VectorXd<Eigen::Vector3d, 6> axes;
    axes[2] = Eigen::Vector3d::UnitZ();
    EXPECT_TRUE((axes + axes)[2] == Eigen::Vector3d(0, 0, 2));
}

TEST(VectorXd, ThreeElementFormReadsXYZ)
{
    Vector3d<double> v(1.5, -2.0, 3.25);
    EXPECT_EQ(v.x(), 1.5);
    EXPECT_EQ(v.y(), -2.0);
    EXPECT_EQ(v.z(), 3.25);
    // y() returns a reference to element 1, so writing through it changes v[1].
    v.y() = 7.0;
    EXPECT_EQ(v[1], 7.0);
    Vector3d<double> const sum = v + v;
    EXPECT_EQ(sum.z(), 6.5);
    Vector3d<double> const zero;
    EXPECT_EQ(zero.x(), 0.0);
}

TEST(VectorXd, ElementsHandOverAsAnArray)
{
    V6 const v(0.1, 0.2, 0.3, -0.4, -0.5, -0.6);
    // data() exposes the six doubles contiguously, so Eigen can read them directly. fromArray
    // reads six values in the same order.
    Eigen::Vector6d const e(v.data());
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(e[i], v[i]);
    }
    double const raw[6] = {6, 5, 4, 3, 2, 1};
    EXPECT_TRUE(V6::fromArray(raw) == V6(6, 5, 4, 3, 2, 1));
}

// ------------------------------------------------------------------- Range

TEST(Range, ClampContainsAndLinearMap)
{
    struct ClampCase
    {
        double min, max, x, clamped;
        bool contained;
    };
    // Rows read {min, max, x, clamp(x), contains(x)}. Both bounds count as inside, and the
    // zero-width range [1, 1] still contains its single point.
    ClampCase const clampCases[] = {
        {0.0, 0.5, 0.7, 0.5, false}, {0.0, 0.5, -0.1, 0.0, false}, {0.0, 0.5, 0.25, 0.25, true},
        {0.0, 0.5, 0.0, 0.0, true},  {0.0, 0.5, 0.5, 0.5, true},   {-2.0, -1.0, 0.0, -1.0, false},
        {1.0, 1.0, 1.0, 1.0, true},
    };
    for (auto const& c : clampCases) {
        Range<double> const r(c.min, c.max);
        EXPECT_EQ(r.clamp(c.x), c.clamped) << "[" << c.min << ", " << c.max << "] x " << c.x;
        EXPECT_EQ(r.contains(c.x), c.contained) << "[" << c.min << ", " << c.max << "] x " << c.x;
    }

    Range<double> const source(0.0, 0.04);
    Range<double> const target(0.03, 1.0);
    struct MapCase
    {
        double x, mapped;
    };
    // linearMap clamps x to the source range, then maps it proportionally. 0.02 is halfway through
    // [0, 0.04], so it maps to 0.03 + 0.5·0.97 = 0.515, and 0.01 maps to 0.03 + 0.25·0.97 =
    // 0.2725. Both 0.1 and -0.5 land on the target ends.
    MapCase const mapCases[] = {
        {0.02, 0.515}, {0.1, 1.0}, {0.0, 0.03}, {0.04, 1.0}, {-0.5, 0.03}, {0.01, 0.2725},
    };
    for (auto const& c : mapCases) {
        EXPECT_DOUBLE_EQ(source.linearMap(c.x, target), c.mapped) << "x " << c.x;
    }
}

TEST(Range, VectorRangeWorksElementByElement)
{
    // Each element uses its own bounds: element 1 clamps -3 up to -1, element 2 clamps 3 down to 2
    // and element 4 clamps 11 to 10.
    Range<V6> const r(V6(0, -1, 0, 0, 0, 0), V6(1, 1, 2, 0.5, 10, 0));
    V6 const x(0.5, -3, 3, 0.25, 11, 0);
    EXPECT_TRUE(r.clamp(x) == V6(0.5, -1, 2, 0.25, 10, 0));
    EXPECT_FALSE(r.contains(x));
    EXPECT_TRUE(r.contains(r.clamp(x)));

    Range<V6> const target(V6(0, 0, 0, 0, 0, 0), V6(2, 4, 1, 1, 1, 1));
    // Element 1 maps 0, the middle of [-1, 1], to the middle of [0, 4], which is 2. Element 5 has
    // a zero-width source range and is not checked.
    V6 const mapped = r.linearMap(V6(0.5, 0, 1, 0.25, 5, 0), target);
    EXPECT_DOUBLE_EQ(mapped[0], 1.0);
    EXPECT_DOUBLE_EQ(mapped[1], 2.0);
    EXPECT_DOUBLE_EQ(mapped[2], 0.5);
    EXPECT_DOUBLE_EQ(mapped[3], 0.5);
    EXPECT_DOUBLE_EQ(mapped[4], 0.5);
}

// --------------------------------------------------------------- FIRFilter

V5 const kFiveTaps(0.125, 0.25, 0.25, 0.25, 0.125);

TEST(FIRFilter, CoefficientsAreNormalisedToSumOne)
{
    // The taps are divided by their sum: (1, 2, 1) / 4. With (-1, 3), the sum of 2 gives (-0.5,
    // 1.5), so negative taps are kept.
    FIRFilter<double, 3> const f(VectorXd<double, 3>(1, 2, 1), 0.0);
    EXPECT_TRUE((f.coefficients == VectorXd<double, 3>(0.25, 0.5, 0.25)));

    // kFiveTaps already sums to 0.125 + 3·0.25 + 0.125 = 1, so normalising leaves it unchanged.
    FIRFilter<double, 5> const unchanged(kFiveTaps, 0.0);
    EXPECT_TRUE(unchanged.coefficients == kFiveTaps);

    FIRFilter<double, 2> const signedTaps(VectorXd<double, 2>(-1, 3), 0.0);
    EXPECT_TRUE((signedTaps.coefficients == VectorXd<double, 2>(-0.5, 1.5)));
}

TEST(FIRFilter, ResetFillsTheHistory)
{
    for (double x : {0.0, 1.0, -2.5, 1024.75, 3.0e-5}) {
        // The two filter calls put differing values into the history, which shows that reset(x)
        // overwrites all of it; afterwards every output must stay at x.
        FIRFilter<double, 5> f(kFiveTaps, 99.0);
        f.filter(-40.0);
        f.filter(7.0);
        f.reset(x);
        EXPECT_EQ(f.value, x);
        EXPECT_EQ(f.previousValue, x);
        EXPECT_EQ(f.index, 0u);
        double first = f.filter(x);
        EXPECT_DOUBLE_EQ(first, x);
        for (int step = 0; step < 12; ++step) {
            EXPECT_EQ(f.filter(x), first) << "x " << x << " step " << step;
        }
    }
    // Dyadic inputs go through the five taps without rounding.
    for (double x : {1.0, -2.5, 1024.75, 0.0}) {
        FIRFilter<double, 5> f(kFiveTaps, x);
        EXPECT_EQ(f.filter(x), x);
    }
}

TEST(FIRFilter, OneNewInputAfterReset)
{
    struct Case
    {
        double x, y;
    };
    Case const cases[] = {{0.0, 1.0}, {2.0, -6.0}, {0.3, 0.7}, {-1e3, 1e3}};
    for (auto const& c : cases) {
        FIRFilter<double, 5> f(kFiveTaps, c.x);
        // The new sample enters with the newest tap, 0.125, while the four history slots still at
        // x weigh 0.875. For x = 2 and y = -6, that is -0.75 + 1.75 = 1.
        EXPECT_DOUBLE_EQ(f.filter(c.y), 0.125 * c.y + 0.875 * c.x);
        // previousValue holds the output from before this call, which right after construction is
        // x.
        EXPECT_EQ(f.previousValue, c.x);
    }
}

// The filter against a direct weighted sum over the input history, with
// asymmetric taps so that any other index order shows.
TEST(FIRFilter, Tap0WeighsTheNewestInput)
{
    VectorXd<double, 5> const raw(5, 4, 3, 2, 1);
    double const initial = 0.5;
    // The raw taps (5,4,3,2,1) are normalised by 15, so the newest input weighs 1/3 and the oldest
    // 1/15.
    FIRFilter<double, 5> f(raw, initial);

    std::deque<double> history(5, initial); // newest first
    double const inputs[] = {1, -2, 3, 10, 0, 0, 7.5, -1, 4, 2, 2, 2, -8};
    double previous = initial;
    unsigned int step = 0;
    for (double in : inputs) {
        history.push_front(in);
        history.pop_back();
        double expected = 0.0;
        for (unsigned int k = 0; k < 5; ++k) {
            expected += raw[k] / 15.0 * history[k];
        }
        ++step;
        EXPECT_NEAR(f.filter(in), expected, 1e-12) << "step " << step;
        EXPECT_EQ(f.previousValue, previous);
        EXPECT_EQ(f.index, step % 5);
        EXPECT_EQ(f.samples[4 - f.index], in) << "the ring is written from its end backwards";
        previous = f.value;
    }
}

TEST(FIRFilter, VectorSamplesAreFilteredPerElement)
{
    V6 const start(0, 1, 2, 3, 4, 5);
    FIRFilter<V6, 5> f(kFiveTaps, start);
    std::vector<FIRFilter<double, 5>> scalar;
    for (unsigned int i = 0; i < 6; ++i) {
        scalar.emplace_back(kFiveTaps, start[i]);
    }
    for (int step = 0; step < 9; ++step) {
        // The inputs differ per element and include a squared and a reciprocal term, so any mixing
        // between elements would show. Results must match the scalar filters bit for bit.
        V6 const in(step, -step, 0.5 * step, step * step, 1.0 / (step + 1), -3.0);
        V6 const out = f.filter(in);
        for (unsigned int i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i], scalar[i].filter(in[i])) << "step " << step << " element " << i;
        }
    }
}

// ------------------------------------------------------- ExponentialFilter

TEST(ExponentialFilter, StepsFollowTheWeightedSum)
{
    struct Case
    {
        double alpha, initial;
        std::vector<double> inputs;
        std::vector<double> values;
    };
    // Each step gives value = alpha·previous + (1 - alpha)·input. With alpha 0.8 from 0: 0.2·10 =
    // 2, then 0.8·2 + 2 = 3.6, then 0.8·3.6 + 2 = 4.88. Alpha 0.5 from -4 gives 0, 2, 1.
    Case const cases[] = {
        {0.8, 0.0, {10, 10, 10}, {2.0, 3.6, 4.88}},
        {0.0, 5.0, {1, -2, 3}, {1, -2, 3}}, // passes the input through
        {1.0, 5.0, {1, -2, 3}, {5, 5, 5}},  // frozen
        {0.5, -4.0, {4, 4, 0}, {0, 2, 1}},
    };
    for (auto const& c : cases) {
        ExponentialFilter<double> f(c.alpha, c.initial);
        EXPECT_EQ(f.value, c.initial);
        EXPECT_EQ(f.previousValue, c.initial);
        double previous = c.initial;
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            double const out = f.filter(c.inputs[k]);
            EXPECT_DOUBLE_EQ(out, c.values[k]) << "alpha " << c.alpha << " step " << k;
            EXPECT_EQ(f.value, out);
            EXPECT_EQ(f.previousValue, previous);
            previous = out;
        }
    }
}

TEST(ExponentialFilter, ResetAndVectorForms)
{
    ExponentialFilter<V6> f(0.8);
    EXPECT_TRUE(f.value == V6());
    f.filter(V6(10, 10, 10, 10, 10, 10));
    f.filter(V6(10, 0, -10, 10, 0, 5));
    // Element 1 sees 10 then 0, giving 2 and then 0.8·2 + 0 = 1.6. Element 2 gives 0.8·2 - 2 =
    // -0.4, and element 5 gives 1.6 + 1 = 2.6.
    EXPECT_DOUBLE_EQ(f.value[0], 3.6);
    EXPECT_DOUBLE_EQ(f.value[1], 1.6);
    EXPECT_DOUBLE_EQ(f.value[2], -0.4);
    EXPECT_DOUBLE_EQ(f.previousValue[0], 2.0);
    EXPECT_DOUBLE_EQ(f.value[5], 2.6);
    f.reset(V6());
    EXPECT_TRUE(f.value == V6());
    EXPECT_TRUE(f.previousValue == V6());

    ExponentialFilter<Eigen::Vector3d> g(0.75, Eigen::Vector3d(4, 0, -4));
    g.filter(Eigen::Vector3d(0, 4, 4));
    // 0.75·(4, 0, -4) + 0.25·(0, 4, 4) = (3, 1, -2). isApprox avoids an exact comparison of the
    // rounded products.
    EXPECT_TRUE(g.value.isApprox(Eigen::Vector3d(3, 1, -2)));
    EXPECT_TRUE(g.previousValue == Eigen::Vector3d(4, 0, -4));
    g.reset(Eigen::Vector3d::Zero());
    EXPECT_TRUE(g.value == Eigen::Vector3d::Zero());
}

// ---------------------------------------------------------------- Deadband

TEST(Deadband, ZeroRampAndPassThrough)
{
    double const big = std::numeric_limits<double>::max();
    struct Case
    {
        double threshold, limit, x, expected;
    };
    // Rows read {threshold, limit, x, expected}. Inputs within the threshold give 0. With an
    // unbounded limit, the output is shifted toward zero by the threshold (5 → 2). With limit 6,
    // the output ramps from 0 at 3 to 6 at 6, so 4.5 → 3 and 5.999 → 5.998, and from the limit on
    // x passes through. When the limit does not exceed the threshold, anything outside the
    // threshold passes unchanged.
    Case const cases[] = {
        {3, big, 2.9, 0},  {3, big, 3, 0},         {3, big, 5, 2}, {3, big, -5, -2},
        {3, big, -2.9, 0}, {3, big, 1e6, 1e6 - 3}, {3, 6, 4.5, 3}, {3, 6, -4.5, -3},
        {3, 6, 6, 6},      {3, 6, -6, -6},         {3, 6, 10, 10}, {3, 6, 3, 0},
        {3, 6, 0, 0},      {3, 6, 5.999, 5.998},   {3, 3, 2, 0},   {3, 3, 3, 3},
        {3, 2, 2.5, 0},    {3, 2, 4, 4},           {0, 6, 0, 0},   {0, 6, -1, -1},
    };
    for (auto const& c : cases) {
        Deadband<double> const d(c.threshold, c.limit);
        EXPECT_NEAR(d.apply(c.x), c.expected, 1e-9)
            << "threshold " << c.threshold << " limit " << c.limit << " x " << c.x;
    }
    // gain reads 1 for threshold 3 with limit 6, and 0 when the limit lies below the threshold.
    EXPECT_EQ(Deadband<double>(3, 6).gain, 1.0);
    EXPECT_EQ(Deadband<double>(3, 2).gain, 0.0);
}

TEST(Deadband, VectorsWorkElementByElement)
{
    V6 const threshold(3, 3, 1, 0.5, 0.5, 0.5);
    V6 const limit(6, 6, 2, 1, 1, 1);
    Deadband<V6> const d(threshold, limit);
    V6 const x(4.5, -2, 1.5, -0.75, 5, 0.1);
    V6 const out = d.apply(x);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], Deadband<double>(threshold[i], limit[i]).apply(x[i])) << i;
    }
    // Element 2 (threshold 1, limit 2) ramps 1.5 to 1, and element 3 turns -0.75 into -0.5.
    // Element 4 is beyond its limit and passes 5 through.
    EXPECT_TRUE(out == V6(3, 0, 1, -0.5, 5, 0));
}

// ------------------------------------------------------------- RateLimiter

TEST(RateLimiter, PerStepLimitsComeFromRatesAndPeriod)
{
    struct Case
    {
        double down, up, period, downPerStep, upPerStep;
    };
    // Each per-step limit is the rate times the sampling period: 1000·0.008 = 8 down and 1·0.008 =
    // 0.008 up.
    Case const cases[] = {
        {1000, 1, 0.008, 8, 0.008}, {10000, 5, 0.008, 80, 0.04}, {2, 2, 0.5, 1, 1}};
    for (auto const& c : cases) {
        RateLimiter<double> const r(1.0, c.down, c.up, c.period);
        EXPECT_DOUBLE_EQ(r.maxDecreasePerStep, c.downPerStep);
        EXPECT_DOUBLE_EQ(r.maxIncreasePerStep, c.upPerStep);
        EXPECT_EQ(r.samplingPeriod, c.period);
        EXPECT_EQ(r.value, 1.0);
        EXPECT_EQ(r.previousValue, 1.0);
    }
}

TEST(RateLimiter, FallsFastAndClimbsSlowly)
{
    RateLimiter<double> r(1.0, 1000, 1, 0.008);
    // A fall of 1 is within the 8 allowed per step, so the output reaches 0 at once. It then
    // climbs back by only 0.008 per step.
    EXPECT_EQ(r.update(0.0), 0.0);
    EXPECT_EQ(r.previousValue, 1.0);
    double expected = 0.0;
    for (int step = 1; step <= 20; ++step) {
        double const before = r.value;
        expected += 0.008;
        EXPECT_NEAR(r.update(1.0), expected, 1e-12) << "step " << step;
        EXPECT_EQ(r.previousValue, before);
    }
    // An input inside the limits is followed exactly.
    struct Case
    {
        double input, expected;
    };
    RateLimiter<double> s(1.0, 1000, 1, 0.008);
    // From 1, the steps of +0.005 and -6.005 stay within the limits. -20 asks to fall 15 but only
    // 8 is allowed, giving -13. -12.995 is then a rise of 0.005.
    Case const cases[] = {
        {1.0, 1.0}, {1.005, 1.005}, {-5.0, -5.0}, {-20.0, -13.0}, {-12.995, -12.995}};
    for (auto const& c : cases) {
        EXPECT_DOUBLE_EQ(s.update(c.input), c.expected) << "input " << c.input;
    }
}

TEST(RateLimiter, VectorsWorkElementByElement)
{
    V6 const start(1, 1, 1, 0, 0, 0);
    V6 const down(1000, 1, 10, 1000, 1000, 1);
    V6 const up(1, 1000, 10, 1, 1000, 1);
    // A period of 0.01 turns rate 1000 into 10 per step, 10 into 0.1 and 1 into 0.01. So element 2
    // rises from 1 only to 1.1, and element 5 falls from 0 only to -0.01.
    RateLimiter<V6> r(start, down, up, 0.01);
    V6 const input(0, 0, 5, 5, 5, -5);
    V6 const out = r.update(input);
    EXPECT_TRUE(r.previousValue == start);
    for (unsigned int i = 0; i < 6; ++i) {
        RateLimiter<double> scalar(start[i], down[i], up[i], 0.01);
        EXPECT_EQ(out[i], scalar.update(input[i])) << i;
    }
    EXPECT_DOUBLE_EQ(out[0], 0.0);
    EXPECT_DOUBLE_EQ(out[1], 0.99);
    EXPECT_DOUBLE_EQ(out[2], 1.1);
    EXPECT_DOUBLE_EQ(out[3], 0.01);
    EXPECT_DOUBLE_EQ(out[4], 5.0);
    EXPECT_DOUBLE_EQ(out[5], -0.01);
}

// -------------------------------------------------------- ElemWise, result

TEST(ElemWise, AnyElementGreaterThanZero)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        std::vector<double> values;
        unsigned int count;
        bool expected;
    };
    // Only the first count elements are examined, so {5} with count 0 and {0, 5} with count 1 are
    // false. NaN and -0.0 are not greater than zero, while the smallest subnormal is.
    Case const cases[] = {
        {{-1, 0, 0}, 3, false}, {{0, 1e-300}, 2, true},      {{}, 0, false},
        {{5}, 0, false},        {{0, 5}, 1, false},          {{nan, nan}, 2, false},
        {{nan, 2}, 2, true},    {{-0.0, -1e-300}, 2, false}, {{4.9e-324}, 1, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ElemWise::areAnyElementsGreaterThanZero<double>(c.values.data(), c.count),
                  c.expected)
            << "count " << c.count;
    }
}

TEST(CalculationResult, HoldsFlagAndValue)
{
    // The first constructor argument sets valid and the second sets value.
    fundamentals::CalculationResult<bool> const running(true, false);
    EXPECT_TRUE(running.valid);
    EXPECT_FALSE(running.value);
    fundamentals::CalculationResult<bool> const unknown(false, false);
    EXPECT_FALSE(unknown.valid);
}

} // namespace
