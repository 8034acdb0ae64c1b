// SPDX-License-Identifier: Apache-2.0
#include "property_map.hpp"

#include <algorithm>
#include <numeric>

namespace korv::dbus
{

std::vector<std::size_t>
firstOccurrenceOrder(const std::vector<std::string_view>& names)
{
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal names keep signal order through the position as second key, so
    // the first of each run is the first occurrence.
    std::sort(order.begin(), order.end(),
              [&names](std::size_t a, std::size_t b) {
                  return names[a] != names[b] ? names[a] < names[b] : a < b;
              });
    order.erase(std::unique(order.begin(), order.end(),
                            [&names](std::size_t a, std::size_t b) {
                                return names[a] == names[b];
                            }),
                order.end());
    return order;
}

} // namespace korv::dbus
