/*
 * Reads tracker HTML by scanning its text rather than building a tree. FindNamed lowers the body
 * and lets Elements find every opening tag of one name, with TagEnd skipping any ">" inside
 * quotes, then picks the first element whose name attribute matches. Attribute reads single values
 * out of the opening-tag text and decodes their entities. Selects go through SelectOptions, which
 * runs the same scan over the select's own content to collect its options. The title, marker and
 * response helpers work on plain strings and share only the habit of searching a lowered copy.
 */
#include "ExceptionLog/send/web/WebMarkup.h"

#include <cstdio>
#include <vector>

#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

// These characters end tag names and unquoted attribute values alike.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

struct TEntity {
  std::string_view Name;  // without "&" and ";"
  // The Latin-1 byte for the entity; DecodeHtmlEntities appends it as one char, so decoded text
  // holds Latin-1 bytes for these names.
  unsigned char Code;
};
// Latin-1 entities a tracker writes into its forms; no entry for the capital U with
// umlaut, as the trackers' own tables have none either.
constexpr TEntity kEntities[] = {
    {"Aacute", 0xC1}, {"Eacute", 0xC9}, {"Iacute", 0xCD}, {"Oacute", 0xD3}, {"Uacute", 0xDA}, {"Yacute", 0xDD},
    {"aacute", 0xE1}, {"eacute", 0xE9}, {"iacute", 0xED}, {"oacute", 0xF3}, {"uacute", 0xFA}, {"yacute", 0xFD},
    {"Acirc", 0xC2},  {"Ecirc", 0xCA},  {"Icirc", 0xCE},  {"Ocirc", 0xD4},  {"Ucirc", 0xDB},  {"acirc", 0xE2},
    {"ecirc", 0xEA},  {"icirc", 0xEE},  {"ocirc", 0xF4},  {"ucirc", 0xFB},  {"Agrave", 0xC0}, {"Egrave", 0xC8},
    {"Igrave", 0xCC}, {"Ograve", 0xD2}, {"Ugrave", 0xD9}, {"agrave", 0xE0}, {"egrave", 0xE8}, {"igrave", 0xEC},
    {"ograve", 0xF2}, {"ugrave", 0xF9}, {"Auml", 0xC4},   {"Euml", 0xCB},   {"Iuml", 0xCF},   {"Ouml", 0xD6},
    {"auml", 0xE4},   {"euml", 0xEB},   {"iuml", 0xEF},   {"ouml", 0xF6},   {"uuml", 0xFC},   {"yuml", 0xFF},
    {"Atilde", 0xC3}, {"atilde", 0xE3}, {"Otilde", 0xD5}, {"otilde", 0xF5}, {"aring", 0xE5},  {"Aring", 0xC5},
    {"Oslash", 0xD8}, {"oslash", 0xF8}, {"AElig", 0xC6},  {"aelig", 0xE6},  {"Ntilde", 0xD1}, {"ntilde", 0xF1},
    {"Ccedil", 0xC7}, {"ccedil", 0xE7}, {"szlig", 0xDF},  {"THORN", 0xDE},  {"thorn", 0xFE},  {"ETH", 0xD0},
    {"eth", 0xF0},    {"amp", '&'},     {"quot", '"'},    {"lt", '<'},      {"gt", '>'},      {"nbsp", ' '},
};

// One element: the text of its opening tag after the tag name (attributes, maybe a
// final "/") and its content up to the end text.
struct TElement {
  // Views into the caller's body, so an element must not outlive the string it was cut from.
  std::string_view Attributes;
  std::string_view Content;
  // Set when the opening tag ends in "/", as in "/>"; such an element gets no content even when
  // end texts are given.
  bool SelfClosing = false;
};

