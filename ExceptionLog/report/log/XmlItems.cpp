/*
 * Serialises a write-only element tree. Attributes are escaped and rendered into one string as
 * they are added, and each parent's list owns its children. AppendText walks the tree depth first,
 * setting each child's indent just before writing it.
 */
#include "ExceptionLog/report/log/XmlItems.h"

namespace cv {

namespace {
constexpr const char* kLineBreak = "\r\n";

bool NeedsEscape(unsigned char b) {
  return b < 32 || b == '"' || b == '&' || b == '\'' || b == '<' || b == '>' || b >= 127;
}
}  // namespace

std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if (NeedsEscape(b)) {
      out += "&#";
      // Three digits each time: for byte 38 ('&'), 38/100=0, 38/10%10=3 and 38%10=8 give "&#038;";
      // bytes up to 255 always fit in three digits.
      out += static_cast<char>('0' + b / 100);
      out += static_cast<char>('0' + b / 10 % 10);
      out += static_cast<char>('0' + b % 10);
      out += ';';
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

TXMLItems::~TXMLItems() { Clear(); }

TXMLItem& TXMLItems::Add(std::unique_ptr<TXMLItem> item) {
  items_.push_back(std::move(item));
  return *items_.back();
}

void TXMLItems::Clear() {
  while (!items_.empty()) items_.pop_back();  // last to first
}

TXMLItem::TXMLItem(std::string name) : name_(std::move(name)) {}

void TXMLItem::AddAttribute(std::string_view name, std::string_view value) {
  attributes_ += ' ';
  attributes_ += name;
  attributes_ += "=\"";
  attributes_ += EscapeXml(value);
  attributes_ += '"';
}

TXMLItem& TXMLItem::AddChild(std::string name) {
  TXMLItem& child = children_.Add(std::make_unique<TXMLItem>(std::move(name)));
  // Non-owning back link; the parent owns the child through children_.
  child.parent_ = this;
  return child;
}

std::string TXMLItem::AsText() {
  std::string out;
  AppendText(out);
  return out;
}

void TXMLItem::AppendText(std::string& out) {
  out += indent_;
  out += '<';
  out += name_;
  out += attributes_;
  // An element without children is written self-closing, e.g. <Report a="1"/> followed by CR LF.
  if (children_.Count() == 0) {
    out += "/>";
    out += kLineBreak;
    return;
  }
  out += '>';
  out += kLineBreak;
  for (std::size_t i = 0; i < children_.Count(); ++i) {
    TXMLItem& child = children_[i];
    child.indent_ = indent_ + "  ";
    child.AppendText(out);
  }
  out += indent_;
  out += "</";
  out += name_;
  out += '>';
  out += kLineBreak;
}

}  // namespace cv
