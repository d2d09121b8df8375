// The values of tavi's on/off environment variables. Internal to the library.
#pragma once

#include <cstring>

namespace tavi::detail {

// "0", "off", "false" or "no"; false for an unset variable (nullptr).
inline bool switched_off(const char* value) {
    if (value == nullptr) return false;
    return std::strcmp(value, "0") == 0 || std::strcmp(value, "off") == 0 || std::strcmp(value, "false") == 0 ||
           std::strcmp(value, "no") == 0;
}

// "1", "on", "true" or "yes"; false for an unset variable (nullptr).
inline bool switched_on(const char* value) {
    if (value == nullptr) return false;
    return std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0 || std::strcmp(value, "true") == 0 ||
           std::strcmp(value, "yes") == 0;
}

}  // namespace tavi::detail
