// quorix/layout/kernels/gradient.hpp: the gradients of the layout's cross-entropy between the
// graph and the curve 1 / (1 + a d^(2b)), per unit of coordinate difference. Plain C++; never
// includes Python.h.
#pragma once

#include <cmath>

namespace quorix::layout {

struct curve {
    float a, b;
    float gamma;  // weight of the repulsive term
};

// Every coordinate of every step is clipped to [-4, 4] before it is scaled by the learning rate.
inline float clip(float value) noexcept { return value > 4.0f ? 4.0f : (value < -4.0f ? -4.0f : value); }

// The pull towards a neighbour at squared distance d2 > 0: -2ab d^(2(b-1)) / (1 + a d^(2b)).
inline float attraction(const curve& c, float d2) noexcept {
    const float power = std::pow(d2, c.b);
    return (-2.0f * c.a * c.b * (power / d2)) / (c.a * power + 1.0f);
}

// The push away from a random cell at squared distance d2 > 0: 2 gamma b / ((0.001 + d2)(1 + a d^(2b))).
inline float repulsion(const curve& c, float d2) noexcept {
    const float power = std::pow(d2, c.b);
    return (2.0f * c.gamma * c.b) / ((0.001f + d2) * (c.a * power + 1.0f));
}

}  // namespace quorix::layout
