#pragma once

#include <Eigen/Core>

// The system's six-element value types, declared beside Eigen's own so that
// they take part in all of Eigen's arithmetic. Unlike a plain Eigen vector
// they are always initialised (to zero by default). No alignment is
// required, so they can sit anywhere inside other objects and containers.
namespace Eigen {

using Vector6dBase = Matrix<double, 6, 1, DontAlign>;

class Vector6d : public Vector6dBase
{
public:
    using Base = Vector6dBase;

    Vector6d() : Base(Base::Zero()) {}
    explicit Vector6d(double const* values) : Base(::Eigen::Map<const Base>(values)) {}
    Vector6d(double const& e0, double const& e1, double const& e2, double const& e3,
             double const& e4, double const& e5)
    {
        *this << e0, e1, e2, e3, e4, e5;
    }

    template <typename OtherDerived>
    Vector6d(MatrixBase<OtherDerived> const& other) : Base(other)
    {}
    template <typename OtherDerived>
    Vector6d& operator=(MatrixBase<OtherDerived> const& other)
    {
        Base::operator=(other);
        return *this;
    }

    // A copy with every element rounded to n decimal places (halves away
    // from zero).
    Vector6d limitDecimalPlaces(unsigned char n) const;
};

// Common base of wrench and twist: elements 0-2 linear, 3-5 angular.
class Screw : public Vector6d
{
public:
    Screw() = default;
    explicit Screw(double const* values) : Vector6d(values) {}
    template <typename OtherDerived>
    Screw(MatrixBase<OtherDerived> const& other) : Vector6d(other)
    {}
    template <typename OtherDerived>
    Screw& operator=(MatrixBase<OtherDerived> const& other)
    {
        Vector6d::operator=(other);
        return *this;
    }
};

// Force Fx, Fy, Fz (N), then torque Tx, Ty, Tz (Nm).
class Wrench : public Screw
{
public:
    Wrench() = default;
    explicit Wrench(double const* values) : Screw(values) {}
    Wrench(double fx, double fy, double fz, double tx, double ty, double tz)
    {
        *this << fx, fy, fz, tx, ty, tz;
    }
    template <typename OtherDerived>
    Wrench(MatrixBase<OtherDerived> const& other) : Screw(other)
    {}
    template <typename OtherDerived>
    Wrench& operator=(MatrixBase<OtherDerived> const& other)
    {
        Screw::operator=(other);
        return *this;
    }
};

// Linear velocity vx, vy, vz (m/s), then angular velocity wx, wy, wz (rad/s).
class Twist : public Screw
{
public:
    using View = VectorBlock<Vector6dBase, 3>;
    using ConstView = const VectorBlock<const Vector6dBase, 3>;

    Twist() = default;
    explicit Twist(double const* values) : Screw(values) {}
    Twist(Twist const&) = default;
    Twist& operator=(Twist const&) = default;
    template <typename OtherDerived>
    Twist(MatrixBase<OtherDerived> const& other) : Screw(other)
    {}
    template <typename OtherDerived>
    Twist& operator=(MatrixBase<OtherDerived> const& other)
    {
        Screw::operator=(other);
        return *this;
    }
    virtual ~Twist() = default;

    View velocity() { return View(*this, 0); }
    ConstView velocity() const { return ConstView(*this, 0); }
    View angularVelocity() { return View(*this, 3); }
    ConstView angularVelocity() const { return ConstView(*this, 3); }

    double speed() const { return velocity().norm(); }
    double angularSpeed() const { return angularVelocity().norm(); }
};

} // namespace Eigen
