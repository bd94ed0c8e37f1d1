// A minimal write-only XML element tree, used to turn stored reports into the XML
// copy of the log. Elements have a name, attributes (rendered as they are added)
// and child elements; they carry no text content. It never parses XML.
//
// Output is 8-bit: every byte outside 32..126 and the characters " & ' < > are
// written as "&#" + three decimal digits + ";", so the text is plain ASCII whatever
// code page the values came from. There is no XML declaration. Lines end in CR LF.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

class TXMLItem;

// The ordered child list of one element. It owns its elements and destroys them from
// the last to the first.
class TXMLItems {
 public:
  TXMLItems() = default;
  ~TXMLItems();
  TXMLItems(const TXMLItems&) = delete;
  TXMLItems& operator=(const TXMLItems&) = delete;

  std::size_t Count() const { return items_.size(); }
  // 0-based; the index must be below Count().
  TXMLItem& Items(std::size_t index) const { return *items_.at(index); }
  TXMLItem& operator[](std::size_t index) const { return Items(index); }

  // Appends an element (the list owns it from now on) and returns it.
  TXMLItem& Add(std::unique_ptr<TXMLItem> item);
  void Clear();

 private:
  std::vector<std::unique_ptr<TXMLItem>> items_;
};

class TXMLItem {
 public:
  explicit TXMLItem(std::string name);
  TXMLItem(const TXMLItem&) = delete;
  TXMLItem& operator=(const TXMLItem&) = delete;

  const std::string& Name() const { return name_; }
  // The attributes as rendered so far: each is " name=\"escaped value\"".
  const std::string& Attributes() const { return attributes_; }
  const std::string& Indent() const { return indent_; }
  void SetIndent(std::string indent) { indent_ = std::move(indent); }
  TXMLItems& Children() { return children_; }
  const TXMLItems& Children() const { return children_; }
  TXMLItem* Parent() const { return parent_; }

  // Appends one attribute in insertion order; names are written as given (not
  // escaped), and nothing checks for duplicates.
  void AddAttribute(std::string_view name, std::string_view value);
  // Creates a child element, appends it and returns it.
  TXMLItem& AddChild(std::string name);

  // The element with its children, indented by two spaces per level below it.
  // Children's indents are (re)set from this element's indent while serialising.
  std::string AsText();
  // Appends the serialised element to out.
  void AppendText(std::string& out);

 private:
  std::string name_;
  std::string attributes_;
  std::string indent_;
  TXMLItems children_;
  TXMLItem* parent_ = nullptr;
};

// Escapes the bytes 0..31, " & ' < > and 127..255 as "&#DDD;" (three decimal digits);
// the result is at most six times as long as the input.
std::string EscapeXml(std::string_view text);

}  // namespace cv
