// Reading the HTML forms of tracker pages: the values of inputs, text areas and
// selects by name, option labels, entity decoding, the issue number after a link
// marker and the occurrence count in an issue title. Tag and attribute names are
// matched without regard to case; values may be double-, single- or un-quoted;
// self-closing tags count. Portable; every function is safe for any text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Named entities of Latin-1 (66 of them, "&nbsp;" as a plain blank) and "&#" decimal
// ";" up to 255 are decoded in one pass: a decoded "&" never starts another entity
// ("&amp;lt;" gives "&lt;"); numeric entities above 255 stay as written.
std::string DecodeHtmlEntities(std::string_view text);

// The value of the first <input> named `name`; nullopt when there is none.
std::optional<std::string> FindInputValue(std::string_view body, std::string_view name);
// The trimmed content of the <textarea> named `name`; nullopt when there is none.
std::optional<std::string> FindTextAreaContent(std::string_view body, std::string_view name);
// Whether a <select> named `name` exists.
bool HasSelect(std::string_view body, std::string_view name);
// The value of the first option marked selected in the <select> named `name`: empty
// when none is, nullopt when the select does not exist.
std::optional<std::string> FindSelectedValue(std::string_view body, std::string_view name);
// The value of the option whose label equals `label` without regard to case; when no
// label matches, the selected option's value; nullopt when the select does not exist.
std::optional<std::string> FindOptionByLabel(std::string_view body, std::string_view name, std::string_view label);

// The characters after the n-th (from 1) occurrence of the marker (without regard to
// case) up to a blank, quote, "&", apostrophe, "<", ">" or "\"; empty when not found.
std::string TextAfterMarker(std::string_view body, std::string_view marker, int occurrence);

// The title with its occurrence count (the number after " - " up to "]") raised by
// one; the title unchanged when it carries no count; nullopt when the count is 9999
// or more (left alone).
std::optional<std::string> BumpedTitle(std::string_view title);

// "[v<version> - 1]: <class> (<bug id>)" and "<class> (<bug id>)".
std::string IssueTitle(std::string_view version, std::string_view exceptionClass, std::string_view bugId);
std::string IssueSearchText(std::string_view exceptionClass, std::string_view bugId);

// False when a page is given and differs (without regard to case), when a required
// text is given and missing, or when a forbidden text is given and present (all
// without regard to case).
bool ResponseMatches(std::string_view pageName, std::string_view body, std::string_view page,
                     std::string_view required, std::string_view forbidden);

}  // namespace cv
