/*
 * Cuts a locale name at its first '.' or '@' and compares what is left, case aside, with "C" and
 * "POSIX".
 */
#include "production/language.h"

#include <algorithm>
#include <cctype>

namespace quillmere::shell::production::language {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

bool names_language(const char* locale) {
    if (locale == nullptr) return false;
    std::string_view name(locale);
    // find gives npos, the largest value, for a missing mark, so "C.UTF-8" becomes "C" and "fr_CA"
    // stays whole.
    name = name.substr(0, std::min(name.find('.'), name.find('@')));  // without codeset and modifier
    return !name.empty() && !same_letters(name, "C") && !same_letters(name, "POSIX");
}

}  // namespace quillmere::shell::production::language
