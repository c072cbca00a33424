#pragma once

#include <type_traits>
#include <utility>

namespace fundamentals {

namespace detail {

template <typename T, typename = void>
struct HasStaticZero : std::false_type
{
};
template <typename T>
struct HasStaticZero<T, std::void_t<decltype(T::Zero())>> : std::true_type
{
};

// Zero of an element type: 0 for numbers, false for bool, Zero() for Eigen
// fixed-size types (whose default construction leaves them uninitialised) and
// the default value for anything else (a nested VectorXd is zero already).
template <typename T>
T zeroValue()
{
    if constexpr (std::is_arithmetic_v<T>) {
        return T(0);
    } else if constexpr (HasStaticZero<T>::value) {
        return T::Zero();
    } else {
        return T();
    }
}

} // namespace detail

// Fixed-size vector of N elements of T, stored inline. A plain polymorphic
// value: copied by value, owns no heap memory, checks no index.
template <typename T, unsigned int N>
class VectorXd
{
public:
    using value_type = T;
    static constexpr unsigned int size() { return N; }

    VectorXd()
    {
        for (unsigned int i = 0; i < N; ++i) {
            elements[i] = detail::zeroValue<T>();
        }
    }

    // Construction from exactly N values, in element order.
    template <typename... Args,
              typename = std::enable_if_t<sizeof...(Args) == N && (N > 1) &&
                                          (std::is_convertible_v<Args, T> && ...)>>
    VectorXd(Args const&... values) : elements{static_cast<T>(values)...}
    {}

    // Construction from N contiguous values.
    static VectorXd fromArray(T const* values)
    {
        VectorXd v;
        for (unsigned int i = 0; i < N; ++i) {
            v.elements[i] = values[i];
        }
        return v;
    }

    VectorXd(VectorXd const&) = default;
    VectorXd& operator=(VectorXd const&) = default;
    virtual ~VectorXd() = default;

    T& operator[](unsigned int i) { return elements[i]; }
    T const& operator[](unsigned int i) const { return elements[i]; }

    T* data() { return elements; }
    T const* data() const { return elements; }

    // Exact element-wise comparison; a NaN element makes vectors unequal.
    bool operator==(VectorXd const& other) const
    {
        for (unsigned int i = 0; i < N; ++i) {
            if (!(elements[i] == other.elements[i])) {
                return false;
            }
        }
        return true;
    }
    bool operator!=(VectorXd const& other) const { return !(*this == other); }

    VectorXd& operator+=(VectorXd const& o)
    {
        for (unsigned int i = 0; i < N; ++i) {
            elements[i] = elements[i] + o.elements[i];
        }
        return *this;
    }
    VectorXd& operator-=(VectorXd const& o)
    {
        for (unsigned int i = 0; i < N; ++i) {
            elements[i] = elements[i] - o.elements[i];
        }
        return *this;
    }
    template <typename S>
    VectorXd& operator*=(S const& s)
    {
        for (unsigned int i = 0; i < N; ++i) {
            elements[i] = elements[i] * s;
        }
        return *this;
    }
    template <typename S>
    VectorXd& operator/=(S const& s)
    {
        for (unsigned int i = 0; i < N; ++i) {
            elements[i] = elements[i] / s;
        }
        return *this;
    }

    friend VectorXd operator+(VectorXd a, VectorXd const& b) { return a += b; }
    friend VectorXd operator-(VectorXd a, VectorXd const& b) { return a -= b; }
    friend VectorXd operator-(VectorXd a)
    {
        for (unsigned int i = 0; i < N; ++i) {
            a.elements[i] = -a.elements[i];
        }
        return a;
    }
    friend VectorXd operator*(VectorXd a, double s) { return a *= s; }
    friend VectorXd operator*(double s, VectorXd a) { return a *= s; }
    friend VectorXd operator/(VectorXd a, double s) { return a /= s; }

    T elements[N];
};

// Three-element form whose elements are read as x, y, z.
template <typename T>
class Vector3d : public VectorXd<T, 3>
{
public:
    using VectorXd<T, 3>::VectorXd;
    Vector3d() = default;
    Vector3d(VectorXd<T, 3> const& v) : VectorXd<T, 3>(v) {}

    T& x() { return this->elements[0]; }
    T& y() { return this->elements[1]; }
    T& z() { return this->elements[2]; }
    T const& x() const { return this->elements[0]; }
    T const& y() const { return this->elements[1]; }
    T const& z() const { return this->elements[2]; }
};

namespace detail {

// Element-by-element access for the signal conditioners: a scalar is its own
// single element, a VectorXd has N of them.
template <typename T>
struct Elements
{
    using Scalar = T;
    static constexpr unsigned int count = 1;
    static T& at(T& v, unsigned int) { return v; }
    static T const& at(T const& v, unsigned int) { return v; }
};

template <typename U, unsigned int N>
struct Elements<VectorXd<U, N>>
{
    using Scalar = U;
    static constexpr unsigned int count = N;
    static U& at(VectorXd<U, N>& v, unsigned int i) { return v[i]; }
    static U const& at(VectorXd<U, N> const& v, unsigned int i) { return v[i]; }
};

template <typename U>
struct Elements<Vector3d<U>> : Elements<VectorXd<U, 3>>
{
};

} // namespace detail

} // namespace fundamentals
