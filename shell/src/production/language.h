// The language the web view formats numbers and dates in. The page formats
// with the user's locale; a process locale without a language ("C",
// "POSIX", "C.UTF-8") would leave the web view's script engine with none,
// and numbers without grouping ("282001"). Such a process gives the web
// view the default language instead.
//
//   if (!language::names_language(std::setlocale(LC_CTYPE, nullptr)))
//       webkit_web_context_set_preferred_languages(context, {kDefaultLanguage, nullptr});
#pragma once

#include <string_view>

namespace quillmere::shell::production::language {

inline constexpr const char* kDefaultLanguage = "en-US";

// True when the locale name ("de_DE.UTF-8", "fr_CA", "sr_RS@latin") names a
// language: anything but an empty name and "C" or "POSIX", with or without
// a codeset or modifier, in any case. A null name names none.
bool names_language(const char* locale);

}  // namespace quillmere::shell::production::language
