// SPDX-License-Identifier: Apache-2.0
#pragma once

/** Sleeps for ms milliseconds (the flows' fixed waits). */
void wait_ms(unsigned int ms);
