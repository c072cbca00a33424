#pragma once

#include <map>
#include <string>

// Results of a trajectory computation, with the name of each enumerator.
// The table is an inline variable (one object, built during static
// initialisation, read-only afterwards).
namespace UR {

enum class TrajStatus : int
{
    NotInitialized = -1,
    Success = 0,
    InverseKinematicsSolutionNotFound = 1,
    JointDisplacementTooLarge = 2,
    MaxIntegrationTime = 3,
    Processing = 4,
    OptimizationAbortRequested = 5,
    PreviousOptimizationInProgress = 6,
    InvalidId = 7,
    PalletizerBoxNumberOutOfRange = 8,
    Collision = 9,
    LayerBoxesOverlap = 10,
    EmptyLayer = 11,
};

inline const std::map<TrajStatus, std::string> __trajStatusStringMap = {
    {TrajStatus::NotInitialized, "NotInitialized"},
    {TrajStatus::Success, "Success"},
    {TrajStatus::InverseKinematicsSolutionNotFound, "InverseKinematicsSolutionNotFound"},
    {TrajStatus::JointDisplacementTooLarge, "JointDisplacementTooLarge"},
    {TrajStatus::MaxIntegrationTime, "MaxIntegrationTime"},
    {TrajStatus::Processing, "Processing"},
    {TrajStatus::OptimizationAbortRequested, "OptimizationAbortRequested"},
    {TrajStatus::PreviousOptimizationInProgress, "PreviousOptimizationInProgress"},
    {TrajStatus::InvalidId, "InvalidId"},
    {TrajStatus::PalletizerBoxNumberOutOfRange, "PalletizerBoxNumberOutOfRange"},
    {TrajStatus::Collision, "Collision"},
    {TrajStatus::LayerBoxesOverlap, "LayerBoxesOverlap"},
    {TrajStatus::EmptyLayer, "EmptyLayer"},
};

} // namespace UR
