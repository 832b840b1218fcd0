// Shared by the platform's own sources: whether the next call of a kind must
// fail because a test armed it (QxPlatformFailAt). Counts the call either way.
#pragma once

bool QxPlatformShouldFail(int point);
