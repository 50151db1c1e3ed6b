// Keeps exceptions from crossing the library's C interface.
#pragma once

#include "baselib.h"

#include <exception>

// Runs body; an exception escaping it is logged with name and turned into failCode.
template <typename F>
int KDGuarded(const char* name, int failCode, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        KDLogI("%s failed: %s", name, e.what());
    } catch (...) {
        KDLogI("%s failed", name);
    }
    return failCode;
}
