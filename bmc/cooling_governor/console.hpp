// SPDX-License-Identifier: Apache-2.0
#pragma once

/** Writes text to standard output and flushes it at once, so that the
 *  messages of the governor's threads each leave in one piece and in the
 *  order they were made. */
void printMessage(const char* text);