// The end of an opening tag: the ">" outside quotes after `from`; npos when none.
std::size_t TagEnd(std::string_view body, std::size_t from) {
  char quote = 0;
  // A quote opens only outside another quote, so in title="it's>" the apostrophe and the ">" stay
  // inside the value; an unterminated quote runs to the end and gives npos.
  for (std::size_t i = from; i < body.size(); ++i) {
    const char c = body[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Every element `<tag ...>` of the body in order; the content runs to the first of the
// end texts (lower case) after the opening tag, or to the end of the body.
std::vector<TElement> Elements(std::string_view body, std::string_view lower, std::string_view tag,
                               std::initializer_list<std::string_view> ends) {
  std::vector<TElement> out;
  const std::string start = "<" + std::string(tag);
  std::size_t pos = 0;
  // Positions are found in lower and then used to slice body, so lower must be body lowered
  // character for character, as every caller builds it.
  while ((pos = lower.find(start, pos)) != std::string_view::npos) {
    const std::size_t after = pos + start.size();
    if (after >= body.size()) break;
    const char next = body[after];
    // The character after the name must end it, so a search for "<select" skips "<selected"; the
    // search resumes just after the rejected name.
    if (!IsBlank(next) && next != '>' && next != '/') {
      pos = after;
      continue;
    }
    const std::size_t close = TagEnd(body, after);
    // An opening tag without its ">" ends the whole scan, so no element after it is listed.
    if (close == std::string_view::npos) break;
    TElement e;
    e.Attributes = body.substr(after, close - after);
    e.SelfClosing = !e.Attributes.empty() && e.Attributes.back() == '/';
    if (e.SelfClosing) e.Attributes.remove_suffix(1);
    std::size_t contentEnd = body.size();
    // Among several end texts the nearest wins: an option without "</option>" ends at the next
    // "<option" or "</optgroup". With no end texts, as for inputs, the content stays empty.
    if (!e.SelfClosing && ends.size() != 0) {
      for (std::string_view end : ends) {
        const std::size_t at = lower.find(end, close + 1);
        if (at != std::string_view::npos && at < contentEnd) contentEnd = at;
      }
      e.Content = body.substr(close + 1, contentEnd - close - 1);
    }
    out.push_back(e);
    // Scanning resumes after the opening tag, not after the content, so elements nested in a found
    // one are listed too.
    pos = close + 1;
  }
  return out;
}

// The value of an attribute of an opening tag (blanks around "=" allowed, one pair
// of quotes removed, entities decoded); nullopt when absent. A bare attribute has an
// empty value.
std::optional<std::string> Attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (IsBlank(tag[i]) || tag[i] == '/')) ++i;
    const std::size_t nameStart = i;
    while (i < tag.size() && !IsBlank(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    const std::string_view attr = tag.substr(nameStart, i - nameStart);
    std::size_t j = i;
    while (j < tag.size() && IsBlank(tag[j])) ++j;
    std::string_view value;
    if (j < tag.size() && tag[j] == '=') {
      ++j;
      while (j < tag.size() && IsBlank(tag[j])) ++j;
      if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
        const char quote = tag[j];
        const std::size_t end = tag.find(quote, j + 1);
        const std::size_t stop = end == std::string_view::npos ? tag.size() : end;
        value = tag.substr(j + 1, stop - j - 1);
        // An unterminated quote makes the rest of the tag the value.
        i = stop == tag.size() ? stop : stop + 1;
      } else {
        std::size_t end = j;
        while (end < tag.size() && !IsBlank(tag[end])) ++end;
        value = tag.substr(j, end - j);
        i = end;
      }
    }
    // The first attribute with the name wins; names compare without case, while the value keeps
    // its case.
    if (!attr.empty() && EqualNoCase(attr, name)) return DecodeHtmlEntities(value);
    // Guards against a pass that consumes nothing, which would otherwise loop forever.
    if (attr.empty() && i == nameStart) ++i;  // a stray character: move on
  }
  return std::nullopt;
}

bool NameIs(const TElement& e, std::string_view name) {
  const auto n = Attribute(e.Attributes, "name");
  // The decoded name attribute must match exactly, case included.
  return n.has_value() && *n == name;
}

std::optional<TElement> FindNamed(std::string_view body, std::string_view tag,
                                  std::initializer_list<std::string_view> ends, std::string_view name) {
  // Each lookup lowers the whole body anew; the first element with the wanted name is returned and
  // later duplicates are ignored.
  const std::string lower = AsciiLowerCase(body);
  for (const TElement& e : Elements(body, lower, tag, ends))
    if (NameIs(e, name)) return e;
  return std::nullopt;
}

struct TOption {
  std::string Value, Label;
  bool Selected = false;
};

std::optional<std::vector<TOption>> SelectOptions(std::string_view body, std::string_view name) {
  const auto select = FindNamed(body, "select", {"</select>"}, name);
  if (!select) return std::nullopt;
  std::vector<TOption> out;
  const std::string lower = AsciiLowerCase(select->Content);
  // Options are looked for only inside this select's content, so options of another select on the
  // page never mix in.
  for (const TElement& e : Elements(select->Content, lower, "option", {"</option>", "<option", "</optgroup"})) {
    TOption o;
    o.Label = TrimText(DecodeHtmlEntities(e.Content));
    const auto value = Attribute(e.Attributes, "value");
    // Without a value attribute an option stands for its trimmed label, e.g. <option>High</option>
    // gives value "High".
    o.Value = value ? *value : o.Label;
    // A bare selected has an empty but present value, and presence is all this tests.
    o.Selected = Attribute(e.Attributes, "selected").has_value();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::string DecodeHtmlEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    // The limit of eight allows at most seven characters between "&" and ";", enough for the
    // longest names such as "Aacute", and caps a numeric entity at six digits so value cannot
    // overflow.
    const std::size_t semi = text.find(';', i + 1);
    if (semi != std::string_view::npos && semi - i <= 8) {
      const std::string_view name = text.substr(i + 1, semi - i - 1);
      if (name.size() >= 2 && name[0] == '#') {
        unsigned value = 0;
        bool digits = true;
        for (std::size_t k = 1; k < name.size(); ++k) {
          if (name[k] < '0' || name[k] > '9') digits = false;
          else value = value * 10 + static_cast<unsigned>(name[k] - '0');
        }
        // e.g. "&#233;" gives byte 233, while "&#1000;" or "&#12a;" fall through and are copied as
        // written.
        if (digits && value <= 255) {
          out += static_cast<char>(value);
          i = semi + 1;
          continue;
        }
      } else {
        bool found = false;
        // Linear search of the table; names compare with case, so "&AMP;" stays undecoded.
        for (const TEntity& entity : kEntities)
          if (entity.Name == name) {
            out += static_cast<char>(entity.Code);
            found = true;
            break;
          }
        if (found) {
          i = semi + 1;
          continue;
        }
      }
    }
    // An unrecognized "&" is copied alone and scanning goes on at the next character, so the rest
    // of the would-be entity passes through literally.
    out += text[i++];
  }
  return out;
}

std::optional<std::string> FindInputValue(std::string_view body, std::string_view name) {
  const auto input = FindNamed(body, "input", {}, name);
  if (!input) return std::nullopt;
  const auto value = Attribute(input->Attributes, "value");
  // An input that exists but has no value attribute gives an empty string, not nullopt.
  return value ? *value : std::string();
}

std::optional<std::string> FindTextAreaContent(std::string_view body, std::string_view name) {
  const auto area = FindNamed(body, "textarea", {"</textarea>"}, name);
  if (!area) return std::nullopt;
  return TrimText(DecodeHtmlEntities(area->Content));
}

bool HasSelect(std::string_view body, std::string_view name) {
  return FindNamed(body, "select", {"</select>"}, name).has_value();
}

std::optional<std::string> FindSelectedValue(std::string_view body, std::string_view name) {
  const auto options = SelectOptions(body, name);
  if (!options) return std::nullopt;
  // Only the first selected option counts when several carry the attribute.
  for (const TOption& o : *options)
    if (o.Selected) return o.Value;
  return std::string();
}

std::optional<std::string> FindOptionByLabel(std::string_view body, std::string_view name, std::string_view label) {
  const auto options = SelectOptions(body, name);
  if (!options) return std::nullopt;
  // The wanted label is trimmed like the stored labels, so " High " matches an option labelled
  // "high".
  const std::string wanted = TrimText(label);
  for (const TOption& o : *options)
    if (EqualNoCase(o.Label, wanted)) return o.Value;
  // When no label matches, the page's own choice is kept; an empty string means nothing matched
  // and nothing was selected.
  for (const TOption& o : *options)
    if (o.Selected) return o.Value;
  return std::string();
}

std::string TextAfterMarker(std::string_view body, std::string_view marker, int occurrence) {
  if (marker.empty() || occurrence < 1) return {};
  // The search runs on lowered copies but the result is cut from body, so it keeps its case; e.g.
  // marker "id=" in `<a href="view?ID=42">` gives "42".
  const std::string lower = AsciiLowerCase(body);
  const std::string lowerMarker = AsciiLowerCase(marker);
  std::size_t at = std::string::npos, from = 0;
  for (int n = 0; n < occurrence; ++n) {
    at = lower.find(lowerMarker, from);
    if (at == std::string::npos) return {};
    // The next search starts after this whole match, so occurrences never overlap.
    from = at + lowerMarker.size();
  }
  const std::size_t end = body.find_first_of(" \"&'<>\\", from);
  return std::string(body.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

std::optional<std::string> BumpedTitle(std::string_view title) {
  // The first " - " is the one in the "[v... - n]" prefix that IssueTitle writes; e.g. "[v2.1 -
  // 3]: EFoo (42)" becomes "[v2.1 - 4]: EFoo (42)".
  const std::size_t dash = title.find(" - ");
  if (dash == std::string_view::npos) return std::string(title);
  const std::size_t numberStart = dash + 3;
  std::size_t numberEnd = title.find(']', numberStart);
  if (numberEnd == std::string_view::npos) numberEnd = title.size();
  const std::string_view digits = title.substr(numberStart, numberEnd - numberStart);
  // No digits, more than nine, or any non-digit leave the title as it is; nine digits fit in long
  // without overflow.
  if (digits.empty() || digits.size() > 9) return std::string(title);
  long count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(title);
    count = count * 10 + (c - '0');
  }
  // At 9999 or more the count is not raised, so no title above 9999 is produced.
  if (count >= 9999) return std::nullopt;
  std::string out(title.substr(0, numberStart));
  out += std::to_string(count + 1);
  out += title.substr(numberEnd);
  return out;
}

std::string IssueTitle(std::string_view version, std::string_view exceptionClass, std::string_view bugId) {
  // The count starts at 1 so BumpedTitle can raise it on later reports of the same issue.
  return "[v" + std::string(version) + " - 1]: " + std::string(exceptionClass) + " (" + std::string(bugId) + ")";
}

std::string IssueSearchText(std::string_view exceptionClass, std::string_view bugId) {
  // Matches the tail of IssueTitle without version and count, so one search finds the issue
  // whatever its count.
  return std::string(exceptionClass) + " (" + std::string(bugId) + ")";
}

bool ResponseMatches(std::string_view pageName, std::string_view body, std::string_view page,
                     std::string_view required, std::string_view forbidden) {
  if (!page.empty() && !EqualNoCase(pageName, page)) return false;
  // The body and both texts are lowered, so the required and forbidden checks ignore case like the
  // page check.
  const std::string lower = AsciiLowerCase(body);
  if (!required.empty() && lower.find(AsciiLowerCase(required)) == std::string::npos) return false;
  if (!forbidden.empty()) return lower.find(AsciiLowerCase(forbidden)) == std::string::npos;
  return true;
}

}  // namespace cv
