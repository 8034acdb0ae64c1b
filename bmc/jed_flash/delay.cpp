// SPDX-License-Identifier: Apache-2.0
#include "delay.hpp"

#include <chrono>
#include <thread>

void wait_ms(unsigned int ms)
{
    // sleep_for resumes after signals until the whole time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
