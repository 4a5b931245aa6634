// SPDX-License-Identifier: MIT
// A fresh start for the next test in the same process: every connection closed,
// every module's state forgotten, the listeners and the loop's own descriptors
// closed. The one list of resets, above every module it names.
#pragma once

void core_reset();
